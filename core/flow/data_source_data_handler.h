#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/flow/data_source_info.h"

class data_source;

// Index of one of a source's alert conditions (0 to 31, see alertable).
using alerts_enum = unsigned;

// The consumer of a source's data and stream description (the client
// session, the single-stream listener). Called on the source's worker
// thread; a source passes itself by a strong reference.
class data_source_data_handler {
 public:
  virtual ~data_source_data_handler() = default;

  // A channel migration the source asked for has ended; the numbers are the
  // values of the server's reply.
  virtual void on_data_source_migrate_done(bool /*succeeded*/, int, unsigned, int) {}
  // One payload. header is empty from every source of this system; the two
  // times are the 90 kHz due and latest times for handing it on. false: the
  // consumer did not take it and the recovery chain keeps the packet.
  // Sources also pass null stuffing (sequence -333) and an empty payload
  // with all numbers 0 as a periodic tick.
  virtual bool on_data_source_new_data(buffer_ptr const& header, buffer_ptr const& payload, int sequence,
                                       unsigned timestamp, bool random_access,
                                       std::optional<long long> increasing_90khz_time_to_send,
                                       std::optional<long long> max_90khz_time_to_send) = 0;
  // The stream information arrived; the optional is empty when it came
  // without a description.
  virtual bool on_data_source_new_info(std::shared_ptr<data_source> source,
                                       std::optional<data_source_info> const& info) = 0;
  virtual bool on_data_source_info_update(std::shared_ptr<data_source> /*source*/,
                                          std::optional<data_source_info> const& /*info*/) {
    return true;
  }
  virtual bool on_data_source_custom_message(std::shared_ptr<data_source> /*source*/, unsigned /*type*/,
                                             std::vector<unsigned char> const& /*payload*/) {
    return true;
  }
  virtual void on_data_source_alert(std::shared_ptr<data_source> /*source*/, alerts_enum /*alert*/, bool /*set*/) {}
  // The first data packet of the stream entered the recovery chain.
  virtual void on_data_source_first_put() {}
  // The packet the peer announced as its last has been released.
  virtual void on_data_source_last_sequence(unsigned /*sequence*/) {}
};
