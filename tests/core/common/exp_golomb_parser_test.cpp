#include "core/common/exp_golomb_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/bits_parser.h"
#include "core/common/buffer_impl.h"
#include "core/common/buffer_ptr.h"

namespace {

// Packs a text of '0'/'1' into bytes, most significant bit first; the last
// byte is padded with ones so that padding is never read as a code prefix.
std::vector<unsigned char> pack(const std::string& bits) {
  std::vector<unsigned char> out((bits.size() + 7) / 8, 0xFF);
  for (size_t i = 0; i < bits.size(); ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if (bits[i] == '0') out[i / 8] &= static_cast<unsigned char>(~mask);
  }
  return out;
}

buffer_ptr packet_of(const std::vector<unsigned char>& bytes) {
  buffer_ptr p(new buffer_impl(static_cast<unsigned>(bytes.size() + 16)));
  std::copy(bytes.begin(), bytes.end(), p.data());
  p.set_payload_size(static_cast<unsigned>(bytes.size()));
  return p;
}

// ue(v) bit strings of H.264 section 9.1 (Table 9-2), codeNum 0 to 20.
const char* const kUeTable[] = {
    "1",         "010",       "011",       "00100",     "00101",     "00110",     "00111",
    "0001000",   "0001001",   "0001010",   "0001011",   "0001100",   "0001101",   "0001110",
    "0001111",   "000010000", "000010001", "000010010", "000010011", "000010100", "000010101",
};

TEST(BitReaders, UeCodesOfTheH264Table) {
  std::string stream;
  for (const char* code : kUeTable) stream += code;
  const std::vector<unsigned char> bytes = pack(stream);

  bits_parser bp(packet_of(bytes));
  exp_golomb_parser raw(bytes.data(), static_cast<int>(bytes.size()), true);
  exp_golomb_parser cooked(bytes.data(), static_cast<int>(bytes.size()), false);
  for (unsigned code = 0; code < std::size(kUeTable); ++code) {
    EXPECT_EQ(bp.exp_golomb_code(), code);
    EXPECT_EQ(raw.exp_golomb_code(), code);
    EXPECT_EQ(cooked.exp_golomb_code(), code);
  }
  EXPECT_FALSE(bp.overrun());
  EXPECT_FALSE(raw.overrun());

  // Each code alone, behind a 3-bit prefix so it starts mid-byte.
  for (unsigned code = 0; code < std::size(kUeTable); ++code) {
    const std::vector<unsigned char> one = pack(std::string("101") + kUeTable[code]);
    bits_parser p(packet_of(one));
    EXPECT_EQ(p.read_bits(3), 5u);
    EXPECT_EQ(p.exp_golomb_code(), code) << kUeTable[code];
  }
}

TEST(BitReaders, LongestAndOverlongCodes) {
  // 31 zeros, a one, 31 ones: 2^32 - 2, the largest ue(v).
  const std::vector<unsigned char> longest = pack(std::string(31, '0') + "1" + std::string(31, '1'));
  exp_golomb_parser a(longest.data(), static_cast<int>(longest.size()), true);
  EXPECT_EQ(a.exp_golomb_code(), 0xFFFFFFFEu);
  EXPECT_FALSE(a.overrun());

  // 32 zeros: no valid code; gives 0 and reports the overrun.
  const std::vector<unsigned char> overlong = pack(std::string(32, '0') + "1" + std::string(32, '1'));
  exp_golomb_parser b(overlong.data(), static_cast<int>(overlong.size()), true);
  EXPECT_EQ(b.exp_golomb_code(), 0u);
  EXPECT_TRUE(b.overrun());
}

TEST(BitReaders, ReadsFieldsMostSignificantFirst) {
  const unsigned char bytes[] = {0xA5, 0x0F};
  exp_golomb_parser p(bytes, 2, true);
  EXPECT_EQ(p.read_bits(0), 0);
  EXPECT_EQ(p.read_bits(-1), 0);
  EXPECT_EQ(p.read_bits(4), 0xA);
  EXPECT_EQ(p.read_bits(0), 0);
  EXPECT_EQ(p.read_bits(8), 0x50);
  EXPECT_EQ(p.read_bits(4), 0xF);
  EXPECT_TRUE(p.at_end());
  EXPECT_FALSE(p.overrun());

  const unsigned char four[] = {0xDE, 0xAD, 0xBE, 0xEF};
  bits_parser b(packet_of({four, four + 4}));
  EXPECT_EQ(b.read_bits(32), 0xDEADBEEFu);
  exp_golomb_parser e(four, 4, true);
  EXPECT_EQ(static_cast<unsigned>(e.read_bits(32)), 0xDEADBEEFu);
}

struct EpCase {
  std::vector<unsigned char> bytes;
  int bits;
  uint32_t cooked;  // with emulation-prevention bytes skipped
  uint32_t raw;     // every byte taken
};

TEST(BitReaders, EmulationPreventionBytes) {
  const EpCase kCases[] = {
      {{0x00, 0x00, 0x03, 0x01}, 24, 0x000001, 0x000003},
      {{0x00, 0x00, 0x03, 0x03}, 24, 0x000003, 0x000003},              // only the first 03 is inserted
      {{0x00, 0x00, 0x00, 0x03, 0x01}, 32, 0x00000001, 0x00000003},    // the two bytes just read count
      {{0x03, 0x00, 0x00, 0x03, 0x07}, 32, 0x03000007, 0x03000003},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}, 40, 0x0000000001, 0x0000030000},
      {{0x00, 0x03, 0x00, 0x00}, 32, 0x00030000, 0x00030000},           // one zero is not enough
      {{0x12, 0x00, 0x00, 0x03, 0x00, 0x03}, 32, 0x12000000, 0x12000003},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "case of " << c.bytes.size() << " bytes, first " << int(c.bytes[0]));
    // Reads of more than 32 bits keep the low 32 bits.
    bits_parser bp(packet_of(c.bytes));
    EXPECT_EQ(bp.read_bits(c.bits), c.cooked);
    exp_golomb_parser cooked(c.bytes.data(), static_cast<int>(c.bytes.size()), false);
    EXPECT_EQ(static_cast<uint32_t>(cooked.read_bits(c.bits)), c.cooked);
    exp_golomb_parser raw(c.bytes.data(), static_cast<int>(c.bytes.size()), true);
    EXPECT_EQ(static_cast<uint32_t>(raw.read_bits(c.bits)), c.raw);
  }
}

TEST(BitReaders, EmulationPreventionInsideACode) {
  // 16 zero bits, the skipped 03, then the prefix's one and a zero suffix:
  // 2^16 - 1.
  const std::vector<unsigned char> bytes = {0x00, 0x00, 0x03, 0x80, 0x00, 0x7F};
  bits_parser bp(packet_of(bytes));
  EXPECT_EQ(bp.exp_golomb_code(), 65535u);
  EXPECT_FALSE(bp.overrun());
}

TEST(BitReaders, NeverReadPastTheEnd) {
  // Exact-size heap blocks, so a read beyond them is an ASan report.
  {
    // 00 00 at the very end: the look-ahead for a 03 must stop at the end.
    std::unique_ptr<unsigned char[]> two(new unsigned char[2]{0x00, 0x00});
    exp_golomb_parser p(two.get(), 2, false);
    EXPECT_EQ(p.read_bits(16), 0);
    EXPECT_TRUE(p.at_end());
    EXPECT_FALSE(p.overrun());
    EXPECT_EQ(p.read_bits(8), 0);  // past the end: zeros
    EXPECT_TRUE(p.overrun());
    EXPECT_EQ(p.exp_golomb_code(), 0u);
  }
  {
    // A trailing 03 is skipped to the end.
    std::unique_ptr<unsigned char[]> three(new unsigned char[3]{0x00, 0x00, 0x03});
    exp_golomb_parser p(three.get(), 3, false);
    EXPECT_EQ(p.read_bits(16), 0);
    EXPECT_TRUE(p.at_end());
  }
  {
    // A code cut short in its suffix: the missing bits read as 0.
    std::unique_ptr<unsigned char[]> one(new unsigned char[1]{0x03});  // 000000 1 1
    exp_golomb_parser p(one.get(), 1, true);
    EXPECT_EQ(p.exp_golomb_code(), 63u + 32u);  // 2^6 - 1 + 0b100000
    EXPECT_TRUE(p.overrun());
  }
  {
    // The payload size bounds bits_parser, not the buffer's capacity.
    buffer_ptr p(new buffer_impl(64));
    std::fill(p.data(), p.data() + 64, 0xFF);
    p.set_payload_size(1);
    bits_parser b(p);
    EXPECT_EQ(b.read_bits(16), 0xFF00u);
    EXPECT_TRUE(b.overrun());
  }
  exp_golomb_parser none(nullptr, 10, false);
  EXPECT_EQ(none.read_bits(8), 0);
  EXPECT_TRUE(none.overrun());
  bits_parser empty((buffer_ptr()));
  EXPECT_EQ(empty.read_bits(8), 0u);
  EXPECT_TRUE(empty.at_end());
}

}  // namespace
