// Push and peer-to-peer messages: the push message's length rule around its
// QoS and FEC blocks, the push reply's plain and extended forms, and the
// peer-to-peer FEC letter.
#include "core/network/push_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/network/wire_test_util.h"

namespace {

using namespace wire_test;

// Every field is set, FEC letter T and brand included, so written values differ from the defaults
// a reader supplies.
push_message sample_push() {
  push_message m;
  m.application_type = 2566;
  m.node = node_guid(std::string("feeder"));
  m.session = session_guid(std::string("s-1"));
  m.flags = 4;
  m.qos.max_latency = 1500;
  m.qos.fec_requested = 1;
  m.stream_name = "cam";
  m.public_key = bytes(8, 3);
  m.p2p_port = 6000;
  m.latency_mode = 1;
  m.flags2 = 2;
  m.fec.enabled = true;
  m.fec.fec_type = 'T';
  m.brand = "feed";
  m.multiplex_count = 2;
  m.version = version_info::current();
  return m;
}

TEST(PushMessage, ReadsUnderTheLengthRule) {
  const bytes b = write(sample_push());
  const push_message whole(b.data(), b.size());
  EXPECT_EQ(whole.node.to_string(), "feeder");
  EXPECT_EQ(whole.qos.max_latency, 1500);
  EXPECT_EQ(whole.qos.fec_requested, 1);
  EXPECT_EQ(whole.stream_name, "cam");
  EXPECT_EQ(whole.flags2, 2);
  EXPECT_TRUE(whole.fec.enabled);
  EXPECT_EQ(whole.brand, "feed");
  EXPECT_EQ(whole.version.build, 30334u);

  // Each identifier needs its 128 bytes covered: 146 and 274 bytes.
  const push_message short_push(declared(b, 145).data(), b.size());
  // At 145 the application type still reads, but the node needs 18 plus 128, so 146 bytes; the
  // session likewise needs 274.
  EXPECT_EQ(short_push.application_type, 2566u);
  EXPECT_FALSE(short_push.node);
  const push_message node_only(declared(b, 273).data(), b.size());
  EXPECT_EQ(node_only.node.to_string(), "feeder");
  EXPECT_FALSE(node_only.session);
  EXPECT_EQ(push_message(declared(b, 274).data(), b.size()).session.to_string(), "s-1");
  // The QoS block starts at 284 bytes.
  EXPECT_EQ(push_message(declared(b, 283).data(), b.size()).qos.max_latency, 0);
  // The flags byte at 274 still reads; 284 is the block start 275 plus the 9 bytes it needs
  // covered.
  EXPECT_EQ(push_message(declared(b, 283).data(), b.size()).flags, 4);
  EXPECT_EQ(push_message(declared(b, 284).data(), b.size()).qos.max_latency, 1500);

  // The FEC block starts when nine bytes of it are covered; defaults otherwise.
  const size_t fec_at = 275 + 22 + 5 + 10 + 2 + 2 + 4 + 1;
  ASSERT_EQ(b[fec_at], 12);
  const push_message no_fec(declared(b, fec_at + 8).data(), b.size());
  // With the FEC block cut, it reads as disabled, content aware, 30 ms and letter U.
  EXPECT_FALSE(no_fec.fec.enabled);
  EXPECT_TRUE(no_fec.fec.fec_content_aware);
  EXPECT_EQ(no_fec.fec.fec_block_ms, 30);
  EXPECT_EQ(no_fec.fec.fec_type, 'U');
  EXPECT_TRUE(push_message(declared(b, fec_at + 9).data(), b.size()).fec.enabled);
}

TEST(PushMessage, ShortQosBlockMovesWhatFollows) {
  // A QoS block of size 5: its base comes from 276..279, the stream name at 280.
  bytes b = write(sample_push());
  // Keeps the 275 bytes before the QoS block and zeroes the length field at offset 4 until the new
  // total is known.
  bytes old(b.begin(), b.begin() + 275);
  put_le(old, 4, 4, 0);
  const bytes qos = {5, 50, 0, 0, 0};
  old.insert(old.end(), qos.begin(), qos.end());
  // Skips the written 22-byte QoS block, bytes 275 through 296, and appends the rest.
  old.insert(old.end(), b.begin() + 297, b.end());
  put_le(old, 4, 4, old.size());
  const push_message m(old.data(), old.size());
  // The base stays 50 here, while a full 22-byte block in the pull reply test turns 50 into 10;
  // the latency, absent from a 5-byte block, stays 0.
  EXPECT_EQ(m.qos.retransmission_base, 50);
  EXPECT_EQ(m.qos.max_latency, 0);
  EXPECT_EQ(m.stream_name, "cam");
  EXPECT_EQ(m.brand, "feed");
}

TEST(PushReply, PlainAndExtendedForms) {
  push_reply r;
  r.header.result = PROTOCOL_OK;
  r.node = node_guid(std::string("acceptor"));
  r.ssrc = 0x01020304;
  r.public_key = bytes(32, 9);
  const bytes plain = write(r, false);
  ASSERT_EQ(plain.size(), 153u + 32) << "a pusher of build 9932 gets no more";
  EXPECT_EQ(le(plain, 8, 4), 202u);
  EXPECT_EQ(le(plain, 16, 2), 30334u);
  EXPECT_EQ(plain[18], 'a');
  EXPECT_EQ(le(plain, 146, 4), 0x01020304u);
  // Plain form: type 202 at 8, build at 16, the 128-byte node from 18, ssrc at 146, one more byte,
  // then the key length at 151 before the 32 key bytes.
  EXPECT_EQ(le(plain, 151, 2), 32u);

  const bytes ext = write(r, true);
  ASSERT_EQ(ext.size(), plain.size() + 2 + 1 + 4 + 12 + 6 + 8 + 22);
  const size_t at = plain.size();
  // After the plain part: application type at 3, a 12-byte FEC block at 7 holding 30 and a T,
  // brand length and pelk at 19, the 8-byte version at 25 and QoS at 33, all written defaults
  // since r never set them.
  EXPECT_EQ(le(ext, at + 3, 4), 2566u);
  EXPECT_EQ(bytes(ext.begin() + at + 7, ext.begin() + at + 19),
            (bytes{12, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0, 'T'}));
  EXPECT_EQ(bytes(ext.begin() + at + 19, ext.begin() + at + 25), (bytes{4, 0, 'p', 'e', 'l', 'k'}));
  EXPECT_EQ(le(ext, at + 33 + 5, 4), 10u) << "maximum latency of the QoS block";

  const push_reply back(ext.data(), ext.size());
  EXPECT_EQ(back.node.to_string(), "acceptor");
  EXPECT_EQ(back.brand, "pelk");
  EXPECT_EQ(to_string(back.version), "1.11.0.30334");
  const push_reply back_plain(plain.data(), plain.size());
  EXPECT_EQ(back_plain.public_key, r.public_key);
  // The plain form carries no version, so the build reads 0.
  EXPECT_EQ(back_plain.version.build, 0u);
}

TEST(P2pTarget, ShortAndExtendedForms) {
  p2p_target t;
  t.port = 55555;
  t.address = "127.0.0.1";
  t.ssrc = 77;
  const bytes s = write(t, false);
  // Size byte 23, port 55555 little-endian as 0x03 0xD9, a 2-byte address length of 9 and the
  // text, then ssrc 77 and zero bytes.
  EXPECT_EQ(s, (bytes{23,  0x03, 0xD9, 9, 0, '1', '2', '7', '.', '0', '.', '0',
                      '.', '1',  77,   0, 0, 0,   0,   0,   0,   0,   0}));
  const p2p_target back(s.data(), s.size());
  EXPECT_EQ(back.address, "127.0.0.1");
  EXPECT_FALSE(back.has_extra);
  t.extra = 5;
  const bytes e = write(t, true);
  // The extended form adds one byte, for extra.
  ASSERT_EQ(e.size(), 24u);
  const p2p_target eback(e.data(), e.size());
  EXPECT_TRUE(eback.has_extra);
  EXPECT_EQ(eback.extra, 5);
}

TEST(P2pMessage, FecLetter) {
  p2p_message m;
  m.port = 7000;
  m.host = "peer";
  m.max_latency = 800;
  m.remote_port = 7001;
  // flags, extended form, letter -> the letter read
  struct Case {
    uint8_t flags;
    bool extended;
    uint8_t letter;
    uint8_t want;
  };
  // Only the old-FEC flag without the extended form makes the reader supply U; the extended form
  // is read as written, and with neither the letter stays 0.
  const Case cases[] = {
      {kP2pOldFec, false, 0, 'U'},
      {kP2pOldFec, true, 'T', 'T'},
      {0, false, 0, 0},
      {kP2pSamePort, true, 'T', 'T'},
  };
  for (const auto& c : cases) {
    m.flags = c.flags;
    m.fec_type = c.letter;
    const bytes b = write(m, c.extended);
    // The extended form adds 16 bytes carrying the letter to the plain 33.
    ASSERT_EQ(b.size(),
              c.extended ? 14u + 2 + 6 + 4 + 4 + 1 + 2 + 1 + 12 : 14u + 2 + 6 + 4 + 4 + 1 + 2);
    p2p_message back;
    // Each case reads back through debuffer() on a default-constructed message.
    back.debuffer(b.data(), b.size());
    EXPECT_EQ(back.fec_type, c.want) << int(c.flags) << " " << c.extended;
    EXPECT_EQ(back.host, "peer");
    EXPECT_EQ(back.remote_port, 7001);
  }
  // The port needs a declared length of 16.
  const bytes b = write(m, true);
  // The port takes the 2 bytes from offset 14, so a declared length of 15 leaves it 0.
  EXPECT_EQ(p2p_message(declared(b, 15).data(), b.size()).port, 0);
  EXPECT_EQ(p2p_message(declared(b, 16).data(), b.size()).port, 7000);
}

}  // namespace
