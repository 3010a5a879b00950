// The push acceptor: screening, owner answers, rejection and redirect
// replies, FEC negotiation, the extended reply, P2P offers, ssrc choice, key
// agreement and the source it makes.
#include "core/flow/push_acceptor_2.h"

#include <gtest/gtest.h>

#include "core/common/openssl_dh_key_pair.h"
#include "core/common/version.h"
#include "core/network/pull_messages.h"
#include "tests/core/flow/push_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using namespace pelk_test;

// Every push in these tests comes from this loopback endpoint, so the logged "from=" and the
// source's remote address are both 127.0.0.1.
const boost::asio::ip::udp::endpoint kFeeder(boost::asio::ip::make_address("127.0.0.1"), 40000);

struct acceptor_rig {
  // The owner is declared before the acceptor, so it is built first and is alive when the acceptor
  // takes its address as both of its handlers.
  acceptor_rig() : acceptor(&owner, &owner, true) {}
  // Runs one datagram; the reply written (empty when not handled).
  bytes push(bytes const& datagram, bool* handled = nullptr) {
    // A fresh, empty 1500-byte reply buffer for each datagram, so a payload size of zero
    // afterwards shows that the acceptor wrote nothing.
    reply = to_buffer(bytes(), 1500);
    bool short_lived = false;
    // The return value says whether the acceptor took the datagram as a push; the short_lived flag
    // it sets is not checked by these tests.
    const bool h = acceptor.on_udp_message(to_buffer(datagram), reply, nullptr, kFeeder, 0, short_lived, {});
    if (handled) *handled = h;
    // An unhandled datagram gives empty bytes, so a test never parses a leftover buffer as a
    // reply.
    return h ? from_buffer(reply) : bytes();
  }
  // The reply's body after the packet header's room.
  push_reply parsed(bytes const& r) const { return push_reply(r.data() + 12, r.size() - 12); }

  recording_owner owner;
  push_acceptor_2 acceptor;
  buffer_ptr reply;
};

// One row per datagram type, flag or owner answer: the result code the reply carries, whether a
// source is made, and the log line expected.
TEST(push_acceptor, screening_and_owner_answers) {
  struct row {
    const char* name;
    int type;
    uint8_t flags;
    data_error answer;
    bool p2p_only;
    bool handled;
    uint32_t result;
    const char* log;
  };
  // Types 201 and 225 and the 0x02 flag are not taken as pushes. The timeout and not-supported
  // answers both fall back to PROTOCOL_ERROR. A p2p_only owner refuses the bonded types 217 and
  // 218.
  const row kRows[] = {
      {"not a push (201)", 201, 0, data_error_none, false, false, 0, nullptr},
      {"not a push (225)", 225, 0, data_error_none, false, false, 0, nullptr},
      {"ignore bit", 202, 0x02, data_error_none, false, false, 0, nullptr},
      {"accepted", 202, 0, data_error_none, false, true, PROTOCOL_OK, nullptr},
      {"push 223 accepted", 223, 0, data_error_none, false, true, PROTOCOL_OK, nullptr},
      {"full", 202, 0, data_error_full, false, true, PROTOCOL_SERVER_FULL_ERROR, "source rejected; server full."},
      {"limit", 202, 0, data_error_limit, false, true, PROTOCOL_SERVER_FULL_ERROR, "source rejected; limit."},
      {"rejected", 202, 0, data_error_rejected, false, true, PROTOCOL_ALREADY_CONNECTED,
       "source rejected; already connected."},
      {"auth", 202, 0, data_error_authentication, false, true, PROTOCOL_AUTHENTICATION_ERROR,
       "source rejected; auth error."},
      {"not supported", 202, 0, data_error_not_supported, false, true, PROTOCOL_ERROR, "source rejected; unknown."},
      {"other", 202, 0, data_error_timeout, false, true, PROTOCOL_ERROR, "source rejected; unknown."},
      {"bonded push accepted", 217, 0, data_error_none, false, true, PROTOCOL_OK, nullptr},
      {"bonded link accepted", 218, 0, data_error_none, false, true, PROTOCOL_OK, nullptr},
      {"bonded while p2p only", 217, 0, data_error_none, true, true, PROTOCOL_ERROR, "source rejected; unknown."},
      {"bonded link while p2p only", 218, 0, data_error_none, true, true, PROTOCOL_ERROR,
       "source rejected; unknown."},
  };
  for (auto const& r : kRows) {
    SCOPED_TRACE(r.name);
    // A new rig for each row, so sources and replies from one row never reach the next.
    acceptor_rig rig;
    rig.owner.answer = r.answer;
    rig.owner.answer_config.p2p_only = r.p2p_only;
    rig.owner.answer_config.node_id = node_guid(std::string("acceptor"));
    push_message m = feeder_push(r.type);
    m.flags = r.flags;
    // The log capture must exist before the push so that it records the rejection lines.
    log_capture logs;
    // Starts as true, so a row expecting false proves that push() actually wrote it.
    bool handled = true;
    bytes reply = rig.push(push_datagram(m), &handled);
    EXPECT_EQ(handled, r.handled);
    if (!r.handled) {
      EXPECT_EQ(rig.reply.payload_size(), 0u) << "reply touched";
      EXPECT_TRUE(rig.owner.sources.empty());
      continue;
    }
    push_reply parsed = rig.parsed(reply);
    EXPECT_EQ(parsed.header.type, static_cast<uint32_t>(V2_PUSH));
    EXPECT_EQ(parsed.header.result, r.result);
    EXPECT_EQ(parsed.node.to_string(), "acceptor");
    // The owner sees the stream name, brand and bitrate from feeder_push() even when it then
    // rejects the push.
    EXPECT_EQ(rig.owner.last_stream, "pushed");
    EXPECT_EQ(rig.owner.last_brand, "feeder");
    EXPECT_EQ(rig.owner.last_bitrate, 5000000u);
    if (r.result == PROTOCOL_OK) {
      ASSERT_EQ(rig.owner.sources.size(), 1u);
      EXPECT_NE(parsed.ssrc, 0u);
      EXPECT_EQ(rig.owner.sources[0]->status(), data_status_connected);
      // Type 218 makes a source of type 15 and every other accepted type makes type 23; only 217
      // is marked bonded.
      EXPECT_EQ(rig.owner.sources[0]->get_type(), r.type == 218 ? 15 : 23);
      EXPECT_EQ(rig.owner.sources[0]->bonded(), r.type == 217);
      if (r.type == 217 || r.type == 218) {
        EXPECT_LE(parsed.ssrc, 0xFFFFu) << "bonded kinds get a 16-bit ssrc";
      }
    } else {
      EXPECT_TRUE(rig.owner.sources.empty());
      EXPECT_EQ(parsed.ssrc, 0u);
      // A rejection's size is exactly the header room plus its declared length, with no trailing
      // block.
      EXPECT_EQ(reply.size(), 12u + parsed.header.length) << "rejections carry no extended part";
    }
    if (r.log) {
      EXPECT_TRUE(logs.contains(r.log)) << r.log;
      // Each rejection also logs who pushed, with the feeder's brand, version and type.
      EXPECT_TRUE(logs.contains("pushed from=127.0.0.1 brand=feeder ver=1.9.0.20000 type=2566"));
    }
  }
}

// A server-full reply, byte for byte from the layout of the push reply.
TEST(push_acceptor, golden_rejection_reply) {
  acceptor_rig rig;
  rig.owner.answer = data_error_full;
  // The 6-byte node name, zero-padded to 128 bytes, is what the reply's node field must carry.
  rig.owner.answer_config.node_id = node_guid(std::string("node-A"));
  bytes reply = rig.push(push_datagram(feeder_push()));
  bytes expected(12, 0);  // room for the packet header
  expected.reserve(12 + 16 + 2 + 128 + 7);  // header, head, build, node id, tail
  // Four little-endian words: the marker 0xBF4A111E, the length 153 (16 + 2 + 128 + 7, so the head
  // counts itself), type 202 and result 3.
  const uint8_t head[] = {0x1E, 0x11, 0x4A, 0xBF, 153, 0, 0, 0, 202, 0, 0, 0, 3, 0, 0, 0};
  expected.insert(expected.end(), std::begin(head), std::end(head));
  const int build = GetBuild();
  // The build goes out as two bytes, low byte first; the high byte is cut to 8 bits by the cast.
  expected.push_back(static_cast<uint8_t>(build & 0xFF));
  expected.push_back(static_cast<uint8_t>(build >> 8));
  bytes node(128, 0);
  std::memcpy(node.data(), "node-A", 6);
  expected.insert(expected.end(), node.begin(), node.end());
  // Four zero bytes, then the P2P byte and a two-byte key length, all zero because nothing is
  // offered.
  const uint8_t tail[] = {0, 0, 0, 0, /*p2p*/ 0, /*key length*/ 0, 0};
  expected.insert(expected.end(), std::begin(tail), std::end(tail));
  ASSERT_EQ(reply.size(), expected.size());
  // The first 12 bytes are left out of the comparison, since this layout covers only what follows
  // the packet header room.
  EXPECT_TRUE(std::equal(expected.begin() + 12, expected.end(), reply.begin() + 12));
}

TEST(push_acceptor, redirect_reply_carries_the_target) {
  acceptor_rig rig;
  rig.owner.answer = data_error_redirected;
  rig.owner.answer_config.redirect = "other.example:5000";
  bytes reply = rig.push(push_datagram(feeder_push()));
  push_reply parsed = rig.parsed(reply);
  EXPECT_EQ(parsed.header.result, static_cast<uint32_t>(PROTOCOL_REDIRECT_ERROR));
  // The redirect block starts right after the length the reply declares.
  const size_t block_at = 12 + parsed.header.length;
  ASSERT_LT(block_at, reply.size());
  redirect_info target(reply.data() + block_at, reply.size() - block_at);
  EXPECT_EQ(target.host, "other.example:5000");
  // The block's first byte is its own length, and the reply ends exactly where the block does.
  EXPECT_EQ(reply.size(), block_at + reply[block_at]) << "payload covers reply and block";
  EXPECT_TRUE(rig.owner.sources.empty());
}

TEST(push_acceptor, fec_negotiation) {
  struct row {
    const char* name;
    int max_latency;
    bool opt_in;  // the request's fourth flag
    int block;
    std::optional<fec_info> limits;
    version_info version;
    bool enabled;
    int granted_block;
    char type;
    int overhead;
  };
  version_info modern;
  modern.major_version = 1;
  modern.minor_version = 8;
  // The two builds on either side of the flavour switch: 14599 and below get 'U', 14600 keeps 'T'.
  version_info old_last{1, 7, 1, 14599};
  version_info new_first{1, 7, 1, 14600};
  fec_info cap;
  cap.enabled = true;
  cap.fec_content_aware = true;
  cap.fec_overhead = 10;
  cap.fec_block_ms = 40;
  cap.fec_type = 'T';
  fec_info refusing = cap;
  refusing.enabled = false;
  fec_info older = cap;
  older.fec_type = 'U';
  const row kRows[] = {
      {"long latency without opt-in", 2000, false, 100, std::nullopt, modern, false, 100, 'T', 25},
      {"long latency with opt-in", 2000, true, 100, std::nullopt, modern, true, 100, 'T', 25},
      {"1500 ms stays", 1500, false, 100, std::nullopt, modern, true, 100, 'T', 25},
      {"block bounded by half the latency", 120, false, 100, std::nullopt, modern, true, 60, 'T', 25},
      {"block and overhead bounded by the limits", 120, false, 100, cap, modern, true, 40, 'T', 10},
      {"limits refuse FEC", 1000, false, 100, refusing, modern, false, 40, 'T', 10},
      {"limits ask for the older flavour", 1000, false, 100, older, modern, true, 40, 'U', 10},
      {"pusher 1.7.1.14599 gets U", 1000, false, 100, std::nullopt, old_last, true, 100, 'U', 25},
      {"pusher 1.7.1.14600 keeps T", 1000, false, 100, std::nullopt, new_first, true, 100, 'T', 25},
  };
  for (auto const& r : kRows) {
    SCOPED_TRACE(r.name);
    acceptor_rig rig;
    // The limits must be set before the push, because the reply is worked out while the datagram
    // is handled.
    if (r.limits) rig.acceptor.fec_cap(*r.limits);
    rig.owner.answer_config.max_latency = r.max_latency;
    push_message m = feeder_push();
    m.version = r.version;
    // FEC counts as asked for only with both the QoS request and the FEC block enabled;
    // enabled_copy is the opt-in.
    m.qos.fec_requested = 1;
    m.fec.enabled = true;
    m.fec.enabled_copy = r.opt_in;
    m.fec.fec_overhead = 25;
    m.fec.fec_block_ms = r.block;
    m.fec.fec_type = 'T';
    push_reply parsed = rig.parsed(rig.push(push_datagram(m)));
    EXPECT_EQ(parsed.header.result, static_cast<uint32_t>(PROTOCOL_OK));
    EXPECT_EQ(parsed.fec.enabled, r.enabled);
    EXPECT_EQ(parsed.fec.fec_block_ms, r.granted_block);
    EXPECT_EQ(parsed.fec.fec_type, r.type);
    EXPECT_EQ(parsed.fec.fec_overhead, r.overhead);
    EXPECT_EQ(parsed.qos.max_latency, r.max_latency);
    // Every row gets a retransmission base of 10, whatever its latency.
    EXPECT_EQ(parsed.qos.retransmission_base, 10);
  }
}

TEST(push_acceptor, no_fec_request_keeps_the_default_block) {
  acceptor_rig rig;
  rig.owner.answer_config.max_latency = 1000;
  push_message m = feeder_push();
  m.fec.enabled = true;
  // fec.enabled with no QoS request is not granted, and the block keeps the default of 30 ms.
  push_reply parsed = rig.parsed(rig.push(push_datagram(m)));
  EXPECT_FALSE(parsed.fec.enabled);
  EXPECT_EQ(parsed.fec.fec_block_ms, 30);
  EXPECT_EQ(parsed.fec.fec_type, 'T');
}

TEST(push_acceptor, extended_reply_from_build_9933) {
  for (uint16_t build : {uint16_t{9932}, uint16_t{9933}}) {
    SCOPED_TRACE(build);
    acceptor_rig rig;
    bytes reply = rig.push(push_datagram(feeder_push(V2_PUSH, build)));
    push_reply parsed = rig.parsed(reply);
    // The short reply body: the 16-byte head, the 2-byte build, the 128-byte node id, then 4 + 1 +
    // 2 bytes, 153 in all.
    const size_t short_form = 16 + 2 + 128 + 4 + 1 + 2;
    if (build == 9932) {
      EXPECT_EQ(parsed.header.length, short_form);
    } else {
      EXPECT_GT(parsed.header.length, short_form);
      // From build 9933 the reply grows past the short form and names the acceptor's brand.
      EXPECT_EQ(parsed.brand, "pelk");
    }
  }
}

TEST(push_acceptor, p2p_offer_and_ssrc_choice) {
  {
    acceptor_rig rig;
    rig.owner.answer_config.offer_p2p = true;
    bytes reply = rig.push(push_datagram(feeder_push()));
    push_reply parsed = rig.parsed(reply);
    EXPECT_EQ(parsed.p2p, 1);
    // The P2P target follows the declared reply length, and its ssrc matches the reply's.
    const size_t at = 12 + parsed.header.length;
    ASSERT_LT(at, reply.size());
    p2p_target target(reply.data() + at, reply.size() - at);
    EXPECT_EQ(target.address, "127.0.0.1");
    EXPECT_EQ(target.port, 55555);
    EXPECT_EQ(target.ssrc, parsed.ssrc);
    EXPECT_FALSE(target.has_extra) << "short form";
    ASSERT_EQ(rig.owner.sources.size(), 1u);
    // An offered P2P path makes a source of type 6 instead of 23.
    EXPECT_EQ(rig.owner.sources[0]->get_type(), 6);
  }
  {
    acceptor_rig rig;
    push_message m = feeder_push();
    m.flags2 = 0x02;  // multiplexed: a 16-bit ssrc
    m.multiplex_count = 2;
    push_reply parsed = rig.parsed(rig.push(push_datagram(m)));
    EXPECT_LE(parsed.ssrc, 0xFFFFu);
    ASSERT_EQ(rig.owner.sources.size(), 1u);
    EXPECT_TRUE(rig.owner.sources[0]->new_headers());
  }
  {
    acceptor_rig rig;
    push_message m = feeder_push();
    m.flags2 = 0x04;  // came over a P2P path: its own ssrc is echoed
    // The second argument is the ssrc of the datagram's packet header, and it is echoed in place
    // of a chosen one.
    push_reply parsed = rig.parsed(rig.push(push_datagram(m, 0x89ABCDEF)));
    EXPECT_EQ(parsed.ssrc, 0x89ABCDEFu);
    ASSERT_EQ(rig.owner.sources.size(), 1u);
    EXPECT_TRUE(rig.owner.sources[0]->p2p_connected());
    EXPECT_EQ(rig.owner.sources[0]->get_ssrc(), 0x89ABCDEFu);
  }
}

TEST(push_acceptor, the_source_gets_what_the_push_said) {
  acceptor_rig rig;
  rig.owner.answer_config.max_latency = 3000;
  rig.owner.answer_config.max_outputs = 4;
  rtmp_out_info rtmp;
  rtmp.stream_name = "out";
  push_message m = feeder_push(223);
  // Flag 0x08 turns on stop-on-drop, and flags2 0x01 announces the RTMP block that push_datagram
  // appends from its third argument.
  m.flags = 0x08;  // stop on drop
  m.flags2 = 0x01;  // an RTMP block follows
  rig.push(push_datagram(m, 0, rtmp));
  ASSERT_EQ(rig.owner.sources.size(), 1u);
  auto const& s = rig.owner.sources[0];
  ASSERT_TRUE(rig.owner.last_rtmp.has_value());
  EXPECT_EQ(rig.owner.last_rtmp->stream_name, "out");
  ASSERT_TRUE(s->get_rtmp_out().has_value());
  EXPECT_TRUE(s->stop_on_drop_enabled());
  EXPECT_TRUE(s->v2_protocol());
  EXPECT_EQ(s->remote_brand(), "feeder");
  EXPECT_EQ(s->get_type(), 23);
  // A pushed source's keepalive timeout is 10000, and its max latency comes from the owner's
  // answer (3000), not from the push.
  EXPECT_EQ(s->keepalive_timeout(), 10000);
  EXPECT_EQ(s->max_latency(), 3000u);
  EXPECT_EQ(s->get_client_id(), "feeder-node");
  ASSERT_TRUE(s->get_info().has_value());
  EXPECT_EQ(s->get_info()->stream_ex.value, 2u) << "every id but 202";
  EXPECT_TRUE(s->get_info()->stream.key.empty());
  EXPECT_EQ(s->get_info()->peer_word_high, 0x0Au);
  EXPECT_EQ(s->get_info()->peer_word_low, 0x06u);
  EXPECT_EQ(s->get_info()->remote_addr, "127.0.0.1");
  EXPECT_EQ(s->get_remote_addr(), "127.0.0.1");
}

TEST(push_acceptor, key_agreement) {
  // The feeder's key pair: the reply's public key gives it the same secret.
  openssl_dh_key_pair feeder(DH_Keys_interface::DH_256);
  acceptor_rig rig;
  push_message m = feeder_push();
  m.public_key = feeder.get_public_key();
  push_reply parsed = rig.parsed(rig.push(push_datagram(m)));
  ASSERT_EQ(parsed.header.result, static_cast<uint32_t>(PROTOCOL_OK));
  ASSERT_FALSE(parsed.public_key.empty());
  // The feeder derives its secret from the public key in the reply; both stream and session keys
  // must equal it.
  ASSERT_TRUE(feeder.calculate_shared_key(parsed.public_key.data(), static_cast<int>(parsed.public_key.size())));
  ASSERT_EQ(rig.owner.sources.size(), 1u);
  EXPECT_EQ(rig.owner.sources[0]->stream_key(), feeder.get_shared_key());
  EXPECT_EQ(rig.owner.sources[0]->session_key(), feeder.get_shared_key());

  // A key that cannot be agreed on refuses the push: never accepted in clear.
  for (bytes bad : {bytes{1}, bytes(32, 0xFF), bytes(300, 7)}) {
    acceptor_rig refused;
    push_message b = feeder_push();
    b.public_key = bad;
    log_capture logs;
    push_reply r = refused.parsed(refused.push(push_datagram(b)));
    EXPECT_EQ(r.header.result, static_cast<uint32_t>(PROTOCOL_ERROR));
    EXPECT_TRUE(r.public_key.empty());
    EXPECT_TRUE(refused.owner.sources.empty());
    EXPECT_TRUE(logs.contains("key agreement failed"));
  }

  // No key offered: no exchange, the session goes on without a secret.
  acceptor_rig plain;
  push_reply r = plain.parsed(plain.push(push_datagram(feeder_push())));
  EXPECT_EQ(r.header.result, static_cast<uint32_t>(PROTOCOL_OK));
  EXPECT_TRUE(r.public_key.empty());
}

TEST(push_acceptor, malformed_pushes_create_no_source) {
  // No stream description, and an RTMP block announced but missing.
  {
    acceptor_rig rig;
    // The fourth argument false leaves out the stream description; asked staying 0 shows the owner
    // was never consulted.
    push_reply r = rig.parsed(rig.push(push_datagram(feeder_push(), 0, std::nullopt, false)));
    EXPECT_EQ(r.header.result, static_cast<uint32_t>(PROTOCOL_ERROR));
    EXPECT_EQ(rig.owner.asked, 0);
    EXPECT_TRUE(rig.owner.sources.empty());
  }
  {
    acceptor_rig rig;
    push_message m = feeder_push();
    m.flags2 = 0x01;
    push_reply r = rig.parsed(rig.push(push_datagram(m)));
    EXPECT_EQ(r.header.result, static_cast<uint32_t>(PROTOCOL_ERROR));
    EXPECT_TRUE(rig.owner.sources.empty());
  }
  // A declared length beyond the datagram: every cut of a push is refused
  // or read within its bytes (the sanitizers watch), never half-accepted.
  bytes full = push_datagram(feeder_push());
  // Cuts every 7 bytes from just past the 12-byte header room; a cut datagram may go unhandled,
  // but if it is handled its reply must not be PROTOCOL_OK.
  for (size_t cut = 12; cut < full.size(); cut += 7) {
    acceptor_rig rig;
    bytes part(full.begin(), full.begin() + static_cast<long>(cut));
    bool handled = false;
    bytes reply = rig.push(part, &handled);
    if (handled) {
      EXPECT_NE(rig.parsed(reply).header.result, static_cast<uint32_t>(PROTOCOL_OK)) << "cut " << cut;
    }
    // No cut of any length may leave a source behind.
    EXPECT_TRUE(rig.owner.sources.empty()) << "cut " << cut;
  }
}

TEST(push_acceptor, owner_refusing_the_source_gets_result_4) {
  acceptor_rig rig;
  // The owner gets the source but does not keep it: the reply carries PROTOCOL_NOT_SUPPORTED_ERROR
  // and ssrc 0, and the source is stopped and offline.
  rig.owner.keep = false;
  rig.owner.answer_config.node_id = node_guid(std::string("acceptor"));
  bytes reply = rig.push(push_datagram(feeder_push()));
  push_reply r = rig.parsed(reply);
  EXPECT_EQ(r.header.result, static_cast<uint32_t>(PROTOCOL_NOT_SUPPORTED_ERROR));
  EXPECT_EQ(r.ssrc, 0u);
  EXPECT_EQ(r.node.to_string(), "acceptor");
  ASSERT_EQ(rig.owner.sources.size(), 1u);
  EXPECT_TRUE(rig.owner.sources[0]->is_stopped());
  EXPECT_EQ(rig.owner.sources[0]->status(), data_status_offline);
}

TEST(push_acceptor, fatal_error_stops_the_source_once) {
  acceptor_rig rig;
  rig.push(push_datagram(feeder_push()));
  ASSERT_EQ(rig.owner.sources.size(), 1u);
  auto source = rig.owner.sources[0];
  log_capture logs;
  // A second fatal error on the same source must not stop it again: the stop line is logged only
  // once.
  rig.acceptor.on_network_source_fatal_error(source);
  EXPECT_TRUE(source->is_stopped());
  rig.acceptor.on_network_source_fatal_error(source);
  EXPECT_EQ(logs.count("network_source::stop id = pushed"), 1u);
}

}  // namespace
