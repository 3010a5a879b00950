// The network source on a fake link: receive path, requests, control
// messages, supervision and statistics.
#include "core/flow/network_source.h"

#include <gtest/gtest.h>

#include <future>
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
// the sender answers them, and the output is every packet, in order, with
// its bytes as sent (the 12-byte header stripped).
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
      if (i > 10 && std::uniform_real_distribution<double>(0, 1)(rng) < 0.05) {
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
  std::cout << "lost " << lost.size() << " of " << kPackets << ", requested " << requests << std::endl;
  ASSERT_GT(lost.size(), 50u);
  EXPECT_GE(requests, lost.size());
  ASSERT_EQ(rig.data.out.size(), kPackets);
  for (uint32_t i = 0; i < kPackets; ++i) {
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

bytes source_update(bool with_info, uint32_t next_seq, std::vector<unsigned char> const& wrapped_key = {},
                    std::vector<unsigned char> const& iv = {}) {
  stream_message m;
  m.flags = with_info ? 1 : 0;
  bytes msg = written(m);
  if (with_info) {
    stream_info_run run;
    run.info.flags = kInfoLive;
    run.info.packet_rate_16 = 1000;
    run.info.payload_size = 1316;
    run.info.key = wrapped_key;
    run.info.iv = iv;
    run.live.flags = 1;
    run.live.next_seq = next_seq;
    bytes blocks(600, 0);
    const int n = run.bufferize(blocks.data(), blocks.size(), false);
    msg.insert(msg.end(), blocks.begin(), blocks.begin() + n);
  }
  return msg;
}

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

TEST(network_source, new_seek_by_byte_offset_sets_the_expected_sequence) {
  source_rig rig;
  rig.init();
  rig.start();
  rig.send_message(source_update(true, 0));
  const unsigned ssrc = rig.source->get_ssrc();
  EXPECT_TRUE(rig.source->seek(pelk::seek_byte_offset, 1316 * 300));
  EXPECT_EQ(rig.source->seek_sequence(), 300);
  EXPECT_EQ(rig.source->get_ssrc(), ssrc + 1);
  EXPECT_EQ(rig.link->get_ssrc(), ssrc + 1);
  // A seek reply naming where the server resumes moves the expected packet.
  seek_reply reply;
  reply.flags = kFileDownloadFollows;
  bytes r = written(reply);
  file_download_info fd;
  fd.resume_seq = 420;
  bytes block = written(fd);
  r.insert(r.end(), block.begin(), block.end());
  rig.reply_to(205, r);
  EXPECT_EQ(rig.source->seek_sequence(), 420);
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

// ---- supervision

TEST(network_source, silent_peer_times_out_once) {
  struct silence_case {
    int latency;
    int64_t silent_ms;
    int fatal;
  };
  // The keepalive time-out is 20 s; it never ends a stream before 10 s or
  // before the latency.
  const silence_case kCases[] = {{500, 19000, 0}, {500, 20500, 1}, {30000, 25000, 0}, {30000, 31000, 1}};
  for (const silence_case& c : kCases) {
    SCOPED_TRACE(c.silent_ms);
    source_rig rig;
    rig.init(1000, c.latency);
    rig.start();
    rig.clock.advance_ms(c.silent_ms);
    rig.source->check_connection_status(boost::system::error_code());
    EXPECT_EQ(rig.status.fatal, c.fatal);
    if (!c.fatal) continue;
    EXPECT_EQ(rig.status.last_error, data_error_timeout);
    rig.source->check_connection_status(boost::system::error_code());
    rig.source->on_recv_failed(sendrecv_handler::SR_RECV_FAILED);
    EXPECT_EQ(rig.status.fatal, 1);
  }
}

TEST(network_source, link_and_certificate_failures) {
  struct failure_case {
    std::function<void(test_network_source&)> event;
    bool skip_check;
    bool handshake_complete;
    int fatal;
    data_error error;
  };
  const failure_case kCases[] = {
      {[](test_network_source& s) { s.on_recv_failed(sendrecv_handler::SR_RECV_FAILED); }, false, false, 1,
       data_error_network},
      {[](test_network_source& s) { s.on_dtls_report_status(true, false); }, false, true, 1, data_error_certificate},
      // an unverified peer is accepted when the check is skipped...
      {[](test_network_source& s) { s.on_dtls_report_status(true, false); }, true, true, 0, data_error_none},
      // ...but never a handshake that failed or expired after the peer spoke DTLS
      {[](test_network_source& s) { s.on_dtls_report_status(true, false); }, true, false, 1, data_error_certificate},
      {[](test_network_source& s) { s.on_dtls_report_status(true, true); }, false, true, 0, data_error_none},
  };
  for (const failure_case& c : kCases) {
    source_rig rig;
    rig.source->set_dtls_certificate_check(!c.skip_check);
    rig.link->dtls_complete = c.handshake_complete;
    rig.init();
    rig.start();
    c.event(*rig.source);
    EXPECT_EQ(rig.status.fatal, c.fatal);
    EXPECT_EQ(rig.source->last_error(), c.error);
  }
}

// The 1 s check: statistics, one bitrate report in the source's life, and a
// keepalive each time.
TEST(network_source, connection_check_reports_bitrate_once_and_sends_keepalives) {
  source_rig rig;
  rig.init(1000, 200);
  rig.start();
  uint32_t i = 0;
  for (int second = 0; second < 3; ++second) {
    for (int ms = 0; ms < 1000; ++ms, ++i) {
      rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 900 + i * 90, rig.ssrc, 100));
      rig.tick();
    }
    rig.source->check_connection_status(boost::system::error_code());
  }
  ASSERT_EQ(rig.status.bitrates.size(), 1u);
  EXPECT_FALSE(rig.status.bitrates[0].second);
  EXPECT_EQ(rig.sent_of(200).size(), 3u);
  network_recv_stats stats;
  rig.source->get_recv_stats(&stats, nullptr, nullptr);
  EXPECT_NEAR(stats.packet_rate, 1000u, 20u);
  EXPECT_GT(stats.bitrate, 1000u * 100 * 8 * 95 / 100);
  EXPECT_LT(stats.bitrate, 1000u * 114 * 8 * 105 / 100);
  EXPECT_EQ(stats.loss, 0u);
  EXPECT_EQ(stats.latency, 200u);
  // The keepalive carries the flow and the statistics.
  keepalive_message k(rig.sent_of(200).back().data() + 12, rig.sent_of(200).back().size() - 12);
  EXPECT_EQ(k.network.packets, stats.packets);
}

// A data handler that asks the source for its statistics from another
// thread when an alert changes, as an owner's monitor would.
struct querying_data : recording_data {
  void on_data_source_alert(std::shared_ptr<data_source> source, alerts_enum alert, bool set) override {
    alerts.push_back({static_cast<unsigned>(alert), set});
    queries.push_back(std::async(std::launch::async, [source] {
      network_recv_stats stats;
      return source->get_recv_stats(&stats, nullptr, nullptr);
    }));
    answered_in_time = answered_in_time && queries.back().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  }
  std::vector<std::pair<unsigned, bool>> alerts;
  std::vector<std::future<bool>> queries;
  bool answered_in_time = true;
};

// Alerts reach the data handler with no lock of the source held, so the
// handler may query the source.
TEST(network_source, alert_handler_may_query_the_source) {
  source_rig rig;
  querying_data data;
  rig.source->set_data_handler(&data);
  rig.init(1000, 0);  // no latency: "no data" at once
  rig.start();
  rig.clock.advance_ms(600);
  rig.source->check_connection_status(boost::system::error_code());
  ASSERT_EQ(data.alerts.size(), 1u);
  EXPECT_EQ(data.alerts[0], (std::pair<unsigned, bool>(1, true)));
  EXPECT_TRUE(data.answered_in_time);
  for (auto& q : data.queries) EXPECT_TRUE(q.get());
}

// With the source's pool empty the check skips the statistics, the bitrate
// report and the keepalive, says so, and goes on checking.
TEST(network_source, connection_check_without_buffers_skips_its_work) {
  source_rig rig;
  rig.init(1000, 200);
  rig.start();
  for (uint32_t i = 0; i < 600; ++i) {
    rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 900 + i * 90, rig.ssrc, 100));
    rig.tick();
  }
  std::vector<buffer_ptr> held = rig.source->hold_pool();
  {
    log_capture logs(4);
    rig.source->check_connection_status(boost::system::error_code());
    EXPECT_TRUE(logs.contains("network_source::check_connection_status - no keepalive buffers; id=rig"));
  }
  EXPECT_TRUE(rig.status.bitrates.empty());
  network_recv_stats stats;
  rig.source->get_recv_stats(&stats, nullptr, nullptr);
  EXPECT_EQ(stats.packet_rate, 0u);
  held.clear();
  rig.clock.advance_ms(1000);
  rig.source->check_connection_status(boost::system::error_code());
  EXPECT_EQ(rig.status.bitrates.size(), 1u);
  EXPECT_EQ(rig.sent_of(200).size(), 1u);
}

TEST(network_source, statistics_measure_injected_loss) {
  source_rig rig;
  rig.init(1000, 50, true);
  rig.start();
  // Never retransmitted: 1 packet in 20 is lost and given up.
  uint32_t i = 0;
  for (int second = 0; second < 2; ++second) {
    for (int ms = 0; ms < 1000; ++ms, ++i) {
      if (i % 20 != 7) rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 900 + i * 90, rig.ssrc));
      rig.tick();
    }
    rig.source->check_connection_status(boost::system::error_code());
  }
  network_recv_stats stats;
  rig.source->get_recv_stats(&stats, nullptr, nullptr);
  // 5 % lost: 5000 thousandths of a percent, within the window's edges.
  EXPECT_NEAR(stats.loss, 5000u, 300u);
  EXPECT_TRUE(rig.status.bitrates.at(0).second);  // gaps seen
  EXPECT_TRUE(rig.source->reset_recv_stats());
  rig.source->get_recv_stats(&stats, nullptr, nullptr);
  EXPECT_EQ(stats.packets, 0u);
  EXPECT_EQ(stats.loss, 0u);
}

TEST(network_source, jitter_drives_the_retransmission_interval) {
  source_rig rig;
  rig.init(1000, 1000);
  rig.start();
  std::mt19937 rng(7);
  // Packets delayed by 0..30 ms at random.
  for (uint32_t i = 0; i < 4000; ++i) {
    rig.clock.advance_ms(1);
    const uint32_t extra = std::uniform_int_distribution<uint32_t>(0, 30)(rng);
    rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 100000 + i * 90 - extra * 90, rig.ssrc));
    rig.source->check_qos_buffers(boost::system::error_code());
  }
  EXPECT_GT(rig.source->jitter_ms(), 20);
  EXPECT_LE(rig.source->jitter_ms(), 31);
}

// ---- MMT flavour

bytes mmt_signalling(std::vector<uint8_t> const& message, uint16_t packet_id) {
  bytes p(14 + 2, 0);
  p[0] = 0x40;
  p[1] = 0x02;  // type 2: signalling
  p[2] = static_cast<uint8_t>(packet_id >> 8);
  p[3] = static_cast<uint8_t>(packet_id);
  p.insert(p.end(), message.begin(), message.end());
  return p;
}

bytes pa_message_with_times(std::vector<std::pair<uint32_t, uint64_t>> const& times) {
  std::vector<MPU_timestamp> entries;
  for (auto const& t : times) entries.push_back({t.first, t.second});
  MPU_timestamp_descriptor d(entries);
  bytes desc(static_cast<size_t>(d.get_size()), 0);
  unsigned char* out = desc.data();
  int room = static_cast<int>(desc.size());
  EXPECT_TRUE(d.serialize(&out, room));
  // One asset: identifier mapping type 0 (scheme, empty id), type, flags,
  // no locations, the descriptor.
  bytes asset = {0, 0, 0, 0, 0, 0, 'm', 'p', '4', 'v', 0, 0};
  asset.push_back(static_cast<uint8_t>(desc.size() >> 8));
  asset.push_back(static_cast<uint8_t>(desc.size()));
  asset.insert(asset.end(), desc.begin(), desc.end());
  bytes table = {0x20, 0, 0, 0, 0xFC | 0, 0, 0, 0, 1};
  table.insert(table.end(), asset.begin(), asset.end());
  table[2] = static_cast<uint8_t>((table.size() - 4) >> 8);
  table[3] = static_cast<uint8_t>(table.size() - 4);
  bytes pa = {0, 0, 0, 0, 0, 0, 0, 1, 0x20, 0};
  pa.push_back(static_cast<uint8_t>(table.size() >> 8));
  pa.push_back(static_cast<uint8_t>(table.size()));
  pa.insert(pa.end(), table.begin(), table.end());
  const uint32_t length = static_cast<uint32_t>(pa.size());
  pa[3] = static_cast<uint8_t>(length >> 24);
  pa[4] = static_cast<uint8_t>(length >> 16);
  pa[5] = static_cast<uint8_t>(length >> 8);
  pa[6] = static_cast<uint8_t>(length);
  return pa;
}

TEST(network_source, mmt_package_access_keeps_the_last_twenty_mpu_times) {
  source_rig rig(true);
  rig.init();
  rig.start();
  std::vector<std::pair<uint32_t, uint64_t>> times;
  for (uint32_t s = 1; s <= 15; ++s) times.push_back({s, 1000ull + s});
  rig.link->inject(mmt_signalling(pa_message_with_times(times), rig.ssrc));
  times.clear();
  for (uint32_t s = 16; s <= 25; ++s) times.push_back({s, 1000ull + s});
  rig.link->inject(mmt_signalling(pa_message_with_times(times), rig.ssrc));
  EXPECT_EQ(rig.source->get_mpu_presentation_time(25), 1025u);
  EXPECT_EQ(rig.source->get_mpu_presentation_time(6), 1006u);
  EXPECT_EQ(rig.source->get_mpu_presentation_time(5), 0u);  // the oldest went
  EXPECT_EQ(rig.source->get_mpu_presentation_time(99), 0u);
}

TEST(network_source, mmt_al_fec_and_measurement_messages) {
  source_rig rig(true);
  rig.init();
  rig.start();
  log_capture logs(1);
  // AL-FEC: logged, nothing else.
  bytes al_fec = {0x02, 0x03, 0, 0, 1, 0};
  rig.link->inject(mmt_signalling(al_fec, rig.ssrc));
  EXPECT_TRUE(logs.contains("MMT AL_FEC message"));
  // Measurement configuration mode 3: one reception-quality report now.
  bytes mc = {0x02, 0x05, 1, 0, 1, 0xFF};
  rig.link->inject(mmt_signalling(mc, rig.ssrc));
  ASSERT_EQ(rig.link->sent.size(), 1u);
  bytes const& rqf = rig.link->sent[0];
  EXPECT_EQ(rqf[0] & 0xC0, 0x40);
  EXPECT_EQ(rqf[16], 0x02);  // message 0x0208 after the 14-byte header and 2-byte signalling header
  EXPECT_EQ(rqf[17], 0x08);
  // The same version again is ignored.
  rig.link->inject(mmt_signalling(mc, rig.ssrc));
  EXPECT_EQ(rig.link->sent.size(), 1u);
}

// Measurement modes: 0 starts measuring (no keepalive report meanwhile), 3
// reports now (with the ARQ statistics while measuring), 1 too far ahead is
// ignored.
TEST(network_source, mmt_measurement_modes) {
  source_rig rig(true);
  rig.init();
  rig.start();
  auto mc = [](uint8_t version, uint8_t mode, std::vector<uint8_t> values) {
    bytes m = {0x02, 0x05, version, 0, static_cast<uint8_t>(1 + values.size()), static_cast<uint8_t>(0xFC | mode)};
    m.insert(m.end(), values.begin(), values.end());
    return m;
  };
  rig.link->inject(mmt_signalling(mc(1, 0, {0, 0, 0, 0, 0, 0, 0, 0}), rig.ssrc));
  EXPECT_FALSE(rig.source->send_keepalive());  // measuring
  EXPECT_TRUE(rig.link->sent.empty());
  rig.link->inject(mmt_signalling(mc(2, 3, {}), rig.ssrc));
  ASSERT_EQ(rig.link->sent.size(), 2u);
  EXPECT_EQ(rig.link->sent[0][17], 0x08);  // RQF
  EXPECT_EQ(rig.link->sent[1][17], 0x0A);  // ARQF
  EXPECT_EQ(rig.link->sent[1][21], 18);    // eighteen statistics (after the u16 length)
  EXPECT_TRUE(rig.source->send_keepalive());
  EXPECT_EQ(rig.link->sent.size(), 3u);
  log_capture logs(3);
  rig.link->inject(mmt_signalling(mc(3, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), rig.ssrc));
  EXPECT_TRUE(logs.contains("period is too long"));
}

TEST(network_source, mmt_data_reaches_the_handler_with_its_marker_byte) {
  source_rig rig(true);
  rig.init(1000, 100);
  rig.start();
  sim_packet_format f;
  f.kind = sim_kind::mmtp;
  for (uint32_t i = 0; i < 10; ++i) {
    buffer_ptr p = make_sim_packet(f, i, i, 65536u * 10 + i * 66, false);
    p.data()[2] = static_cast<unsigned char>(rig.ssrc >> 8);
    p.data()[3] = static_cast<unsigned char>(rig.ssrc);
    if (i == 0) p.data()[0] |= 0x02;  // random access point
    rig.link->inject(bytes(p.data(), p.data() + p.payload_size()));
    rig.tick();
  }
  for (int i = 0; i < 300; ++i) rig.tick();
  ASSERT_EQ(rig.data.out.size(), 10u);
  EXPECT_EQ(rig.data.out[0].payload[0], 0xA4);
  EXPECT_TRUE(rig.data.out[0].random_access);
  EXPECT_EQ(rig.data.out[1].payload[0], 0);
  EXPECT_EQ(get_le32(rig.data.out[3].payload, 1), 3u);  // the index after the marker byte
}

TEST(network_source, mmt_timestamp_wrap_keeps_the_90khz_time_rising) {
  mmt_network_source_helpers h;
  sim_packet_format f;
  f.kind = sim_kind::mmtp;
  buffer_ptr a = make_sim_packet(f, 0, 0, 0xFFFFF000u, false);
  buffer_ptr b = make_sim_packet(f, 1, 1, 0x00000100u, false);
  h.get_timestamp(a, true);
  const int64_t before = h.last_timestamp_90khz();
  h.get_timestamp(b, true);
  EXPECT_EQ(h.wrap_count(), 1u);
  EXPECT_GT(h.last_timestamp_90khz(), before);
  EXPECT_EQ(h.last_timestamp_90khz(), mmt_network_source_helpers::to_90khz(1, 0x100));
}

// ---- demultiplexed source

struct fake_parent : data_source {
  fake_parent() : data_source(nullptr, "parent", 4) {}
  int get_type() override { return 24; }
  unsigned max_latency() override { return 321; }
};

TEST(demultiplexed_source, window_statistics_and_forwarding) {
  sim_clock clock;
  auto parent = std::make_shared<fake_parent>();
  data_source_info info;
  info.peer_build = 77;
  auto d = std::make_shared<demultiplexed_source>(info, "parent_x", -1, std::nullopt, parent);
  d->set_clock(&clock);
  EXPECT_EQ(d->get_type(), 13);
  EXPECT_EQ(d->get_info()->peer_build, 77);
  EXPECT_EQ(d->max_latency(), 321u);
  EXPECT_EQ(d->max_outputs(), 4);
  buffer_ptr payload(new buffer_impl(1000));
  payload.set_payload_size(1000);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(d->on_demultiplexed_data(buffer_ptr(), payload, i, 0, false, {}, {}));
  network_recv_stats stats;
  clock.advance_ms(500);
  ASSERT_TRUE(d->get_recv_stats(&stats, nullptr, nullptr));
  EXPECT_EQ(stats.packets, 0u);  // the window is not closed at 500 ms
  clock.advance_ms(1);
  ASSERT_TRUE(d->get_recv_stats(&stats, nullptr, nullptr));
  EXPECT_EQ(stats.packet_rate, 20u);
  EXPECT_EQ(stats.bitrate, 159681u);
  EXPECT_EQ(stats.packets, 10u);
  EXPECT_TRUE(d->stop());
  EXPECT_FALSE(d->get_recv_stats(&stats, nullptr, nullptr));
  EXPECT_EQ(d->max_latency(), 0u);
  EXPECT_EQ(d->get_remote_endpoint().second, 0);
}

// A demultiplexed stream's data handler may ask its source for statistics
// (here from another thread, as an owner's monitor would) while a packet
// is being delivered.
TEST(demultiplexed_source, data_handler_may_query_the_source) {
  struct querying : recording_data {
    bool on_data_source_new_data(buffer_ptr const& h, buffer_ptr const& payload, int sequence, unsigned ts,
                                 bool rap, std::optional<long long> due, std::optional<long long> latest) override {
      queries.push_back(std::async(std::launch::async, [this] {
        network_recv_stats stats;
        return source->get_recv_stats(&stats, nullptr, nullptr);
      }));
      answered_in_time =
          answered_in_time && queries.back().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      return recording_data::on_data_source_new_data(h, payload, sequence, ts, rap, due, latest);
    }
    std::shared_ptr<data_source> source;
    std::vector<std::future<bool>> queries;
    bool answered_in_time = true;
  };
  auto parent = std::make_shared<fake_parent>();
  auto d = std::make_shared<demultiplexed_source>(data_source_info(), "parent_x", -1, std::nullopt, parent);
  querying data;
  data.source = d;
  d->set_data_handler(&data);
  buffer_ptr payload(new buffer_impl(100));
  payload.set_payload_size(100);
  EXPECT_TRUE(d->on_demultiplexed_data(buffer_ptr(), payload, 1, 0, false, {}, {}));
  EXPECT_TRUE(data.answered_in_time);
  for (auto& q : data.queries) EXPECT_TRUE(q.get());
  EXPECT_EQ(data.out.size(), 1u);
}

// ---- threads

// Stop from another thread while the chain tick (1 ms) and the connection
// check run on the worker: no handler may run on a destroyed source, and
// the source goes once the last wait has let go of it.
TEST(network_source, stop_racing_the_tick) {
  for (int round = 0; round < 20; ++round) {
    boost::asio::io_context io;
    recording_data data;
    recording_status status;
    auto link = std::make_shared<fake_link>(io, false);
    link->record = false;
    auto source = std::make_shared<test_network_source>(&status, &data, "race", io, 0, false, true);
    source->set_v2(true);
    source->init_network(0x77, link);
    QoSSettings settings;
    settings.max_latency = 50;
    settings.recovery_delay = 50;
    auto pool = std::make_shared<chunked_buffer_pool>(1500, 64, true);
    source->init_qos(settings, 1000, false, -1, 0, false, 0, pool, false);
    source->start(std::nullopt);
    source->set_connected();
    std::thread worker([&io] { io.run(); });
    for (uint32_t i = 0; i < 30; ++i) {
      link->inject(native_packet(i, static_cast<uint16_t>(i), 9000 + i * 90, 0x77));
      std::this_thread::sleep_for(std::chrono::microseconds(300 + 97 * (round % 7)));
    }
    std::weak_ptr<test_network_source> weak = source;
    source->stop();
    source.reset();
    link.reset();
    worker.join();
    EXPECT_TRUE(weak.expired()) << round;
  }
}

}  // namespace
