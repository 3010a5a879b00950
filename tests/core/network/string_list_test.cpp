/*
 * Checks the wire form of a string list: a little-endian 16-bit count, then each string as a
 * 16-bit length and its bytes. write and read return the bytes used; write gives 0 when the list
 * does not fit, and read gives -1 on short input. Also checks that byte_reader and byte_writer
 * stay stopped after their first failure.
 */
#include "core/network/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/network/byte_reader.h"
#include "core/network/byte_writer.h"

namespace {

using bytes = std::vector<unsigned char>;
using strings = std::vector<std::string>;

TEST(StringList, GoldenBytesAndRoundTrip) {
  const strings list = {"ab", "", std::string("\0\xff", 2)};
  unsigned char out[32];
  ASSERT_EQ(string_list::write(out, sizeof(out), list), 12);
  EXPECT_EQ(bytes(out, out + 12), (bytes{3, 0, 2, 0, 'a', 'b', 0, 0, 2, 0, 0, 0xFF}));
  // "stale" shows that read replaces the vector's contents.
  strings back = {"stale"};
  EXPECT_EQ(string_list::read(out, 12, back), 12);
  EXPECT_EQ(back, list);
  EXPECT_EQ(string_list::write(out, 11, list), 0);

  ASSERT_EQ(string_list::write(out, 2, strings{}), 2);
  EXPECT_EQ(string_list::read(out, 2, back), 2);
  EXPECT_TRUE(back.empty());
  // 65536 bytes cannot fit the 16-bit length field.
  EXPECT_EQ(string_list::write(out, sizeof(out), strings{std::string(0x10000, 'x')}), 0);
}

TEST(StringList, EveryPrefixOfAListIsCutShortSafely) {
  const strings list = {"one", "", "three"};
  unsigned char out[32];
  const int n = string_list::write(out, sizeof(out), list);
  ASSERT_EQ(n, 2 + 5 + 2 + 7);
  for (int cut = 0; cut < n; ++cut) {
    const bytes got(out, out + cut);  // exactly the bytes at hand
    strings back;
    EXPECT_EQ(string_list::read(cut ? got.data() : nullptr, got.size(), back), -1) << cut;
    // Only strings read whole are kept.
    const size_t whole = cut >= 16 ? 3 : cut >= 9 ? 2 : cut >= 7 ? 1 : 0;
    EXPECT_EQ(back, strings(list.begin(), list.begin() + static_cast<long>(whole))) << cut;
  }
  // A count or length that claims more than the datagram holds.
  const bytes liar = {0xFF, 0xFF, 0x10, 0x00, 'a'};
  strings back;
  EXPECT_EQ(string_list::read(liar.data(), liar.size(), back), -1);
  EXPECT_TRUE(back.empty());
}

TEST(StringList, ReaderStopsAndLaterFieldsAreNotRead) {
  // Length 9, but only six bytes follow.
  const bytes msg = {1, 0, 9, 0, 'a', 'b', 7, 0, 0, 0};
  byte_reader in(msg.data(), msg.size());
  strings back;
  EXPECT_FALSE(string_list::read(in, back));
  uint8_t after = 0;
  EXPECT_FALSE(in.u8(after));  // the reader stays stopped
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(ByteWriter, RefusesWhatDoesNotFitAndPatchesOnlyWrittenBytes) {
  unsigned char out[6] = {};
  byte_writer w(out, sizeof(out));
  EXPECT_TRUE(w.u16le(0x0102));
  // Eight bytes with four left is refused without writing, as the zeros below show.
  EXPECT_FALSE(w.u64le(1));
  EXPECT_FALSE(w.u8(9));  // stopped
  EXPECT_EQ(w.position(), 2u);
  EXPECT_EQ(bytes(out, out + 6), (bytes{2, 1, 0, 0, 0, 0}));

  byte_writer v(out, sizeof(out));
  EXPECT_TRUE(v.u32le(0));
  EXPECT_TRUE(v.u32le_at(0, 0xA1B2C3D4));
  EXPECT_FALSE(byte_writer(out, 6).u32le_at(0, 1));  // nothing written there yet
  EXPECT_EQ(bytes(out, out + 4), (bytes{0xD4, 0xC3, 0xB2, 0xA1}));
}

}  // namespace
