// The small blocks and names shared by the control messages: version, FEC and
// QoS settings blocks, application word, result and latency-mode names.
#include <gtest/gtest.h>

#include <vector>

#include "core/network/application_type.h"
#include "core/network/fec_info.h"
#include "core/network/latency_mode.h"
#include "core/network/protocol_errors.h"
#include "core/network/qos_settings_block.h"
#include "core/network/version_info.h"

namespace {

using bytes = std::vector<unsigned char>;

// Feeds a block reader the first n bytes of a block in a buffer of exactly n
// bytes, so that ASan sees any read beyond them.
template <class Block>
int read_prefix(Block& block, const bytes& all, size_t n) {
  const bytes got(all.begin(), all.begin() + static_cast<long>(n));
  // An empty prefix is passed as a null pointer with length zero, so every reader must also accept
  // no data at all; the reader's own return value is handed back.
  return block.debuffer(n ? got.data() : nullptr, n);
}

TEST(VersionInfo, GoldenBytesAndText) {
  unsigned char out[8];
  // The version block writes eight bytes with its own size in the first byte; the buffer of seven
  // checked below is one byte short, so bufferize writes nothing and returns zero.
  ASSERT_EQ(version_info::current().bufferize(out, sizeof(out)), 8);
  EXPECT_EQ(bytes(out, out + 8), (bytes{8, 1, 11, 0, 0x7E, 0x76, 0, 0}));
  EXPECT_EQ(to_string(version_info::current()), "1.11.0.30334");
  EXPECT_EQ(version_info::current().bufferize(out, 7), 0);
}

TEST(VersionInfo, TakesFieldsByBlockSizeAndCoveredBytes) {
  struct Case { unsigned char size; size_t covered; int ret; const char* text; };
  // Byte 0 is the declared size, bytes 1 to 3 are major, minor and patch, and bytes 4..7 are the
  // build read little-endian, so 1,2,3,4 gives 0x04030201 = 67305985. A field is taken only when
  // the declared size reaches its last byte, and a taken block returns its declared size even when
  // that is past the covered bytes, as 20 shows.
  const Case cases[] = {
      {8, 8, 8, "1.2.3.67305985"}, {8, 7, 8, "1.2.3.0"},  // build needs all eight
      {6, 8, 6, "1.2.3.0"},        {4, 8, 4, "1.2.3.0"},
      {3, 8, 3, "1.2.0.0"},        {2, 8, 2, "1.0.0.0"},  // the major is always taken
      {20, 8, 20, "1.2.3.67305985"},                      // a longer block from a newer peer
      {8, 6, 0, "0.0.0.0"},        {8, 0, 0, "0.0.0.0"},  // not taken below seven bytes
  };
  for (const auto& c : cases) {
    const bytes all = {c.size, 1, 2, 3, 1, 2, 3, 4};
    version_info v;
    EXPECT_EQ(read_prefix(v, all, c.covered), c.ret) << int(c.size) << " " << c.covered;
    EXPECT_EQ(to_string(v), c.text) << int(c.size) << " " << c.covered;
  }
}

TEST(FecInfo, GoldenBytesAndRoundTrip) {
  fec_info f;
  f.enabled = true;
  f.enabled_copy = true;
  f.fec_overhead = 25;
  // The golden layout is: size, a flag byte with enabled in bit 0, the overhead and the block
  // length as little-endian u32 words, a second flag byte with enabled_copy in bit 1, then the
  // type character. A fresh block carries block length 30 and type 'T'.
  unsigned char out[12];
  ASSERT_EQ(f.bufferize(out, sizeof(out)), 12);
  EXPECT_EQ(bytes(out, out + 12), (bytes{12, 1, 25, 0, 0, 0, 30, 0, 0, 0, 2, 'T'}));
  EXPECT_EQ(f.bufferize(out, 11), 0);

  // Only the other two flags are set here, so the round trip shows each flag landing in its own
  // field without touching enabled or enabled_copy.
  fec_info g;
  g.fec_content_aware = true;
  g.mode2 = true;
  g.fec_block_ms = 40;
  g.fec_type = 'U';
  ASSERT_EQ(g.bufferize(out, sizeof(out)), 12);
  fec_info back;
  EXPECT_EQ(back.debuffer(out, 12), 12);
  EXPECT_FALSE(back.enabled);
  EXPECT_TRUE(back.fec_content_aware);
  EXPECT_TRUE(back.mode2);
  EXPECT_FALSE(back.enabled_copy);
  EXPECT_EQ(back.fec_block_ms, 40);
  EXPECT_EQ(back.fec_type, 'U');
}

TEST(FecInfo, TakesEachFieldOnlyWhenCovered) {
  // Block bytes: all flags set, overhead 7, block length 50, type 'U'.
  struct Case { unsigned char size; size_t covered; bool flags1; int overhead, block_ms; bool flags2; char type; };
  // A field needs both the declared size and the covered bytes to reach its last byte: the first
  // flag byte needs 2, the overhead 6, the block length 10, the second flag byte 11 and the type
  // 12. A field that is not taken keeps its default.
  const Case cases[] = {
      {12, 12, true, 7, 50, true, 'U'}, {11, 12, true, 7, 50, true, 'T'},
      {10, 12, true, 7, 50, false, 'T'}, {9, 12, true, 7, 30, false, 'T'},
      {6, 12, true, 7, 30, false, 'T'}, {5, 12, true, 0, 30, false, 'T'},
      {2, 12, true, 0, 30, false, 'T'}, {1, 12, false, 0, 30, false, 'T'},
      {12, 9, true, 7, 30, false, 'T'}, {12, 1, false, 0, 30, false, 'T'},
  };
  for (const auto& c : cases) {
    const bytes all = {c.size, 3, 7, 0, 0, 0, 50, 0, 0, 0, 3, 'U'};
    fec_info f;
    read_prefix(f, all, c.covered);
    SCOPED_TRACE(testing::Message() << int(c.size) << " " << c.covered);
    EXPECT_EQ(f.enabled, c.flags1);
    EXPECT_EQ(f.fec_content_aware, c.flags1);
    EXPECT_EQ(f.fec_overhead, c.overhead);
    EXPECT_EQ(f.fec_block_ms, c.block_ms);
    EXPECT_EQ(f.mode2, c.flags2);
    EXPECT_EQ(f.enabled_copy, c.flags2);
    EXPECT_EQ(f.fec_type, c.type);
  }
}

TEST(QosSettingsBlock, GoldenBytesAndRoundTrip) {
  qos_settings_block q;
  q.max_latency = 2000;
  unsigned char out[22];
  ASSERT_EQ(q.bufferize(out, sizeof(out)), 22);
  // The writer puts 10 in bytes 1..4, the latency as a little-endian u32 in bytes 5..8 (2000 is
  // 0x07D0) and the FEC request in byte 9; the three unset limits stay -1 and fill the last twelve
  // bytes with 0xFF.
  const bytes golden = {22, 10, 0, 0, 0, 0xD0, 0x07, 0, 0, 0, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(bytes(out, out + 22), golden);
  EXPECT_EQ(q.bufferize(out, 21), 0);

  q.fec_requested = 1;
  q.second_limit = 5;
  q.first_limit = 6;
  q.fec_block_time = 7;
  ASSERT_EQ(q.bufferize(out, sizeof(out)), 22);
  qos_settings_block back;
  EXPECT_EQ(back.debuffer(out, 22), 22);
  EXPECT_EQ(back.max_latency, 2000);
  EXPECT_EQ(back.fec_requested, 1);
  EXPECT_EQ(back.second_limit, 5);
  EXPECT_EQ(back.first_limit, 6);
  EXPECT_EQ(back.fec_block_time, 7);
}

TEST(QosSettingsBlock, RetransmissionBaseIsLegacyAndFieldsNeedCover) {
  // Block bytes: base 50, latency 900, FEC request 1, limits 2 and 3, block time 4.
  const bytes tail = {50, 0, 0, 0, 0x84, 3, 0, 0, 1, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  struct Case { unsigned char size; size_t covered; int base, latency, fec, second, first, block; };
  // Among these sizes, only 5 reads bytes 1..4 as the retransmission base, and every other size
  // keeps 10. Latency needs 9 bytes, the FEC request 10, the two limits 14 and 18, and the block
  // time 22.
  const Case cases[] = {
      {5, 22, 50, 0, 0, -1, -1, -1},     // the older short block
      {22, 22, 10, 900, 1, 2, 3, 4},     // bytes 1..4 ignored
      {21, 22, 10, 900, 1, 2, 3, -1},
      {14, 22, 10, 900, 1, 2, -1, -1},
      {9, 22, 10, 900, 0, -1, -1, -1},
      {6, 22, 10, 0, 0, -1, -1, -1},
      {4, 22, 10, 0, 0, -1, -1, -1},     // too short for the legacy field
      {22, 13, 10, 900, 1, -1, -1, -1},  // declared length ends inside
      {5, 4, 10, 0, 0, -1, -1, -1},
  };
  for (const auto& c : cases) {
    bytes all = {c.size};
    all.insert(all.end(), tail.begin(), tail.end());
    qos_settings_block q;
    // The reader returns the declared size in every case, even when the covered bytes end first,
    // as with 22 declared over 13 covered.
    EXPECT_EQ(read_prefix(q, all, c.covered), c.size);
    SCOPED_TRACE(testing::Message() << int(c.size) << " " << c.covered);
    EXPECT_EQ(q.retransmission_base, c.base);
    EXPECT_EQ(q.max_latency, c.latency);
    EXPECT_EQ(q.fec_requested, c.fec);
    EXPECT_EQ(q.second_limit, c.second);
    EXPECT_EQ(q.first_limit, c.first);
    EXPECT_EQ(q.fec_block_time, c.block);
  }
}

// No result is checked here. Each reader gets every prefix of a block it wrote itself, from none
// of it to all of it, and AddressSanitizer fails the test on any read past the prefix.
TEST(ControlBlocks, EveryPrefixStaysInsideTheBytes) {
  unsigned char v[8], f[12], q[22];
  version_info::current().bufferize(v, 8);
  fec_info().bufferize(f, 12);
  qos_settings_block().bufferize(q, 22);
  for (size_t n = 0; n <= 22; ++n) {
    version_info vi;
    fec_info fi;
    qos_settings_block qi;
    if (n <= 8) read_prefix(vi, bytes(v, v + 8), n);
    if (n <= 12) read_prefix(fi, bytes(f, f + 12), n);
    read_prefix(qi, bytes(q, q + 22), n);
  }
}

TEST(ControlBlocks, ApplicationWordAndNames) {
  // 2566 is 0x0A06. split keeps the low byte as the type and every bit above it as the family, so
  // 0x12345678 gives family 0x123456.
  EXPECT_EQ(application_type::word(), 2566u);
  const application_type t = application_type::split(0x0A06);
  EXPECT_EQ(t.type, 6);
  EXPECT_EQ(t.family, 10u);
  EXPECT_EQ(application_type::split(0x12345678).family, 0x123456u);

  struct ErrCase { uint32_t code; const char* name; };
  // Codes without a name here must all map to the unknown text: 11 between named codes, 13, and
  // the all-ones value.
  const ErrCase errs[] = {{0, "PROTOCOL_OK"}, {3, "PROTOCOL_SERVER_FULL_ERROR"},
                          {7, "PROTOCOL_REDIRECT_ERROR"}, {10, "PROTOCOL_NOT_FOUND"},
                          {11, "PROTOCOL_UNKNOWN"}, {12, "PROTOCOL_ADAPTIVE"},
                          {13, "PROTOCOL_UNKNOWN"}, {0xFFFFFFFF, "PROTOCOL_UNKNOWN"}};
  for (const auto& e : errs) EXPECT_EQ(to_string(static_cast<PROTOCOL_ERRORS>(e.code)), e.name);

  const char* modes[] = {"dynamic_latency", "increase_on_errors", "static_latency", "error"};
  // Modes 0 to 2 have names; 3 and the negative value both fall back to "error".
  for (int m = 0; m < 4; ++m) EXPECT_EQ(to_string(static_cast<pelk::latency_mode>(m)), modes[m]);
  EXPECT_EQ(to_string(static_cast<pelk::latency_mode>(-1)), "error");
}

}  // namespace
