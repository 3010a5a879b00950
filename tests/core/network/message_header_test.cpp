/*
 * Tests the wire form of message_header and reply_header in both directions. Writing goes into a
 * caller's buffer and returns the byte count, or 0 when the buffer is too small. Reading takes a
 * field only when both the declared length and the bytes actually received cover it, and leaves
 * the other fields zero. header_bytes builds received headers as the magic followed by
 * little-endian 32-bit words. A case table drives the message reader, a prefix test checks each
 * truncation point, and a round trip ties each writer to its reader across protocol types.
 */
#include "core/network/message_header.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/network/message_types.h"
#include "core/network/reply_header.h"

namespace {

using bytes = std::vector<unsigned char>;

TEST(MessageHeader, WritesTheFourteenGoldenBytes) {
  unsigned char out[20] = {};
  // The buffer is larger than the header, so the returned 14 and the untouched out[14] together
  // show that nothing is written past the header.
  EXPECT_EQ(message_header(V2_PULL_SOURCE_2).bufferize(out, sizeof(out)), 14);
  const bytes golden = {0x1E, 0x11, 0x4A, 0xBF, 0x0E, 0, 0, 0, 0xD2, 0, 0, 0, 0x7E, 0x76};
  EXPECT_EQ(bytes(out, out + 14), golden);
  EXPECT_EQ(out[14], 0);
  // One byte short of the header, the writer returns 0 instead of writing part of it.
  EXPECT_EQ(message_header(V2_PULL_SOURCE_2).bufferize(out, 13), 0);
}

TEST(ReplyHeader, WritesTheSixteenGoldenBytes) {
  unsigned char out[16] = {};
  reply_header r(V2_KEY_EXCHANGE);
  // A new reply starts with PROTOCOL_OK; changing result before writing shows that the field is
  // what gets serialized.
  EXPECT_EQ(r.result, PROTOCOL_OK);
  r.result = PROTOCOL_REDIRECT_ERROR;
  EXPECT_EQ(r.bufferize(out, sizeof(out)), 16);
  const bytes golden = {0x1E, 0x11, 0x4A, 0xBF, 0x10, 0, 0, 0, 0xD4, 0, 0, 0, 7, 0, 0, 0};
  EXPECT_EQ(bytes(out, out + 16), golden);
  EXPECT_EQ(r.bufferize(out, 15), 0);
}

// A received header: declared length and type as given, build bytes 0x1234.
bytes header_bytes(uint32_t length, uint32_t type, uint32_t result_or_build = 0x1234) {
  // Each of the three values is appended low byte first (v >> 8 * i), so length 14 becomes 0x0E,
  // 0, 0, 0 after the four magic bytes.
  bytes b = {0x1E, 0x11, 0x4A, 0xBF};
  for (uint32_t v : {length, type, result_or_build})
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return b;
}

// received is the number of bytes handed to the reader, cut from the 16 that header_bytes builds;
// want_type and want_build are what the reader should report.
struct HeaderCase {
  uint32_t length, type;
  size_t received;
  uint32_t want_type, want_build;
};
// Traced through the expectations: with length 13, the type word (bytes 8..11) is covered but the
// 2-byte build at 12..13 is not, so build is 0. With length 1000 and 11 bytes received, even the
// type word is incomplete, so it is 0.
const HeaderCase kHeaderCases[] = {
    {14, 210, 16, 210, 0x1234},        // ordinary
    {10, 210, 16, 0, 0},               // length 10: magic and length only
    {14, 106, 16, 106, 0},             // older protocol carries no build
    {13, 210, 16, 210, 0},             // build not covered
    {12, 200, 16, 200, 0},             // type 200 counts as current
    {14, 199, 16, 199, 0},
    {0x80000000u, 210, 16, 0, 0},      // negative length covers nothing
    {0xFFFFFFFFu, 210, 16, 0, 0},
    {1000, 210, 14, 210, 0x1234},      // longer than the datagram: the bytes at hand
    {1000, 210, 13, 210, 0},           // ... and nothing beyond them
    {1000, 210, 11, 0, 0},
};

TEST(MessageHeader, ReadsByTheDeclaredLengthAndTheBytesAtHand) {
  for (const auto& c : kHeaderCases) {
    const bytes all = header_bytes(c.length, c.type);
    // Copying exactly received bytes makes any read past them hit the end of a heap block that
    // AddressSanitizer watches, instead of the rest of all.
    const bytes got(all.begin(), all.begin() + static_cast<long>(c.received));  // exact size for ASan
    message_header h(got.data(), got.size());
    SCOPED_TRACE(testing::Message() << c.length << " " << c.type << " " << c.received);
    EXPECT_EQ(h.magic, message_header::kMagic);
    // length is reported as received in every case, even when it is too large or "negative" to
    // cover any field.
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.type, c.want_type);
    EXPECT_EQ(h.build, c.want_build);
  }
}

TEST(ReplyHeader, ReadsByTheDeclaredLengthAndTheBytesAtHand) {
  struct Case { uint32_t length; size_t received; uint32_t want_type, want_result; };
  // {15, 16}: result needs bytes 12..15 covered, so it stays 0. {100, 15}: the declared length is
  // long, but only 15 bytes are at hand.
  const Case cases[] = {{16, 16, 212, 9}, {15, 16, 212, 0}, {11, 16, 0, 0},
                        {100, 15, 212, 0}, {0x90000000u, 16, 0, 0}};
  for (const auto& c : cases) {
    const bytes all = header_bytes(c.length, 212, 9);
    const bytes got(all.begin(), all.begin() + static_cast<long>(c.received));
    reply_header r(got.data(), got.size());
    SCOPED_TRACE(testing::Message() << c.length << " " << c.received);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.type, c.want_type);
    EXPECT_EQ(r.result, c.want_result);
  }
}

TEST(MessageHeader, EveryPrefixReadsOnlyWhatItHolds) {
  const bytes all = header_bytes(16, 212, 0x0509);
  for (size_t n = 0; n <= all.size(); ++n) {
    const bytes got(all.begin(), all.begin() + static_cast<long>(n));
    // For n == 0 the readers get a null pointer with size 0 and must not dereference it.
    message_header h(n ? got.data() : nullptr, n);
    reply_header r(n ? got.data() : nullptr, n);
    SCOPED_TRACE(n);
    EXPECT_EQ(h.magic, n >= 4 ? message_header::kMagic : 0u);
    EXPECT_EQ(r.magic, n >= 4 ? reply_header::kMagic : 0u);
    EXPECT_EQ(h.length, n >= 8 ? 16u : 0u);
    EXPECT_EQ(h.type, n >= 12 ? 212u : 0u);
    EXPECT_EQ(r.type, n >= 12 ? 212u : 0u);
    // 0x0509 is written as the last 32-bit word, so the message reader's 2-byte build (bytes
    // 12..13) and the reply reader's 4-byte result (bytes 12..15) both read 0x0509 once their
    // bytes are present.
    EXPECT_EQ(h.build, n >= 14 ? 0x0509 : 0);
    EXPECT_EQ(r.result, n >= 16 ? 0x0509u : 0u);
  }
}

TEST(MessageHeader, RoundTripsThroughItsOwnReader) {
  for (uint32_t type : {100u, 199u, 200u, 210u, 212u, 270u, 703u}) {
    unsigned char out[16];
    ASSERT_EQ(message_header(static_cast<int>(type)).bufferize(out, sizeof(out)), 14);
    message_header h(out, 14);
    EXPECT_EQ(h.magic, message_header::kMagic);
    EXPECT_EQ(h.length, 14u);
    EXPECT_EQ(h.type, type);
    // The writer fills build only for types 200 and up, which matches the reader's handling of
    // type 199 in the case table.
    EXPECT_EQ(h.build, type >= 200 ? 30334 : 0) << type;
    // covered clamps its argument to the declared length: 100 becomes 14 here, while 10 stays 10
    // under the reply's length of 16.
    EXPECT_EQ(h.covered(100), 14u);

    reply_header r(static_cast<int>(type));
    r.result = PROTOCOL_ADAPTIVE;
    ASSERT_EQ(r.bufferize(out, sizeof(out)), 16);
    reply_header back(out, 16);
    EXPECT_EQ(back.type, type);
    EXPECT_EQ(back.result, static_cast<uint32_t>(PROTOCOL_ADAPTIVE));
    EXPECT_EQ(back.covered(10), 10u);
  }
}

}  // namespace
