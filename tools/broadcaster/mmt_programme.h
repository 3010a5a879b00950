#pragma once

#include <cstdint>
#include <vector>

#include "tools/broadcaster/broadcaster_config.h"
#include "tools/broadcaster/mpu_packager.h"

// The MPUs of one or more one-track MP4s in the order the MMT mode sends
// them: fragment i of every track in turn (track k numbered from
// first_sequence + k x kTrackStride), then one more MPU of metadata per
// track, which closes the last sample of each. Plain function; no state.
struct mmt_programme {
  static constexpr uint32_t kTrackStride = 100000;
  static constexpr uint64_t kEpoch = 1000ull * 65536;  // presentation times start 1000 s in (1/65536 s)

  static std::vector<mmt_mpu> interleave(const std::vector<const mpu_packager*>& tracks,
                                         const mpu_packager::options& opt, uint32_t first_sequence = 100);
};
