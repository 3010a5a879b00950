// The broadcaster's MMT packets through a seeded lossy link into the
// client's receive-side pieces, in process: AL-FEC rebuilds what it can,
// ARQ requests fetch the rest from the packetizer's history, and the MPU
// tool must hand out every sample of the ffmpeg-made sample file whole and
// in order, as it does when fed the packager's payloads directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "core/common/buffer_impl.h"
#include "core/flow/MPU_tool.h"
#include "core/network/MMTP_v1.h"
#include "core/recovery/mmt_receiver_fec.h"
#include "tests/core/flow/mpu_test_util.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster_stats.h"
#include "tools/broadcaster/link_impairment.h"
#include "tools/broadcaster/mmtp_packetizer.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

using frames = std::vector<std::vector<uint8_t>>;

// Feeds payloads (the packager's form) to a fresh MPU tool, closing the last
// sample with the next MPU's metadata; the video frames that come out.
frames frames_of(const std::vector<buffer_ptr>& payloads, const std::vector<buffer_ptr>& closing) {
  mpu_test::stepping_clock clock;
  MPU_tool tool(false, nullptr);
  tool.set_clock(&clock);
  PELK_MEDIA_INFO vinfo{}, ainfo{};
  frames out;
  auto drain = [&] {
    tool.get_file_info(&vinfo, true);
    buffer_ptr frame;
    bool is_video = false;
    long long pts = 0;
    while (tool.get_next_frame(frame, &is_video, vinfo, ainfo, &pts, MPU_tool::mpu_time_lookup())) {
      out.emplace_back(frame.data(), frame.data() + frame.payload_size());
    }
  };
  for (const buffer_ptr& p : payloads) {
    EXPECT_TRUE(tool.handle_mpu_packet("", p, ""));
    drain();
  }
  for (const buffer_ptr& p : closing) tool.handle_mpu_packet("", p, "");
  drain();
  return out;
}

// An MMTP data packet back in the packager's form: a leading byte, then the
// MPU payload header and payload without the SS_ID tail.
buffer_ptr to_payload(const buffer_ptr& packet) {
  const size_t body = packet.payload_size() - MMTP_header_size - 4;
  buffer_ptr out(new buffer_impl(static_cast<unsigned>(body + 1)));
  out.data()[0] = 0;
  std::memcpy(out.data() + 1, packet.data() + MMTP_header_size, body);
  out.set_payload_size(static_cast<unsigned>(body + 1));
  return out;
}

// An ARQ request as the client's recovery filter writes it, for sequence
// numbers first + i of the set bits.
std::vector<uint8_t> arq_request(uint32_t first, const std::vector<uint32_t>& missing) {
  const uint32_t span = missing.back() - first;
  const uint8_t M = static_cast<uint8_t>(span / 8 + 1);
  std::vector<uint8_t> r = {0x44, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0x50, 0x6B, 0x00, 0x04, 0, 0, 0, 0,
                            0x00, 0x00, 0x02, 0x07, 0x00, 0x00, static_cast<uint8_t>(M + 5), 0x3F,
                            static_cast<uint8_t>(first >> 24), static_cast<uint8_t>(first >> 16),
                            static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first), M};
  const size_t mask_at = r.size();
  r.resize(mask_at + M, 0);
  for (uint32_t s : missing) r[mask_at + ((s - first) >> 3)] |= static_cast<uint8_t>(0x80 >> ((s - first) & 7));
  return r;
}

TEST(MmtChain, EverySampleArrivesWholeAndInOrderAtFivePercentLoss) {
  const uint64_t seed = pelk_test::test_seed("MmtChainFivePercent");
  mpu_packager mp4;
  std::vector<uint8_t> file;
  ASSERT_TRUE(mpu_packager::read_file(std::string(PELK_TEST_DATA_DIR) + "/mmt/video.mp4", file));
  ASSERT_TRUE(mp4.read(file)) << mp4.error();
  uint64_t total_dropped = 0;
  const mpu_packager::options kChunkings[] = {{1400, true}, {600, false}, {300, true}};
  for (const mpu_packager::options& chunking : kChunkings) {
    SCOPED_TRACE(chunking.max_payload);
    std::vector<buffer_ptr> payloads;
    for (size_t i = 0; i < mp4.fragments().size(); ++i) {
      for (const buffer_ptr& p : mp4.mpu_payloads(i, 100 + static_cast<uint32_t>(i), chunking)) payloads.push_back(p);
    }
    std::vector<buffer_ptr> closing;  // the next MPU's metadata only
    for (const buffer_ptr& p : mp4.mpu_payloads(0, 500, chunking)) {
      if (mpu_packager::is_metadata(p)) closing.push_back(p);
    }
    const frames reference = frames_of(payloads, closing);
    size_t samples = 0;
    for (const auto& f : mp4.fragments()) samples += f.samples.size();
    ASSERT_EQ(reference.size(), samples);

    mmtp_packetizer::options opt;
    opt.packet_id = 0x5A5A;
    opt.first_sequence = 0xFFFFFF00;
    opt.al_fec = true;
    opt.first_ss_id = 65536 - 50;  // blocks across SS_ID 65535
    opt.source_symbols = 10;
    opt.repair_symbols = 1;
    mmtp_packetizer sender(opt);
    impairment_model model;
    model.loss = 0.05;
    link_impairment link(model, seed + chunking.max_payload);
    struct drop {
      packet_class cls;
      uint32_t sequence;
    };
    std::vector<drop> drop_log;
    std::map<uint32_t, buffer_ptr> received;  // data packets by sequence - first
    mmt_receiver_fec fec('U', nullptr);
    uint64_t data_dropped = 0;
    auto cross = [&](const buffer_ptr& packet) {
      const bool repair = MMTP_v1::get_FEC_type(packet.data(), packet.payload_size()) == FEC_type_repair;
      const uint32_t seq = MMTP_v1::get_sequence(packet.data(), packet.payload_size());
      if (link.judge().copies == 0) {
        drop_log.push_back({repair ? packet_class::fec : packet_class::first_send, seq});
        if (!repair) ++data_dropped;
        return;
      }
      buffer_ptr copy(new buffer_impl(packet.payload_size()));  // the receiver FEC may pad its own
      std::memcpy(copy.data(), packet.data(), packet.payload_size());
      copy.set_payload_size(packet.payload_size());
      fec.put(copy, seq);
      if (!repair) received.emplace(seq - opt.first_sequence, packet);
    };
    for (size_t i = 0; i < payloads.size(); ++i) {
      std::vector<buffer_ptr> out;
      ASSERT_TRUE(sender.mpu_packet(payloads[i], static_cast<uint32_t>(i) * 655, i == 0, out));
      for (const buffer_ptr& p : out) cross(p);
    }
    std::vector<buffer_ptr> tail;
    sender.flush(0, tail);
    for (const buffer_ptr& p : tail) cross(p);

    // AL-FEC first, then ARQ rounds (answers cross the same lossy link).
    uint64_t rebuilt = 0;
    for (uint32_t i = 0; i < payloads.size(); ++i) {
      if (received.count(i)) continue;
      std::list<buffer_ptr> out;
      if (!fec.get(opt.first_ss_id + i, out)) continue;
      for (const buffer_ptr& p : out) {
        const uint32_t ss = MMTP_v1::get_FEC_SS_ID(p, false);
        if (received.emplace(ss - opt.first_ss_id, p).second) ++rebuilt;
      }
    }
    uint64_t requested = 0, answered = 0, first_round = 0;
    for (int round = 0; round < 20 && received.size() < payloads.size(); ++round) {
      std::vector<uint32_t> missing;
      for (uint32_t i = 0; i < payloads.size(); ++i) {
        if (!received.count(i)) missing.push_back(opt.first_sequence + i);
      }
      std::vector<uint32_t> batch;
      for (uint32_t s : missing) {
        if (!batch.empty() && s - batch.front() >= 8 * 250) break;
        batch.push_back(s);
      }
      const std::vector<uint8_t> request = arq_request(batch.front(), batch);
      std::vector<buffer_ptr> answers;
      requested += batch.size();
      if (round == 0) first_round = batch.size();
      answered += sender.answer_arq_request(request.data(), request.size(), answers);
      for (const buffer_ptr& a : answers) {
        EXPECT_EQ(MMTP_v1::get_retransmitted_flag(a.data(), a.payload_size()), 1);
        if (link.judge().copies == 0) {
          drop_log.push_back({packet_class::retransmission, MMTP_v1::get_sequence(a.data(), a.payload_size())});
          continue;
        }
        received.emplace(MMTP_v1::get_sequence(a.data(), a.payload_size()) - opt.first_sequence, a);
      }
    }
    std::printf("MmtChain seed=%llu packets=%zu dropped=%zu (data %llu) fec_rebuilt=%llu arq_requested=%llu\n",
                static_cast<unsigned long long>(seed), payloads.size(), drop_log.size(),
                static_cast<unsigned long long>(data_dropped), static_cast<unsigned long long>(rebuilt),
                static_cast<unsigned long long>(requested));
    ASSERT_EQ(received.size(), payloads.size());
    // The statistics agree with the drop log: every data packet dropped on its
    // first send was rebuilt or asked for; every request was answered.
    uint64_t first_dropped = 0, retransmit_dropped = 0;
    for (const drop& d : drop_log) {
      first_dropped += d.cls == packet_class::first_send ? 1 : 0;
      retransmit_dropped += d.cls == packet_class::retransmission ? 1 : 0;
    }
    EXPECT_EQ(first_dropped, data_dropped);
    EXPECT_EQ(first_round, data_dropped - rebuilt);
    EXPECT_EQ(requested, first_round + retransmit_dropped);
    EXPECT_EQ(answered, requested);
    total_dropped += data_dropped;

    std::vector<buffer_ptr> arrived;
    for (const auto& [index, packet] : received) arrived.push_back(to_payload(packet));
    const frames got = frames_of(arrived, closing);
    ASSERT_EQ(got.size(), reference.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], reference[i]) << "sample " << i;
  }
  EXPECT_GT(total_dropped, 0u);  // the loss was exercised
}

}  // namespace
