#pragma once

// One step of a progressive store's speed list: at fill fraction threshold
// (0 to 1) the server is asked to send at speed times real time. Plain data,
// copied by value; ordered by threshold.
struct speed_limit {
  speed_limit(double threshold_, double speed_) : threshold(threshold_), speed(speed_) {}
  bool operator<(speed_limit const& o) const { return threshold < o.threshold; }

  double threshold;
  double speed;
};
