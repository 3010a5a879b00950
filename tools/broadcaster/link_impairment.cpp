/*
 * Derives independent generator seeds with splitmix64 and decides, one call of judge() per packet,
 * whether a packet is lost and how late its copies leave. judge() advances the generator and the
 * burst state in bad_, so verdicts depend on the order of calls. A packet in the bad state is lost
 * before the independent loss is looked at.
 */
#include "tools/broadcaster/link_impairment.h"

uint64_t link_impairment::derive_seed(uint64_t seed, uint64_t stream) {
  // Each stream number gives a different starting point; the two multiply-xorshift rounds spread
  // it over all 64 bits.
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (stream + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

link_impairment::link_impairment(const impairment_model& model, uint64_t seed) : model_(model), random_(seed) {}

bool link_impairment::chance(double p) {
  // Draws nothing at 0 or 1, so how many values a call uses depends on the model only, never on
  // earlier outcomes.
  if (p <= 0.0) return false;
  if (p >= 1.0) return true;
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p;
}

link_impairment::verdict link_impairment::judge() {
  verdict v;
  // Every decision draws the same number of values whatever the outcome, so
  // a change in one probability does not shift the others' sequence.
  const bool enter = chance(model_.burst_enter);
  const bool leave = chance(model_.burst_leave);
  const bool lost = chance(model_.loss);
  const bool held = chance(model_.reorder);
  const bool twice = chance(model_.duplicate);
  // Drawn whether or not the packet is held, to keep the draw count fixed.
  const int64_t hold_us =
      model_.reorder_ms > 0 ? std::uniform_int_distribution<int64_t>(1, int64_t{model_.reorder_ms} * 1000)(random_) : 0;
  // leave is looked at only in the bad state and enter only in the good one; a packet that enters
  // the bad state is lost itself.
  if (bad_) {
    if (leave) bad_ = false;
  } else if (enter) {
    bad_ = true;
  }
  const int64_t base = int64_t{model_.delay_ms} * 1000;
  if (bad_) {
    v.copies = 0;
    v.burst = true;
    return v;
  }
  if (lost) {
    v.copies = 0;
    return v;
  }
  // With delay 20 ms, reorder_ms 50 and the packet held, the first copy leaves 20000 us plus 1 to
  // 50000 us later.
  v.delay_us[0] = base + (held ? hold_us : 0);
  if (twice) {
    v.copies = 2;
    // The duplicate trails its first copy by 100 us.
    v.delay_us[1] = v.delay_us[0] + 100;
  }
  return v;
}
