#pragma once

#include <cstdint>

namespace pelk_test {

// The seed of a random test: PELK_TEST_SEED when set, else a fresh one.
// Printed so that a failing run can be replayed.
uint64_t test_seed(const char* test_name);

}  // namespace pelk_test
