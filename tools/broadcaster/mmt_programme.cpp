/*
 * Orders the MPUs of several tracks round-robin by fragment index and skips tracks that have run
 * out. It then appends one metadata-only MPU for each non-empty track, and an empty track list
 * gives no MPUs.
 */
#include "tools/broadcaster/mmt_programme.h"

#include <algorithm>

std::vector<mmt_mpu> mmt_programme::interleave(const std::vector<const mpu_packager*>& tracks,
                                               const mpu_packager::options& opt, uint32_t first_sequence) {
  std::vector<mmt_mpu> out;
  size_t rounds = 0;
  for (const mpu_packager* t : tracks) rounds = std::max(rounds, t->fragments().size());
  for (size_t i = 0; i < rounds; ++i) {
    for (size_t k = 0; k < tracks.size(); ++k) {
      const mpu_packager& t = *tracks[k];
      if (i >= t.fragments().size()) continue;
      mmt_mpu m;
      // Each track has its own sequence range: first_sequence 100, track 1, fragment 3 gives 100 +
      // 100000 + 3 = 100103.
      m.sequence = first_sequence + static_cast<uint32_t>(k) * kTrackStride + static_cast<uint32_t>(i);
      m.presentation_ntp = t.presentation_time(i, kEpoch) << 16;
      m.payloads = t.mpu_payloads(i, m.sequence, opt);
      out.push_back(std::move(m));
    }
  }
  for (size_t k = 0; k < tracks.size(); ++k) {
    const mpu_packager& t = *tracks[k];
    if (t.fragments().empty()) continue;
    mmt_mpu m;
    // Numbered just after the track's last fragment, so 5 fragments on track 0 give 105. Only the
    // metadata payloads from fragment 0's packaging are kept.
    m.sequence = first_sequence + static_cast<uint32_t>(k) * kTrackStride + static_cast<uint32_t>(t.fragments().size());
    for (const buffer_ptr& p : t.mpu_payloads(0, m.sequence, opt)) {
      if (mpu_packager::is_metadata(p)) m.payloads.push_back(p);  // MPU metadata only
    }
    out.push_back(std::move(m));
  }
  return out;
}
