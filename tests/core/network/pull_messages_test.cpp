// Key exchange and pull messages: layouts, the blocks appended to a pull
// request, the pull reply's version-dependent fields and the extension
// block's size byte.
#include "core/network/pull_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/network/wire_test_util.h"

namespace {

using namespace wire_test;

// The request is 56 bytes with type code 212 at offset 8 and key length 32 at offset 14; its last
// eight bytes hold the version, where 0x7E 0x76 read little-endian give the build 30334 checked
// after reading back.
TEST(KeyExchange, RequestAndReply) {
  key_exchange_message m;
  m.public_key = bytes(32, 0x5A);
  const bytes b = write(m);
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(le(b, 8, 4), 212u);
  EXPECT_EQ(le(b, 14, 2), 32u);
  EXPECT_EQ(bytes(b.begin() + 48, b.end()), (bytes{8, 1, 11, 0, 0x7E, 0x76, 0, 0}));
  const key_exchange_message back(b.data(), b.size());
  EXPECT_EQ(back.public_key, m.public_key);
  EXPECT_EQ(back.version.build, 30334u);

  key_exchange_reply r;
  r.public_key = bytes(16, 1);
  r.wrapped_key = bytes(32, 2);
  r.brand = "pelk";
  r.version = version_info::current();
  const bytes rb = write(r);
  // Expected 82 bytes: a 16-byte header, then key 16 plus 2, wrapped key 32 plus 2, brand 4 plus
  // 2, and the 8-byte version.
  ASSERT_EQ(rb.size(), 16u + 18 + 34 + 6 + 8);
  const key_exchange_reply rr(rb.data(), rb.size());
  EXPECT_EQ(rr.wrapped_key, r.wrapped_key);
  EXPECT_EQ(rr.brand, "pelk");
  EXPECT_EQ(to_string(rr.version), "1.11.0.30334");
  // Cut inside the brand: the brand and the version keep their defaults.
  const key_exchange_reply cut(declared(rb, 16 + 18 + 34 + 5).data(), rb.size());
  // The declared length 73 covers the wrapped key, which ends at 68, but stops one byte before the
  // brand ends at 74; the buffer size passed stays whole, so only the declared length decides what
  // drops out.
  EXPECT_EQ(cut.wrapped_key, r.wrapped_key);
  EXPECT_EQ(cut.brand, "");
  EXPECT_EQ(cut.version.build, 0u);
}

TEST(PullMessage, FieldPositions) {
  pull_message m;
  m.node = node_guid(std::string("node-1"));
  m.session = session_guid(std::string("sess"));
  m.request_time = 0x01020304;
  m.flags = 0;  // bit 0 is written set anyway
  m.qos.max_latency = 3000;
  m.channel = "chan";
  m.public_key = bytes(3, 9);
  m.local_port = 30001;
  m.ssrc = 0xAABBCCDD;
  const bytes b = write(m);
  // Expected 319 bytes: the 302-byte fixed part, channel 2 plus 4, public key 2 plus 3, the 2-byte
  // port and the 4-byte ssrc.
  ASSERT_EQ(b.size(), 302u + 6 + 5 + 2 + 4);
  struct Pos {
    size_t at;
    int width;
    uint64_t value;
  };
  // Each identifier fills 128 bytes, from 18 and from 146, zero padded after its text; the flags
  // byte at 278 shows bit 0 set, and from 280 a block whose first byte is 22 runs to 301 with the
  // latency of 3000 at 285.
  const Pos positions[] = {
      {8, 4, 210},          {14, 4, 2566},        {18, 1, 'n'},         {23, 1, '1'},
      {24, 1, 0},           {146, 1, 's'},        {274, 4, 0x01020304}, {278, 1, 1},
      {279, 1, 1},          {280, 1, 22},         {281, 4, 10},         {285, 4, 3000},
      {289, 1, 0},          {290, 4, 0xFFFFFFFF}, {294, 4, 0xFFFFFFFF}, {298, 4, 0xFFFFFFFF},
      {302, 2, 4},          {304, 1, 'c'},        {308, 2, 3},          {313, 2, 30001},
      {315, 4, 0xAABBCCDD},
  };
  for (const auto& p : positions) EXPECT_EQ(le(b, p.at, p.width), p.value) << "offset " << p.at;

  const pull_message back(b.data(), b.size());
  EXPECT_EQ(back.node.to_string(), "node-1");
  EXPECT_EQ(back.session.to_string(), "sess");
  EXPECT_EQ(back.channel, "chan");
  EXPECT_EQ(back.ssrc, 0xAABBCCDDu);
  // A message built from V2_CHANGE_SOURCE_2 carries type code 211 instead of 210.
  EXPECT_EQ(le(write(pull_message(V2_CHANGE_SOURCE_2)), 8, 4), 211u);
}

TEST(PullMessage, AppendedBlocks) {
  progressive_download_info p;
  p.kind = 2;
  p.seek_mode = 1;
  p.start = 1000;
  p.cache_size = 1 << 20;
  p.total = 1420 * 3 + 1;
  const bytes pb = write(p);
  ASSERT_EQ(pb.size(), 45u);
  EXPECT_EQ(pb[0], 45);
  EXPECT_EQ(le(pb, 15, 2), 1420u);
  // A total of 4261 bytes over the 1420 written at offset 15 is just over 3, so the packet count
  // is rounded up to 4.
  EXPECT_EQ(le(pb, 33, 4), 4u) << "rounded up";
  const progressive_download_info pback(pb.data(), pb.size());
  EXPECT_EQ(pback.kind, 2);
  EXPECT_EQ(pback.total, p.total);
  EXPECT_EQ(pback.total_packets, 4u);

  EXPECT_EQ(write(playback_info()), (bytes{12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x24, 0x05}));

  pull_message_ex ex;
  ex.session_id = "id-1";
  const bytes eb = write(ex);
  ASSERT_EQ(eb.size(), 64u + 4 + 4);
  // The block's first byte holds its own total size, 72 here.
  EXPECT_EQ(eb[0], eb.size());
  const pull_message_ex eback(eb.data(), eb.size());
  EXPECT_EQ(eback.session_id, "id-1");
  // Fields never set come back as brand pelk, latency mode 2, replace exit mode 1 and a 30 ms FEC
  // block.
  EXPECT_EQ(eback.brand, "pelk");
  EXPECT_EQ(eback.latency_mode, 2u);
  EXPECT_EQ(eback.replace_exit_mode, 1u);
  EXPECT_EQ(eback.fec2.fec_block_ms, 30);
}

TEST(PullMessageEx, TextsAreCutSoTheSizeByteHolds) {
  pull_message_ex ex;
  ex.text = std::string(100, 't');
  ex.session_id = std::string(150, 's');
  ex.second_text = std::string(100, 'x');
  ex.replace_target = std::string(30, 'r');
  ex.config_value = 0x0102030405060708;
  bytes buf = write(ex);
  // The texts ask for 380 bytes, yet the block is capped at 255 so its size byte can still hold
  // it.
  ASSERT_EQ(buf.size(), 255u);
  EXPECT_EQ(buf[0], 255);
  // A playback block right after it is where a reader looks for it.
  playback_info pb;
  pb.start = 99;
  const bytes p = write(pb);
  buf.insert(buf.end(), p.begin(), p.end());
  const pull_message_ex back(buf.data(), buf.size());
  EXPECT_EQ(back.brand, "pelk");
  EXPECT_EQ(back.session_id, std::string(150, 's'));
  EXPECT_EQ(back.replace_target, std::string(30, 'r'));
  // Of the 191 text bytes expected to fit, brand takes 4, session id 150 and replace target 30,
  // leaving 7 for second_text and none for text, while config_value survives whole.
  EXPECT_EQ(back.second_text, std::string(191 - 4 - 150 - 30, 'x'));
  EXPECT_EQ(back.text, "");
  EXPECT_EQ(back.config_value, 0x0102030405060708u);
  // The size byte, 255, is the offset where the appended playback block begins.
  EXPECT_EQ(playback_info(buf.data() + buf[0], buf.size() - buf[0]).start, 99u);
}

// Fixed field values let each case vary only the build and flags.
pull_reply sample_reply(uint16_t build, uint8_t flags) {
  pull_reply r;
  r.build = build;
  r.ssrc = 0x11223344;
  r.request_time = 5555;
  r.flags = flags;
  r.max_latency = 2000;
  r.public_key = bytes(4, 7);
  r.application_type = 2566;
  r.brand = "srv";
  r.version = version_info::current();
  r.qos.max_latency = 2000;
  r.reason = 0;
  return r;
}

TEST(PullReply, VersionDependentFecTypeAndLengthRule) {
  // build, flag bit 3, explicit letter (0 = cut before it) -> FEC type
  struct Case {
    uint16_t build;
    uint8_t flags;
    bool letter_sent;
    uint8_t letter;
    uint8_t want;
  };
  // From build 9200 with flag bit 3 (value 8) set, a reply cut before the letter reads U; an older
  // build or a clear bit 3 leaves 0, and a letter actually sent is read as written whatever the
  // build.
  const Case cases[] = {
      {9199, 8, false, 0, 0},    {9200, 8, false, 0, 'U'},  {9200, 0, false, 0, 0},
      {9200, 8, true, 'T', 'T'}, {9199, 0, true, 'U', 'U'},
  };
  for (const auto& c : cases) {
    pull_reply r = sample_reply(c.build, c.flags);
    r.fec_type = c.letter;
    const bytes b = write(r);
    const size_t letter_at = 16 + 2 + 4 + 4 + 1 + 4 + 6 + 4 + 2 + 1 + 5 + 8;
    ASSERT_EQ(b[letter_at], c.letter);
    // The letter sits at offset 57; when it counts as not sent, the declared length ends right
    // before it.
    const uint32_t length = c.letter_sent ? static_cast<uint32_t>(b.size()) : letter_at;
    EXPECT_EQ(pull_reply(declared(b, length).data(), b.size()).fec_type, c.want)
        << c.build << " " << int(c.flags);
  }

  const bytes b = write(sample_reply(30334, 1));
  const pull_reply whole(b.data(), b.size());
  EXPECT_EQ(whole.ssrc, 0x11223344u);
  EXPECT_EQ(whole.brand, "srv");
  EXPECT_EQ(whole.qos.max_latency, 2000);
  // Length 26: ssrc and echoed time, no flags.
  const pull_reply short_reply(declared(b, 26).data(), b.size());
  EXPECT_EQ(short_reply.request_time, 5555u);
  EXPECT_EQ(short_reply.flags, 0);
  // The QoS block starts only when 9 bytes of it are covered.
  const size_t qos_at = b.size() - 4 - 22;
  EXPECT_EQ(pull_reply(declared(b, qos_at + 8).data(), b.size()).qos.max_latency, 0);
  EXPECT_EQ(pull_reply(declared(b, qos_at + 9).data(), b.size()).qos.max_latency, 2000);
  // A full QoS block holding 50 as its base reads 10.
  bytes fifty = b;
  put_le(fifty, qos_at + 1, 4, 50);
  EXPECT_EQ(pull_reply(fifty.data(), fifty.size()).qos.retransmission_base, 10);
}

TEST(RedirectAndAdaptive, Blocks) {
  const bytes rb = write(redirect_info("host.example"));
  EXPECT_EQ(rb[0], 15);
  EXPECT_EQ(redirect_info(rb.data(), rb.size()).host, "host.example");
  bytes two = rb;
  two[0] = 2;
  EXPECT_EQ(redirect_info(two.data(), two.size()).host, "") << "size 2: no host";
  // The size byte is the host length plus 3: 12 gives 15, 252 gives the largest value 255, and 253
  // would need 256, so that write returns nothing.
  EXPECT_EQ(write(redirect_info(std::string(252, 'h'))).size(), 255u);
  EXPECT_TRUE(write(redirect_info(std::string(253, 'h'))).empty())
      << "the size byte cannot hold it";

  // A block of size 5 with zeroed counts yields empty lists and flag 0.
  const bytes empty = {5, 0, 0, 0, 0};
  const adaptive_info e(empty.data(), empty.size());
  EXPECT_TRUE(e.bitrates.empty() && e.values.empty() && e.names.empty());
  EXPECT_EQ(e.flag, 0);

  adaptive_info a;
  a.bitrates = {1000000, 2500000};
  a.values = {7};
  a.flag = 1;
  a.names = {"lo", "hi"};
  const bytes ab = write(a);
  // 28 bytes: size byte, 2-byte count with two 4-byte bitrates, 2-byte count with one 4-byte
  // value, the flag byte, and 2-byte count with two names of 2 plus 2 bytes.
  ASSERT_EQ(ab.size(), 1u + 2 + 8 + 2 + 4 + 1 + 2 + 4 + 4);
  const adaptive_info back(ab.data(), ab.size());
  EXPECT_EQ(back.bitrates, a.bitrates);
  EXPECT_EQ(back.names, a.names);
  // A size that cuts the bitrate list: lists are taken whole or not at all.
  bytes cut = ab;
  // Size 8 covers the count and only 5 of the 8 bitrate bytes, so no bitrate is kept.
  cut[0] = 8;
  EXPECT_TRUE(adaptive_info(cut.data(), cut.size()).bitrates.empty());
}

}  // namespace
