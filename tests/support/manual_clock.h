#pragma once

#include <cstdint>

#include "core/recovery/chain_clock.h"

namespace pelk_test {

// A chain clock in milliseconds that stands still until its owner moves `ms`.
class manual_clock : public chain_clock {
 public:
  explicit manual_clock(int64_t start_ms = 1000000) : ms(start_ms) {}
  int64_t query_ms() const override { return ms; }
  int64_t query_90khz() const override { return ms * 90; }
  uint32_t tick_count() const override { return static_cast<uint32_t>(ms); }
  int64_t ms;
};

}  // namespace pelk_test
