/*
 * Takes a random test's seed from PELK_TEST_SEED, read as a decimal number, or else from the
 * steady clock's count, and prints it beside the test name.
 */
#include "tests/support/test_seed.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace pelk_test {

uint64_t test_seed(const char* test_name) {
  uint64_t seed;
  if (const char* env = std::getenv("PELK_TEST_SEED")) {
    seed = std::strtoull(env, nullptr, 10);
  } else {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::printf("%s: seed %llu (replay with PELK_TEST_SEED=%llu)\n", test_name,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  return seed;
}

}  // namespace pelk_test
