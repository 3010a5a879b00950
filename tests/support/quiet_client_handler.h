#pragma once

#include <string>

#include "core/client/CTarn_client_handler.h"

namespace pelk_test {

// A connection event interface that takes every event and does nothing;
// tests and benchmarks override the events they watch. Called on the
// handle's worker thread.
class quiet_client_handler : public CTarn_client_handler {
 public:
  void on_stream_info(sourceInfo&, bool) override {}
  void on_stream_info_update() override {}
  bool on_stream_frame(buffer_ptr const&, bool, bool, int) override { return false; }
  void on_migrate_done(int, int, std::string const&) override {}
  void on_stream_started() override {}
  void on_stream_stopped() override {}
  void on_first_frame() override {}
  void on_no_frames() override {}
  void on_connection_status(eConnectionStatus) override {}
};

}  // namespace pelk_test
