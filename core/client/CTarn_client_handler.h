#pragma once

#include <string>

#include "core/client/eConnectionStatus.h"
#include "core/client/sourceInfo.h"
#include "core/common/buffer_ptr.h"

// The event interface of a client connection towards the C API side (the
// pseudo client implements it). Called by the session and the single-stream
// listener on the handle's worker thread. Order: on_connection_status(1);
// on_stream_info and on_connection_status(2); frames, first frame, file parts
// and latency events while the stream runs; on_stream_stopped;
// on_connection_status(3); the connection object then reports 0 itself.
class CTarn_client_handler {
 public:
  virtual ~CTarn_client_handler() = default;

  virtual void on_stream_info(sourceInfo& info, bool progressive) = 0;
  virtual void on_stream_info_update() = 0;
  virtual void on_permanent_redirect(std::string const& /*address*/, std::string const& /*channel*/) {}
  // A part of a downloaded file; true when the handler took it.
  virtual bool on_file_part(buffer_ptr const& /*packet*/, unsigned /*sequence*/) { return false; }
  virtual bool on_stream_frame(buffer_ptr const& packet, bool key, bool eof, int stream_index) = 0;
  virtual void on_latency_updating() {}
  virtual void on_latency_updated(unsigned /*latency_ms*/) {}
  virtual void on_migrate_done(int stream_index, int bitrate, std::string const& channel_name) = 0;
  virtual void on_stream_started() = 0;
  virtual void on_stream_stopped() = 0;
  virtual void on_first_frame() = 0;
  virtual void on_no_frames() = 0;
  virtual void on_connection_status(eConnectionStatus status) = 0;
  virtual void report_adaptive_bitrate(unsigned /*bitrate*/) {}
};
