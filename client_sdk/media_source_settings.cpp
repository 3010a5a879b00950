/*
 * Pure helpers that map connect arguments and statistics to settings, plus bitrate_tracker, which
 * remembers the last reported bitrate between reads.
 */
#include "client_sdk/media_source_settings.h"

#include <cstdio>

#include "core/common/logging.h"

media_source_settings::fec_choice media_source_settings::fec_for_latency(uint32_t latency_ms) {
  if (latency_ms < 2000) return {2, 30};
  if (latency_ms < 6000) {
    // Linear fall: 4000 ms gives 30 × (1 − 2000/4000) = 15, and 5999 ms gives 0.0075, truncated to
    // 0.
    const double overhead = 30.0 * (1.0 - (static_cast<double>(latency_ms) - 2000.0) / 4000.0);
    return {2, static_cast<int32_t>(static_cast<float>(overhead))};
  }
  return {0, 0};
}

int32_t media_source_settings::decryption_key_type(size_t key_length) {
  switch (key_length) {
    case 32: return 0;
    case 48: return 1;
    case 64: return 2;
    default: return -1;
  }
}

uint32_t media_source_settings::network_bitrate(uint64_t bytes, int64_t elapsed_ms) {
  if (elapsed_ms <= 0) return 0;
  // Example: 1,000,000 bytes over 2000 ms gives 8,000,000,000 / 2000 = 4,000,000 bit/s.
  return static_cast<uint32_t>(bytes * 8000u / static_cast<uint64_t>(elapsed_ms));
}

std::string media_source_settings::version_text(int a, int b, int c, int d) {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", a, b, c, d);
  return text;
}

platform::number_ref bitrate_tracker::on_read(int64_t reported, const platform::number_array& available,
                                              platform::number_ref& current) {
  // The first read only records its bitrate, so the starting bitrate is never reported as a
  // switch.
  if (last_ == -1) last_ = reported;
  if (reported == last_ || !available || available->empty()) return nullptr;
  // last_ moves even when no alternative matches, so an unmatched bitrate is logged once, not on
  // every read.
  last_ = reported;
  for (const auto& n : *available) {
    if (n && n->int64_value() == reported) {
      current = n;
      return current;
    }
  }
  PELK_LOG(3, 0) << "bitrate_tracker::on_read - bitrate matches no alternative. bitrate=" << reported;
  return nullptr;
}
