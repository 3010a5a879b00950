// The network source on a fake link: receive path, control messages from the
// server, requests the source sends and the server's replies.

#include "core/flow/network_source.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "core/common/encryption.h"
#include "core/network/keepalive_messages.h"
#include "core/network/stream_info_messages.h"
#include "core/flow/demultiplexed_source.h"
#include "core/flow/mmt_network_source_helpers.h"
#include "core/network/MMT_signalling_tables.h"
#include "tests/core/flow/network_source_rig.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_seed.h"

namespace {

using namespace pelk_test;
// ---- receive path

TEST(network_source, packets_refused_before_the_chain) {
  struct refusal {
    const char* name;
    bytes packet;
    const char* log;  // a line that must be written, or null
  };
  bytes other_ssrc = native_packet(0, 0, 900, 0x9999);
  bytes fragment(11, 0);
  bytes header_only = native_packet(0, 0, 900, 0x1234);
  header_only.resize(12);
  bytes fec = native_packet(0, 0, 900, 0x1234);
  fec[1] = 84;
  const refusal kCases[] = {
      {"wrong ssrc", other_ssrc, "wrong ssrc; expected=0x1234 received=0x9999"},
      {"fragment", fragment, nullptr},
      {"header only", header_only, nullptr},
      {"FEC before data", fec, nullptr},
  };
  for (const refusal& c : kCases) {
    SCOPED_TRACE(c.name);
    source_rig rig;
    rig.init();
    rig.start();
    log_capture logs(3);
    rig.link->inject(c.packet);
    for (int i = 0; i < 600; ++i) rig.tick();
    EXPECT_TRUE(rig.data.out.empty());
    network_recv_stats stats;
    rig.source->get_recv_stats(&stats, nullptr, nullptr);
    EXPECT_EQ(stats.packets, 0u);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

// The chain's interval is the configured one x 5 / 4, held to the int range
// (a pushed interval comes off the wire), and a chain so configured runs.
TEST(network_source, retransmission_interval_is_scaled_within_the_int_range) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  const std::pair<int, int> kCases[] = {{-1, -1}, {0, 0},          {3, 3},           {40, 50},
                                        {1717986918, kMax}, {1717986919, kMax}, {kMax, kMax}, {kMin, kMin}};
  for (auto const& [configured, chain] : kCases)
    EXPECT_EQ(network_source::chain_retransmission_interval(configured), chain) << configured;
  for (int interval : {kMax, kMin}) {
    source_rig rig;
    rig.init(1000, 500, false, -1, interval);
    rig.start();
    rig.link->inject(native_packet(0, 0, 900, rig.ssrc));
    for (int i = 0; i < 600 && rig.data.out.empty(); ++i) rig.tick();
    EXPECT_EQ(rig.data.out.size(), 1u) << interval;
  }
}

// A buffer holding exactly the given bytes, so reading past them is caught.
buffer_ptr exact_buffer(bytes const& b) {
  buffer_ptr out(new buffer_impl(static_cast<unsigned>(b.size())));
  std::memcpy(out.data(), b.data(), b.size());
  out.set_payload_size(static_cast<unsigned>(b.size()));
  return out;
}

// Packets that end inside their headers: nothing is read beyond their bytes
// and nothing reaches the data handler.
TEST(network_source, short_packets_are_read_within_their_bytes) {
  // The older file-transfer form takes its header length from byte 12.
  {
    source_rig rig(false, false);
    rig.source->set_file_transfer(true);
    bytes header_only = native_packet(0, 0, 900, rig.ssrc);
    header_only.resize(12);
    rig.source->on_message(exact_buffer(header_only));
    EXPECT_FALSE(rig.source->payload_seen());
  }
  // A released native packet shorter than its 12-byte header.
  {
    source_rig rig;
    rig.init();
    rig.start();
    bytes short_packet = native_packet(0, 0, 900, rig.ssrc);
    short_packet.resize(10);
    EXPECT_TRUE(rig.source->qos_packet_ready(exact_buffer(short_packet), 0));
    EXPECT_TRUE(rig.data.out.empty());
  }
}

// 5 % seeded loss through the real chain: the requests go out on the link,
// the sender answers them, and the output is every packet up to the last
// one that arrived, in order, with its bytes as sent (the 12-byte header
// stripped).
TEST(network_source, loss_repaired_by_retransmission_is_byte_identical) {
  const uint64_t seed = test_seed("network_source.loss_repaired");
  std::mt19937_64 rng(seed);
  source_rig rig;
  rig.init(1000, 400);
  rig.start();
  const uint32_t kPackets = 3000;
  std::vector<bytes> sent;
  std::set<uint32_t> lost;
  std::vector<std::pair<int64_t, uint32_t>> pending;  // (due ms, sequence)
  uint32_t requests = 0;
  auto serve_requests = [&] {
    for (auto& d : rig.link->sent) {
      if (d.size() < 12 || (d[1] != 88 && d[1] != 113)) continue;  // request packets
      buffer_ptr b(new buffer_impl(static_cast<unsigned>(d.size())));
      std::memcpy(b.data(), d.data(), d.size());
      b.set_payload_size(static_cast<unsigned>(d.size()));
      for (uint32_t s : parse_request(sim_kind::live, b)) {
        ++requests;
        pending.push_back({rig.clock.now() / 90 + 20, s});
      }
    }
    rig.link->sent.clear();
  };
  const uint32_t kFirstTs = 1000000;
  for (uint32_t i = 0; i < kPackets + 600; ++i) {
    if (i < kPackets) {
      bytes p = native_packet(i, static_cast<uint16_t>(i), kFirstTs + i * 90, rig.ssrc);
      sent.push_back(p);
      // The last packet is never lost: no later one would show its gap.
      if (i > 10 && i + 1 < kPackets && std::uniform_real_distribution<double>(0, 1)(rng) < 0.05) {
        lost.insert(i);
      } else {
        rig.link->inject(p);
      }
    }
    serve_requests();
    const int64_t now_ms = rig.clock.now() / 90;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->first <= now_ms) {
        rig.link->inject(retransmission_of(sent[it->second], rig.ssrc));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    rig.tick();
  }
  // A loss shows only when a later packet arrives: packets lost after the
  // last one that arrived were never known to the receiver, so they are
  // neither requested nor delivered.
  uint32_t arrived_end = kPackets;
  while (arrived_end > 0 && lost.count(arrived_end - 1)) --arrived_end;
  lost.erase(lost.lower_bound(arrived_end), lost.end());
  std::cout << "lost " << lost.size() << " of " << kPackets << " (" << kPackets - arrived_end
            << " more at the end), requested " << requests << std::endl;
  ASSERT_GT(lost.size(), 50u);
  EXPECT_GE(requests, lost.size());
  ASSERT_EQ(rig.data.out.size(), arrived_end);
  for (uint32_t i = 0; i < arrived_end; ++i) {
    ASSERT_EQ(rig.data.out[i].sequence, static_cast<int>(i));
    ASSERT_EQ(rig.data.out[i].payload, bytes(sent[i].begin() + 12, sent[i].end())) << i;
    ASSERT_EQ(rig.data.out[i].timestamp, kFirstTs + i * 90);
    ASSERT_TRUE(rig.data.out[i].timed);
  }
  EXPECT_EQ(rig.data.first_puts, 1);
  // The statistics count what was injected.
  network_recv_stats network;
  arq_recv_stats arq;
  rig.source->get_recv_stats(&network, &arq, nullptr);
  rig.source->gather_stats();
  rig.source->get_recv_stats(&network, &arq, nullptr);
  EXPECT_GE(arq.retransmitted, lost.size());
  EXPECT_EQ(arq.recovered, lost.size());
  EXPECT_EQ(arq.not_recovered, 0u);
}

// Lost packets never retransmitted: each given-up packet becomes a null
// packet (1317 bytes, sequence -333, key-frame flag), and the packet after
// the gap is flagged.
TEST(network_source, given_up_gaps_are_stuffed_with_flagged_nulls) {
  source_rig rig;
  rig.init(1000, 100, true);
  rig.start();
  const std::set<uint32_t> lost = {20, 21, 50};
  for (uint32_t i = 0; i < 100; ++i) {
    if (!lost.count(i)) rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 5000 + i * 90, rig.ssrc));
    rig.tick();
  }
  for (int i = 0; i < 400; ++i) rig.tick();
  std::vector<int> sequences;
  for (auto const& d : rig.data.out) sequences.push_back(d.sequence);
  std::vector<int> expect;
  for (int i = 0; i < 100; ++i) expect.push_back(lost.count(static_cast<uint32_t>(i)) ? network_source::kNullSequence : i);
  EXPECT_EQ(sequences, expect);
  for (auto const& d : rig.data.out) {
    if (d.sequence != network_source::kNullSequence) continue;
    ASSERT_EQ(d.payload.size(), network_source::kNullPacketSize);
    EXPECT_TRUE(d.random_access);
    EXPECT_FALSE(d.timed);
    EXPECT_EQ(d.payload[0], 0);
    EXPECT_EQ(d.payload[1], 0x47);
    EXPECT_EQ(d.payload[1 + 188], 0x47);
  }
  EXPECT_TRUE(rig.data.out[22].discontinuity);
  EXPECT_TRUE(rig.data.out[51].discontinuity);
  EXPECT_FALSE(rig.data.out[30].discontinuity);
}

TEST(network_source, stop_on_drop_reports_the_packet_after_a_gap) {
  source_rig rig;
  rig.source->set_stop_on_drop(true);
  rig.init(1000, 100, true);
  rig.start();
  for (uint32_t i = 0; i < 40; ++i) {
    if (i != 10) rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 5000 + i * 90, rig.ssrc));
    rig.tick();
  }
  for (int i = 0; i < 300; ++i) rig.tick();
  // The chain marks the stream's first packet as well as the one after the gap.
  std::vector<uint32_t> reported;
  for (auto const& r : rig.sent_of(V2_STOP_ON_DROP)) reported.push_back(get_le32(r, 12 + 14));
  EXPECT_EQ(reported, (std::vector<uint32_t>{0, 11}));
}

TEST(network_source, zero_timestamp_takes_the_last_timed_one_and_type_89_only_times) {
  source_rig rig;
  rig.init();
  rig.start();
  rig.link->inject(native_packet(0, 0, 4500, rig.ssrc));
  rig.tick();
  bytes timing = native_packet(1, 1, 5400, rig.ssrc, 32, false, 0, 89);
  rig.link->inject(timing);
  rig.link->inject(native_packet(1, 1, 0, rig.ssrc));
  for (int i = 0; i < 700; ++i) rig.tick();
  ASSERT_EQ(rig.data.out.size(), 2u);
  // Filled from the last timed packet: the timing-only one, never delivered itself.
  EXPECT_EQ(rig.data.out[1].timestamp, 5400u);
  EXPECT_EQ(rig.data.out[1].sequence, 1);
}

// ---- control messages from the server

// A source update mid-stream with a new stream key and first sequence: the
// key is unwrapped with the session key, the chain and clock restart, and
// the stream goes on in order from the announced sequence.
TEST(network_source, source_update_mid_stream_restarts_at_its_first_sequence) {
  source_rig rig;
  const std::vector<unsigned char> session_key(16, 0x5A);
  const std::vector<unsigned char> iv(16, 0x01);
  const std::vector<unsigned char> stream_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<unsigned char> wrapped = stream_key;
  ASSERT_TRUE(encryption::decrypt_key(wrapped, iv, session_key));  // counter mode: wrapping is unwrapping
  rig.source->set_session_key(session_key);
  rig.init();
  rig.start();
  for (uint32_t i = 0; i < 50; ++i) {
    rig.link->inject(native_packet(i, static_cast<uint16_t>(100 + i), 10000 + i * 90, rig.ssrc));
    rig.tick();
  }
  for (int i = 0; i < 600; ++i) rig.tick();
  ASSERT_EQ(rig.data.out.size(), 50u);
  rig.send_message(source_update(true, 40000, wrapped, iv), 1);
  auto replies = rig.link->sent;
  ASSERT_EQ(rig.data.infos.size(), 1u);
  ASSERT_TRUE(rig.data.infos[0].has_value());
  EXPECT_EQ(rig.data.infos[0]->live.next_seq, 40000u);
  EXPECT_EQ(rig.source->stream_key(), stream_key);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back()[2], 3);                  // class-1 request answered in class 3
  EXPECT_EQ(get_le32(replies.back(), 12 + 8), 204u);  // reply_header(204)
  // The new stream: timestamps 10 s back, the first packet late, then order.
  const uint32_t kTs = 1000;
  std::vector<uint32_t> order = {1, 2, 0, 3, 4, 5, 6, 7, 8, 9};
  for (uint32_t k : order) {
    rig.link->inject(native_packet(1000 + k, static_cast<uint16_t>(40000 + k), kTs + k * 90, rig.ssrc));
    rig.tick();
  }
  for (int i = 0; i < 700; ++i) rig.tick();
  ASSERT_EQ(rig.data.out.size(), 60u);
  for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(rig.data.out[50 + k].sequence, static_cast<int>(40000 + k));
}

TEST(network_source, source_update_without_info_ends_a_source_that_needs_it) {
  struct update_case {
    bool notify_without_info;
    int fatal;
    size_t disconnects;
    size_t infos;
  };
  const update_case kCases[] = {{true, 0, 0, 1}, {false, 1, 5, 0}};
  for (const update_case& c : kCases) {
    source_rig rig;
    rig.source->set_notify_without_info(c.notify_without_info);
    rig.init();
    rig.start();
    rig.send_message(source_update(false, 0));
    EXPECT_EQ(rig.status.fatal, c.fatal);
    EXPECT_EQ(rig.sent_of(V2_DISCONNECT).size(), c.disconnects);
    EXPECT_EQ(rig.data.infos.size(), c.infos);
    if (c.fatal) {
      EXPECT_EQ(rig.status.last_error, data_error_no_source);
    }
  }
}

TEST(network_source, stop_and_disconnect_messages_end_the_source_with_their_reason) {
  struct end_case {
    const char* name;
    bytes message;
    data_error error;
  };
  auto old_stop = [](uint8_t reason) {
    bytes m(13, 0);
    put_le(m, 0, 0xBF4A111E, 4);
    put_le(m, 4, 13, 4);
    put_le(m, 8, 103, 4);
    m[12] = reason;
    return m;
  };
  const end_case kCases[] = {
      {"disconnect 8", written(disconnect_message(data_error_authentication)), data_error_authentication},
      {"disconnect 19", written(disconnect_message(data_error_replaced)), data_error_replaced},
      {"old stop 0", old_stop(0), data_error_stopped},
      {"old stop 1", old_stop(1), data_error_authentication},
      {"old stop 3", old_stop(3), data_error_end_of_file},
      {"old stop 4", old_stop(4), data_error_stopped},
      {"old stop 9", old_stop(9), data_error_none},
  };
  for (const end_case& c : kCases) {
    SCOPED_TRACE(c.name);
    source_rig rig;
    rig.init();
    rig.start();
    rig.send_message(c.message, 0);
    EXPECT_EQ(rig.status.fatal, 1);
    EXPECT_EQ(rig.status.last_error, c.error);
    EXPECT_EQ(rig.source->status(), data_status_offline);
    rig.send_message(c.message, 0);  // a second failure only logs
    EXPECT_EQ(rig.status.fatal, 1);
  }
}

TEST(network_source, last_packet_is_reported_when_it_is_delivered) {
  source_rig rig;
  rig.init(1000, 100);
  rig.start();
  last_packet_message m;
  m.seq = 5;
  rig.send_message(written(m));
  for (uint32_t i = 0; i < 8; ++i) {
    rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 900 + i * 90, rig.ssrc));
    rig.tick();
    if (rig.data.out.size() <= 5) {
      EXPECT_TRUE(rig.data.last_sequences.empty());
    }
  }
  for (int i = 0; i < 300; ++i) rig.tick();
  EXPECT_EQ(rig.data.last_sequences, std::vector<unsigned>{5});
  // Sequences a live stream cannot hold are refused.
  log_capture logs(3);
  m.seq = 70000;
  rig.send_message(written(m));
  EXPECT_FALSE(rig.source->pending_last().has_value());
  EXPECT_TRUE(logs.contains("V2_LAST_PACKET - sequence out of range, refused"));
  rig.send_message(source_update(true, 70000));
  EXPECT_TRUE(logs.contains("first sequence out of range, refused"));
}

bytes multiplex_add(std::string const& name, uint32_t index) {
  add_multiplexed_stream_message m;
  m.name = name;
  m.value = index;
  return written(m);
}

TEST(network_source, multiplexed_streams_are_announced_and_fed_by_index) {
  source_rig rig;
  rig.init(1000, 100);
  rig.source->start(3u);
  rig.source->set_connected();
  rig.send_message(multiplex_add("a", 0));
  rig.send_message(multiplex_add("b", 1));
  EXPECT_TRUE(rig.status.demuxed.empty());
  EXPECT_TRUE(rig.source->get_dependent_sources().empty());
  rig.send_message(multiplex_add("c", 2));
  ASSERT_EQ(rig.status.demuxed.size(), 3u);
  EXPECT_EQ(rig.status.demuxed[2]->get_stream_id(), "rig_c");
  EXPECT_EQ(rig.status.demuxed[2]->get_type(), 13);
  EXPECT_EQ(rig.source->get_dependent_sources().size(), 3u);
  // An index the payload header cannot carry is refused.
  log_capture logs(3);
  rig.send_message(multiplex_add("z", 9));
  EXPECT_TRUE(logs.contains("index out of range, refused"));
  EXPECT_EQ(rig.source->demultiplexed().size(), 3u);

  recording_data b_data;
  rig.status.demuxed[1]->set_data_handler(&b_data);
  for (uint32_t i = 0; i < 6; ++i) {
    rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 900 + i * 90, rig.ssrc, 32, false, i % 2 ? 1 : 5));
    rig.tick();
  }
  for (int i = 0; i < 300; ++i) rig.tick();
  ASSERT_EQ(b_data.out.size(), 3u);
  EXPECT_EQ(b_data.out[0].sequence, 1);
  EXPECT_TRUE(rig.data.out.empty());
  // Index 5 was never announced: counted as delivered, no entry made.
  EXPECT_EQ(rig.source->demultiplexed().size(), 3u);

  // Custom messages: to one index, to all, to an unknown index.
  custom_message custom;
  custom.value = 77;
  custom.payload = {1, 2, 3};
  custom.index = 1;
  rig.send_message(written(custom));
  ASSERT_EQ(b_data.customs.size(), 1u);
  EXPECT_EQ(b_data.customs[0].type, 77u);
  custom.index = 0xFFFFFFFF;
  rig.send_message(written(custom));
  EXPECT_EQ(b_data.customs.size(), 2u);
  custom.index = 6;
  rig.send_message(written(custom));
  EXPECT_EQ(b_data.customs.size(), 2u);
  EXPECT_TRUE(rig.data.customs.empty());

  // Stop cuts the demultiplexed sources from their parent.
  rig.source->stop();
  EXPECT_FALSE(rig.status.demuxed[0]->get_recv_stats(nullptr, nullptr, nullptr));
  EXPECT_EQ(rig.status.demuxed[0]->max_latency(), 0u);
}

TEST(network_source, multiplex_add_without_configuration_is_not_supported) {
  source_rig rig;
  rig.init();
  rig.start();
  rig.send_message(multiplex_add("a", 0));
  ASSERT_FALSE(rig.link->sent.empty());
  EXPECT_EQ(get_le32(rig.link->sent.back(), 12 + 12), static_cast<uint32_t>(PROTOCOL_NOT_SUPPORTED_ERROR));
  EXPECT_TRUE(rig.status.demuxed.empty());
}

TEST(network_source, custom_message_without_streams_goes_to_the_data_handler) {
  source_rig rig;
  rig.init();
  rig.start();
  custom_message custom;
  custom.value = 5;
  custom.payload = {9};
  rig.send_message(written(custom));
  ASSERT_EQ(rig.data.customs.size(), 1u);
  EXPECT_EQ(rig.data.customs[0].source, rig.source.get());
  EXPECT_EQ(rig.data.customs[0].payload, std::vector<unsigned char>{9});
}

TEST(network_source, older_source_info_is_read_and_answered) {
  struct info_case {
    uint8_t present;
    bool info;
  };
  const info_case kCases[] = {{1, true}, {0, false}};
  for (const info_case& c : kCases) {
    source_rig rig(false, false);
    rig.init();
    rig.start();
    bytes m(13 + data_source_info::kOldStyleSize, 0);
    put_le(m, 0, 0xBF4A111E, 4);
    put_le(m, 4, static_cast<uint32_t>(m.size()), 4);
    put_le(m, 8, 106, 4);
    m[12] = c.present;
    put_le(m, 13 + 740, 1000, 2);  // packet rate
    rig.send_message(m, 1);
    ASSERT_EQ(rig.data.infos.size(), 1u);
    EXPECT_EQ(rig.data.infos[0].has_value(), c.info);
    if (c.info) {
      EXPECT_EQ(rig.data.infos[0]->stream.bitrate, 1000u * data_source_info::kOldStyleBitsPerPacket);
    }
    // The 16-byte older reply.
    bytes const& reply = rig.link->sent.back();
    ASSERT_EQ(reply.size(), 12u + 16);
    EXPECT_EQ(get_le32(reply, 12 + 4), 16u);
    EXPECT_EQ(get_le32(reply, 12 + 8), 106u);
  }
}

// ---- requests the source sends and the server's replies

TEST(network_source, requests_go_out_with_their_layout) {
  struct request_case {
    const char* name;
    bool v2;
    std::function<bool(test_network_source&)> call;
    uint32_t type;
    size_t count;
    size_t size;        // datagram size
    unsigned cls;       // delivery class
  };
  const request_case kCases[] = {
      {"disconnect v2", true, [](test_network_source& s) { return s.disconnect(data_error_stopped); }, 206, 5, 12 + 18, 0},
      {"disconnect old", false, [](test_network_source& s) { return s.disconnect(data_error_stopped); }, 103, 5, 25, 0},
      {"pause", true, [](test_network_source& s) { return s.pause(); }, 104, 1, 24, 1},
      {"resume", true, [](test_network_source& s) { return s.resume(); }, 105, 1, 24, 1},
      {"play rate", true, [](test_network_source& s) { return s.set_playrate(2.5f); }, 119, 1, 32, 0},
      {"limit", true, [](test_network_source& s) { return s.config_max_limit(99); }, 243, 1, 12 + 22, 1},
      {"migrate", true, [](test_network_source& s) { return s.migrate("abc", 7, true, 1, 2); }, 124, 1, 12 + 30 + 3, 1},
      {"seek v2", true, [](test_network_source& s) { return s.seek(pelk::seek_percent, 5000); }, 205, 1, 12 + 27, 1},
      {"seek old bytes", false, [](test_network_source& s) { return s.seek(pelk::seek_byte_offset, 4096); }, 122, 1, 32, 1},
      {"seek old percent", false, [](test_network_source& s) { return s.seek(pelk::seek_percent, 5000); }, 114, 1, 28, 1},
  };
  for (const request_case& c : kCases) {
    SCOPED_TRACE(c.name);
    source_rig rig(false, c.v2);
    rig.init();
    rig.start();
    EXPECT_TRUE(c.call(*rig.source));
    auto sent = rig.sent_of(c.type);
    ASSERT_EQ(sent.size(), c.count);
    EXPECT_EQ(sent[0].size(), c.size);
    EXPECT_EQ(sent[0][2], c.cls);
    for (auto const& d : sent) EXPECT_EQ(bytes(d.begin() + 8, d.end()), bytes(sent[0].begin() + 8, sent[0].end()));
  }
}

TEST(network_source, request_values) {
  source_rig rig(false, false);
  rig.init();
  rig.start();
  // Older disconnect reason bytes.
  const std::pair<data_error, uint8_t> kReasons[] = {{data_error_timeout, 6}, {data_error_authentication, 1},
                                                      {data_error_end_of_file, 3}, {data_error_stopped, 4},
                                                      {data_error_local_file, 5}, {data_error_protocol, 0}};
  for (auto const& r : kReasons) {
    rig.link->sent.clear();
    rig.source->send_disconnect(r.first);
    ASSERT_EQ(rig.sent_of(103).size(), 5u);
    EXPECT_EQ(rig.sent_of(103)[0][24], r.second) << r.first;
  }
  // Play rate clamped to 0..1.
  const std::pair<float, float> kRates[] = {{2.5f, 1.0f}, {-1.0f, 0.0f}, {0.5f, 0.5f}};
  for (auto const& r : kRates) {
    rig.link->sent.clear();
    rig.source->set_playrate(r.first);
    const uint32_t bits = get_le32(rig.sent_of(119).at(0), 24);
    float sent = 0;
    std::memcpy(&sent, &bits, 4);
    EXPECT_EQ(sent, r.second);
  }
  // The older keepalive: 93 bytes of type 100, the flow byte with a chain.
  rig.link->sent.clear();
  EXPECT_TRUE(rig.source->send_keepalive());
  auto keepalives = rig.sent_of(100);
  ASSERT_EQ(keepalives.size(), 1u);
  EXPECT_EQ(keepalives[0].size(), 12u + 93);
  EXPECT_EQ(get_le32(keepalives[0], 12 + 4), 93u);
  EXPECT_EQ(keepalives[0][12 + 88], 3);
  // Older seek keeps the ssrc and advances the seek generation.
  const unsigned ssrc = rig.source->get_ssrc();
  rig.source->seek(pelk::seek_byte_offset, 1316 * 10);
  EXPECT_EQ(rig.source->get_ssrc(), ssrc);
  EXPECT_EQ(rig.source->seek_counter(), 1);
}

TEST(network_source, replies_update_statistics_and_report) {
  source_rig rig;
  rig.init();
  rig.start();
  // Keepalive reply 200: the peer's statistics; a refusing one is no activity.
  rig.source->send_keepalive();
  keepalive_reply reply;
  reply.network.packets = 1234;
  reply.network.rtt = 42;
  reply.arq.counter_1 = 7;
  rig.reply_to(200, written(reply));
  network_send_stats network;
  arq_send_stats arq;
  rig.source->get_send_stats(&network, &arq, nullptr);
  EXPECT_EQ(network.packets, 1234u);
  EXPECT_EQ(network.rtt, 42u);
  EXPECT_EQ(arq.counter_1, 7u);
  // Migrate reply 124 reaches the data handler with its three values.
  rig.source->migrate("x", 1, true, 0, 0);
  bytes migrate_reply(25, 0);
  reply_header mh(124);
  mh.bufferize(migrate_reply.data(), 16);
  put_le(migrate_reply, 4, 25, 4);
  put_le(migrate_reply, 16, 11, 4);
  put_le(migrate_reply, 20, 22, 4);
  migrate_reply[24] = 3;
  rig.reply_to(124, migrate_reply);
  ASSERT_EQ(rig.data.migrations.size(), 1u);
  EXPECT_TRUE(rig.data.migrations[0].ok);
  EXPECT_EQ(rig.data.migrations[0].a, 11);
  EXPECT_EQ(rig.data.migrations[0].b, 22u);
  EXPECT_EQ(rig.data.migrations[0].c, 3);
}

TEST(network_source, older_keepalive_reply_and_stop_multicast_reply) {
  source_rig rig(false, false);
  rig.init();
  rig.start();
  rig.source->send_keepalive();
  bytes reply(64, 0);
  reply_header(100).bufferize(reply.data(), 16);
  put_le(reply, 4, 64, 4);
  put_le(reply, 16, 5000, 4);   // packets
  put_le(reply, 32, 7, 4);      // thousands of bytes
  put_le(reply, 36, 11, 4);     // first ARQ counter
  rig.reply_to(100, reply);
  network_send_stats network;
  arq_send_stats arq;
  rig.source->get_send_stats(&network, &arq, nullptr);
  EXPECT_EQ(network.packets, 5000u);
  EXPECT_EQ(network.bytes, 7000u);
  EXPECT_EQ(arq.counter_1, 11u);
  // A refused stop-multicast request ends the source: no multicast data.
  bytes stop_multicast(12, 0);
  put_le(stop_multicast, 0, 0xBF4A111E, 4);
  put_le(stop_multicast, 4, 12, 4);
  put_le(stop_multicast, 8, 118, 4);
  rig.source->send_protocol_message([&] {
    buffer_ptr b(new buffer_impl(64));
    std::memcpy(b.data() + 12, stop_multicast.data(), stop_multicast.size());
    b.set_payload_size(24);
    return b;
  }(), true, true, false);
  bytes refused(16, 0);
  reply_header r(118);
  r.result = 1;
  r.bufferize(refused.data(), 16);
  rig.reply_to(118, refused);
  EXPECT_EQ(rig.status.fatal, 1);
  EXPECT_EQ(rig.status.last_error, data_error_no_multicast_data);
}

TEST(network_source, keepalive_reply_with_an_error_is_no_activity) {
  source_rig rig;
  rig.init();
  rig.start();
  rig.clock.advance_ms(15000);
  rig.source->send_keepalive();
  keepalive_reply reply;
  reply.header.result = 1;
  rig.reply_to(200, written(reply));
  rig.clock.advance_ms(6000);  // 21 s since start
  rig.source->check_connection_status(boost::system::error_code());
  EXPECT_EQ(rig.status.fatal, 1);
}

TEST(network_source, send_failures) {
  struct failure_case {
    const char* name;
    std::function<void(test_network_source&)> send;
    sendrecv_handler::SR_SendError error;
    int fatal;
    size_t limit_sends;
  };
  const failure_case kCases[] = {
      {"limit update unanswered is resent", [](test_network_source& s) { s.config_max_limit(5); },
       sendrecv_handler::SR_TIMEOUT, 0, 2},
      {"pause unanswered ends the source", [](test_network_source& s) { s.pause(); }, sendrecv_handler::SR_TIMEOUT, 1,
       0},
      {"send error is ignored", [](test_network_source& s) { s.pause(); }, sendrecv_handler::SR_SEND_FAILED, 0, 0},
  };
  for (const failure_case& c : kCases) {
    SCOPED_TRACE(c.name);
    source_rig rig;
    rig.init();
    rig.start();
    c.send(*rig.source);
    buffer_ptr message(new buffer_impl(static_cast<unsigned>(rig.link->sent.back().size())));
    std::memcpy(message.data(), rig.link->sent.back().data(), rig.link->sent.back().size());
    message.set_payload_size(static_cast<unsigned>(rig.link->sent.back().size()));
    rig.source->on_send_failed(message, c.error);
    EXPECT_EQ(rig.status.fatal, c.fatal);
    if (c.fatal) {
      EXPECT_EQ(rig.status.last_error, data_error_timeout);
    }
    EXPECT_EQ(rig.sent_of(243).size(), c.limit_sends);
  }
}

// Packets of an FEC block that are released before the block's FEC packets
// arrive stay, as received, the block's symbols: the receive path's clearing
// of the multiplex bits in the delivered payload must not reach them, or the
// packets rebuilt later in that block come out wrong.
TEST(network_source, packets_released_before_their_fec_still_rebuild_the_block) {
  struct fec_case {
    unsigned char letter;
    uint8_t low_bits;  // what the sender leaves in bits 0-2 of the payload's second byte
  };
  const fec_case kCases[] = {{'U', 0x05}, {'T', 0x05}, {'U', 0x07}, {'T', 0x03}, {'U', 0}};
  constexpr unsigned kBlock = 10;  // block 0; the packets after it (block 1) carry no FEC
  constexpr unsigned kPackets = 40;
  const std::set<unsigned> kLost = {4, 6};
  for (const fec_case& c : kCases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.letter)) + " bits " + std::to_string(c.low_bits));
    source_rig rig;
    QoSSettings settings;
    settings.max_latency = 500;
    settings.recovery_delay = 500;
    settings.latency_mode = 2;
    settings.retransmission_interval = 40;
    rig.source->init_qos(settings, 1000, false, -1, c.letter, false, 100, rig.chain_pool, false);
    rig.start();
    std::vector<bytes> sent;
    std::vector<buffer_ptr> block;
    for (unsigned i = 0; i < kPackets; ++i) {
      bytes p = native_packet(i, static_cast<uint16_t>(i), 5000 + i * 90, rig.ssrc, 200 + 17 * (i % kBlock), false, 2);
      p[13] = static_cast<uint8_t>(p[13] | c.low_bits);
      buffer_ptr b(new buffer_impl(static_cast<unsigned>(p.size())));
      std::memcpy(b.data(), p.data(), p.size());
      b.set_payload_size(static_cast<unsigned>(p.size()));
      set_native_fec_block(b, i < kBlock ? 0 : 1);
      sent.emplace_back(b.data(), b.data() + b.payload_size());
      if (i < kBlock) block.push_back(b);
    }
    // The packets before the first loss are released on arrival, before the
    // block's FEC packets come.
    for (unsigned i = 0; i < kBlock; ++i) {
      if (kLost.count(i) == 0) rig.link->inject(sent[i]);
      rig.tick();
    }
    ASSERT_EQ(rig.data.out.size(), *kLost.begin());
    for (const buffer_ptr& f : make_native_fec_packets(c.letter, 0, block, static_cast<int>(kLost.size()), rig.ssrc)) {
      rig.link->inject(bytes(f.data(), f.data() + f.payload_size()));
    }
    for (unsigned i = kBlock; i < kPackets; ++i) {
      rig.link->inject(sent[i]);
      rig.tick();
    }
    for (int t = 0; t < 1000 && rig.data.out.size() < kPackets; ++t) rig.tick();
    ASSERT_EQ(rig.data.out.size(), kPackets) << "the lost packets are rebuilt";
    for (const delivered& d : rig.data.out) {
      const bytes& original = sent[static_cast<size_t>(d.sequence)];
      bytes expected(original.begin() + 12, original.end());
      expected[1] = static_cast<uint8_t>(expected[1] & ~7u);  // the delivered payload's multiplex bits are cleared
      EXPECT_EQ(d.payload, expected) << (kLost.count(static_cast<unsigned>(d.sequence)) ? "rebuilt " : "")
                                     << "packet " << d.sequence;
    }
  }
}

}  // namespace
