// Holds the C++ codecs against the Python model of the native layouts
// (tests/tools/wire_model.py): the fixture holds messages that the C++
// writers and the model made, whole (R) and cut (T), each with the model's
// reading of it. The C++ readers must read the same fields, and write the
// whole ones back byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/support/test_seed.h"
#include "tests/tools/wire_kinds.h"

namespace {

TEST(WireModelFixture, CodecsAgreeWithTheModel) {
  std::ifstream in(PELK_TEST_DATA_DIR "/wire/messages.txt");
  ASSERT_TRUE(in) << "missing tests/data/wire/messages.txt";
  std::string line;
  int lines = 0;
  std::set<std::string> kinds;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++lines;
    const size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    ASSERT_NE(c, std::string::npos) << line;
    const std::string kind = line.substr(0, a), how = line.substr(a + 1, b - a - 1);
    const std::string hex = line.substr(b + 1, c - b - 1), expected = line.substr(c + 1);
    const wire_kinds::kind* k = wire_kinds::find(kind);
    ASSERT_NE(k, nullptr) << kind;
    wire_kinds::bytes data;
    ASSERT_TRUE(hex == "-" || wire_kinds::from_hex(hex, data)) << lines;
    kinds.insert(kind);
    EXPECT_EQ(k->dump(data), expected) << "line " << lines << " (" << kind << ")";
    if (how == "R") {
      EXPECT_EQ(wire_kinds::to_hex(k->rewrite(data)), hex) << "line " << lines;
    }
  }
  EXPECT_EQ(kinds.size(), wire_kinds::all().size()) << "every kind is in the fixture";
}

// Every reader, fed every prefix of valid messages in a buffer of exactly
// that many bytes (ASan sees any read past them), and odd declared lengths.
// A message cut to n bytes reads as the whole message declared n bytes long.
TEST(WireReaders, EveryPrefixIsReadSafely) {
  std::mt19937_64 rng(pelk_test::test_seed("WireReaders.EveryPrefixIsReadSafely"));
  auto without_length = [](std::string d) {
    const size_t at = d.find(" length=");
    if (at != std::string::npos) d.erase(at, d.find(' ', at + 1) - at);
    return d;
  };
  for (const auto& k : wire_kinds::all()) {
    for (int round = 0; round < 3; ++round) {
      const wire_kinds::bytes whole = k.generate(rng);
      ASSERT_FALSE(whole.empty()) << k.name;
      const bool message = k.dump(whole).rfind("magic=", 0) == 0;
      for (size_t n = 0; n <= whole.size(); ++n) {
        const wire_kinds::bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
        const std::string got = k.dump(cut);
        if (message && n >= 8) {
          wire_kinds::bytes shorter = whole;
          for (int i = 0; i < 4; ++i) shorter[4 + i] = static_cast<unsigned char>(n >> (8 * i));
          EXPECT_EQ(without_length(got), without_length(k.dump(shorter))) << k.name << " " << n;
        }
      }
      if (message) {
        for (uint32_t length : {0u, 13u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
          wire_kinds::bytes odd = whole;
          for (int i = 0; i < 4; ++i) odd[4 + i] = static_cast<unsigned char>(length >> (8 * i));
          k.dump(odd);
          k.rewrite(odd);
        }
      }
    }
  }
}

}  // namespace
