/*
 * Collects a candidate source's packets and turns its control information and failures into flags
 * for the adaptive logic. Packets go to the held list as they are. A live block carrying the
 * started flag records the first presentation time. In immediate exit mode the same block also
 * marks the candidate synchronised at once.
 */
#include "core/client/adaptive_handler.h"

#include "core/common/logging.h"
#include "core/flow/network_source.h"

namespace {
// The live block's flag with which the server marks the candidate stream as
// started for the switch; the block's 64-bit value is then its first PTS.
constexpr uint8_t kLiveSwitchStarted = 2;
}  // namespace

bool adaptive_handler::on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int sequence, unsigned,
                                               bool, std::optional<long long>, std::optional<long long> time_2) {
  if (!payload) return true;
  // A missing second time is held as 0.
  held_.push_back(delayed_buffer{time_2.value_or(0), sequence, false, payload});
  return true;
}

bool adaptive_handler::on_data_source_new_info(std::shared_ptr<data_source>,
                                               std::optional<data_source_info> const& info) {
  if (!info || (info->live.flags & kLiveSwitchStarted) == 0) return true;
  // The time is stored before its flag is raised, so a reader that sees has_first_pts also sees
  // the value.
  first_pts_.store(static_cast<int64_t>(info->live.value64));
  has_first_pts_.store(true);
  info_received_.store(true);
  PELK_LOG(2, 0) << "adaptive_handler::on_adaptive_new_info - ready; first_pts=" << info->live.value64;
  if (exit_mode_ == pelk::replace_exit_immediate) {
    PELK_LOG(2, 0) << "adaptive_handler::on_data_source_new_info - immediate switch";
    finalize();
  }
  return true;
}

void adaptive_handler::finalize() {
  PELK_LOG(2, 0) << "adaptive_handler::finalize";
  synced_.store(true);
  has_first_pts_.store(false);
}

void adaptive_handler::on_network_source_fatal_error(std::shared_ptr<network_source> source) {
  PELK_LOG(2, 0) << "adaptive_handler::on_network_source_fatal_error - source="
                 << (source ? source->get_stream_id() : std::string()) << " error="
                 << to_string(source ? source->last_error() : data_error_unknown);
  failed_.store(true);
}
