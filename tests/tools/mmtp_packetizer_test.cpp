#include "tools/broadcaster/mmtp_packetizer.h"

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <vector>

#include "core/network/MMTP_v1.h"
#include "core/recovery/mmt_receiver_fec.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

std::vector<uint8_t> bytes_of(const buffer_ptr& b) { return {b.data(), b.data() + b.payload_size()}; }

// An MFU payload as the packager makes it: MPU 5, two data bytes.
buffer_ptr small_mfu() { return mpu_packager::payload(2, true, 0, false, 0, 5, {0xAA, 0xBB}); }

// The settings of the golden packets: packet_id 0x1234, sequence numbers
// from 7, SS_IDs from 0x10000 in blocks of 4.
mmtp_packetizer::options golden_options(bool al_fec) {
  mmtp_packetizer::options opt;
  opt.packet_id = 0x1234;
  opt.first_sequence = 7;
  opt.al_fec = al_fec;
  opt.first_ss_id = 0x10000;
  opt.source_symbols = 4;
  return opt;
}

// The bytes of MPU packets, with and without AL-FEC, against hand-assembled
// ones: version 01 and the FEC type in byte 0, RAP, packet_id = ssrc, the
// big-endian timestamp and sequence, "no QoS" in bytes 12-13, the MPU payload
// header without the packager's leading byte, then the SS_ID tail.
TEST(MmtpPacketizer, MpuPacketsMatchGoldenBytes) {
  struct Case {
    bool al_fec;
    bool rap;
    std::vector<uint8_t> expected;
  };
  const Case kCases[] = {
      {false, true, {0x42, 0x00, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF,
                     0x00, 0x08, 0x28, 0x00, 0x00, 0x00, 0x00, 0x05, 0xAA, 0xBB}},
      {true, false, {0x48, 0x00, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF,
                     0x00, 0x08, 0x28, 0x00, 0x00, 0x00, 0x00, 0x05, 0xAA, 0xBB, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.al_fec);
    mmtp_packetizer pk(golden_options(c.al_fec));
    std::vector<buffer_ptr> out;
    ASSERT_TRUE(pk.mpu_packet(small_mfu(), 0x01020304, c.rap, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(bytes_of(out[0]), c.expected);
    EXPECT_EQ(pk.next_sequence(), 8u);
    // The client's own readers agree.
    const buffer_ptr& p = out[0];
    EXPECT_EQ(MMTP_v1::get_packet_id(p.data(), p.payload_size()), 0x1234);
    EXPECT_EQ(MMTP_v1::get_FEC_type(p.data(), p.payload_size()), c.al_fec ? 1 : 0);
    if (c.al_fec) {
      EXPECT_EQ(MMTP_v1::get_FEC_SS_ID(p, false), 0x10000u);
    }
  }
  // A payload shorter than its leading byte and MPU payload header is refused.
  mmtp_packetizer pk(mmtp_packetizer::options{});
  std::vector<buffer_ptr> out;
  buffer_ptr tiny = small_mfu();
  tiny.set_payload_size(8);
  EXPECT_FALSE(pk.mpu_packet(tiny, 0, false, out));
  EXPECT_TRUE(out.empty());
}

// The end of a stored stream: a generic-file-delivery packet (type 1) whose
// 12-byte payload header has only B (bit 5 of its first byte), numbered on
// after the data, with the SS_ID tail under AL-FEC; the client's readers see
// a file-delivery packet with the end-of-file flag.
TEST(MmtpPacketizer, EndOfFilePacketMatchesGoldenBytes) {
  struct Case {
    bool al_fec;
    std::vector<uint8_t> expected;
  };
  const Case kCases[] = {
      {false, {0x40, 0x01, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x08, 0xFF, 0xFF,
               0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {true, {0x48, 0x01, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x08, 0xFF, 0xFF,
              0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x01}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.al_fec);
    mmtp_packetizer pk(golden_options(c.al_fec));
    std::vector<buffer_ptr> out;
    ASSERT_TRUE(pk.mpu_packet(small_mfu(), 0x01020304, true, out));
    pk.end_of_file_packet(0x01020304, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(bytes_of(out[1]), c.expected);
    EXPECT_EQ(pk.next_sequence(), 9u);
    const buffer_ptr& p = out[1];
    EXPECT_EQ(MMTP_v1::get_type(p.data(), p.payload_size()), 1);
    const int header = MMTP_v1::get_size(p.data(), p.payload_size());
    ASSERT_GT(header, 0);
    EXPECT_EQ(MMTP_v1::get_payload_size(p.data(), p.payload_size()), MMTP_payload_GFD::get_size());
    EXPECT_TRUE(MMTP_payload_GFD::get_B(p.data() + header, p.payload_size() - static_cast<size_t>(header)));
    // With AL-FEC it closes its block like any source packet.
    std::vector<buffer_ptr> tail;
    pk.flush(0x01020304, tail);
    EXPECT_EQ(tail.size(), c.al_fec ? 2u : 0u);
  }
}

// A block across SS_ID 65535: the source tails count on to 00 01 00 00, the
// repair packets follow the block's last source packet with the repair FEC
// payload ID (SS_Start, RSB_length, RS_ID, SSB_length) and their own numbering.
TEST(MmtpPacketizer, RepairPacketsAcrossSsId65535MatchGoldenHeaders) {
  mmtp_packetizer::options opt;
  opt.packet_id = 0x00AB;
  opt.al_fec = true;
  opt.first_ss_id = 65534;
  opt.source_symbols = 3;
  opt.repair_symbols = 2;
  mmtp_packetizer pk(opt);
  std::vector<buffer_ptr> out;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pk.mpu_packet(small_mfu(), 0x00010000, false, out));
  ASSERT_EQ(out.size(), 5u);
  const uint32_t tails[3] = {65534, 65535, 65536};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MMTP_v1::get_FEC_SS_ID(out[static_cast<size_t>(i)], false), tails[i]);
  for (int j = 0; j < 2; ++j) {
    const std::vector<uint8_t> b = bytes_of(out[3 + static_cast<size_t>(j)]);
    const std::vector<uint8_t> head(b.begin(), b.begin() + 27);
    const std::vector<uint8_t> expected = {
        0x50, 0x03, 0x00, 0xAB, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(j), 0xFF, 0xFF,
        0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x02, 0x00, 0x00, static_cast<uint8_t>(j), 0x00, 0x00, 0x03};
    EXPECT_EQ(head, expected) << "repair " << j;
    EXPECT_EQ(b.size(), 27u + out[0].payload_size());  // the longest source packet
  }
  // An unfinished block gets its repair packets on flush, nothing after that.
  out.clear();
  ASSERT_TRUE(pk.mpu_packet(small_mfu(), 0, false, out));
  pk.flush(0, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(MMTP_payload_FEC(out[1].data() + MMTP_header_size, 13).get_SS_Start(), 65537u);
  out.clear();
  pk.flush(0, out);
  EXPECT_TRUE(out.empty());
}

// What the client's MMT receiver FEC rebuilds from the packets is byte for
// byte what was sent, for losses anywhere in blocks of packager payloads,
// including a block that spans SS_ID 65535.
TEST(MmtpPacketizer, ClientReceiverFecRebuildsLostSourcePackets) {
  std::vector<buffer_ptr> payloads;
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> data(static_cast<size_t>(20 + 37 * i));
    for (size_t b = 0; b < data.size(); ++b) data[b] = static_cast<uint8_t>(i * 31 + b);
    payloads.push_back(
        mpu_packager::payload(2, true, 0, false, 0, 9, mpu_packager::data_unit(1, 1, 0, data.data(), data.size())));
  }
  struct Case {
    uint32_t first_ss_id;
    std::set<int> lost;  // positions within the block of 4
  };
  const Case kCases[] = {{100, {0, 1}}, {65534, {1, 2}}, {65533, {3}}, {65535, {0, 3}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.first_ss_id);
    mmtp_packetizer::options opt;
    opt.packet_id = 0x4321;
    opt.al_fec = true;
    opt.first_ss_id = c.first_ss_id;
    opt.source_symbols = 4;
    opt.repair_symbols = 2;
    mmtp_packetizer pk(opt);
    std::vector<buffer_ptr> out;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pk.mpu_packet(payloads[static_cast<size_t>(i)], 65536 * 50, false, out));
    ASSERT_EQ(out.size(), 6u);
    mmt_receiver_fec rx('U', nullptr);
    for (size_t i = 0; i < out.size(); ++i) {
      if (i < 4 && c.lost.count(static_cast<int>(i))) continue;
      rx.put(out[i], static_cast<unsigned>(i));
    }
    std::list<buffer_ptr> rebuilt;
    ASSERT_TRUE(rx.get(c.first_ss_id + static_cast<uint32_t>(*c.lost.begin()), rebuilt));
    ASSERT_EQ(rebuilt.size(), c.lost.size());
    auto it = rebuilt.begin();
    for (int lost : c.lost) {
      std::vector<uint8_t> got = bytes_of(*it++);
      ASSERT_FALSE(got.size() < 2);
      EXPECT_EQ(got[1] & 0x08, 0x08);  // marked as rebuilt
      got[1] = static_cast<uint8_t>(got[1] & ~0x08);
      EXPECT_EQ(got, bytes_of(out[static_cast<size_t>(lost)])) << "position " << lost;
    }
  }
}

}  // namespace
