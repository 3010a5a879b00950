// Writes random native control messages, one a line as "<kind> <hex>", for
// tests/tools/wire_model.py to read (see make_wire_fixture.sh).
//   wire_fixture_gen [messages per kind] [seed]
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tests/tools/wire_kinds.h"

int main(int argc, char** argv) {
  const int per_kind = argc > 1 ? std::atoi(argv[1]) : 4;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(seed);
  for (const auto& k : wire_kinds::all()) {
    for (int i = 0; i < per_kind; ++i) {
      const auto bytes = k.generate(rng);
      if (bytes.empty()) {
        std::fprintf(stderr, "%s: the writer refused a generated record\n", k.name);
        return 1;
      }
      std::printf("%s %s\n", k.name, wire_kinds::to_hex(bytes).c_str());
    }
  }
  return 0;
}
