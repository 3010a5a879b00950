#pragma once

// An FEC receiver kept across fuzz inputs: built once per code letter and
// pool choice (each holds 65536 packet slots and its staging), started over
// with a reset at every input, and driven by a clock that only moves on.
#include <cstdint>
#include <memory>
#include <type_traits>

#include "core/common/chunked_buffer_pool.h"
#include "core/recovery/mmt_receiver_fec.h"
#include "core/recovery/receiver_fec.h"
#include "tests/support/manual_clock.h"

namespace fuzz {

template <class Receiver>
struct kept_fec_receiver {
  kept_fec_receiver(unsigned char letter, bool with_pool) {
    if (with_pool) {
      pool = std::make_shared<chunked_buffer_pool>(1500, 4, false);
      pool->set_size(4);
    }
    if constexpr (std::is_same_v<Receiver, mmt_receiver_fec>) {
      rx = std::make_unique<Receiver>(letter, pool, &clock);
    } else {
      rx = std::make_unique<Receiver>(letter, pool, false, &clock);
    }
  }
  kept_fec_receiver(const kept_fec_receiver&) = delete;
  kept_fec_receiver& operator=(const kept_fec_receiver&) = delete;

  pelk_test::manual_clock clock{1000};
  std::shared_ptr<chunked_buffer_pool> pool;
  std::unique_ptr<Receiver> rx;
};

// The receiver for flags bit 0 (letter "U" instead of "T") and bit 1 (a
// pool), reset for a new input.
template <class Receiver>
kept_fec_receiver<Receiver>& kept_receiver_for(uint8_t flags) {
  static kept_fec_receiver<Receiver> kept[4] = {{'T', false}, {'U', false}, {'T', true}, {'U', true}};
  kept_fec_receiver<Receiver>& k = kept[flags & 3];
  k.rx->reset();
  k.rx->reset_stats();
  return k;
}

}  // namespace fuzz
