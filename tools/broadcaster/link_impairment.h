#pragma once

#include <cstdint>
#include <random>
#include <vector>

// What the broadcaster does to one class of its packets on their way out
// (first sends, retransmissions or FEC packets, each with its own model).
struct impairment_model {
  double loss = 0.0;         // independent loss probability (good state of the burst model)
  double burst_enter = 0.0;  // Gilbert-Elliott: enter the bad state with this per packet,
  double burst_leave = 1.0;  // leave it with this; every packet in the bad state is lost
  double reorder = 0.0;      // probability that a packet is held back
  int reorder_ms = 0;        // by up to this many milliseconds
  double duplicate = 0.0;    // probability that a second copy follows
  int delay_ms = 0;          // one-way delay of every packet (half the round trip it adds)
  // Packets judged with these indices (as the drop log counts them) are
  // lost whatever the draw: a test that needs a loss gets one for every seed.
  std::vector<uint64_t> drop;
};

// Decides, packet by packet, whether a packet is lost (and why), how many
// copies go out and how late each leaves. Deterministic for a model and a
// seed: the decisions of one class do not depend on how many packets of
// another class were judged. One thread (the broadcaster's loop).
class link_impairment {
 public:
  struct verdict {
    int copies = 1;                 // 0: dropped
    bool burst = false;             // dropped in the bad state of the burst model
    int64_t delay_us[2] = {0, 0};   // per copy, from now
  };

  link_impairment(const impairment_model& model, uint64_t seed);
  // A generator seed of its own for stream number `stream` of a peer seeded
  // with `seed` (splitmix64), so that the streams do not depend on each other.
  static uint64_t derive_seed(uint64_t seed, uint64_t stream);
  verdict judge();
  const impairment_model& model() const { return model_; }

 private:
  bool chance(double p);

  impairment_model model_;
  std::mt19937_64 random_;
  bool bad_ = false;
};
