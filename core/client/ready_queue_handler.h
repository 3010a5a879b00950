#pragma once

#include "core/common/buffer_ptr.h"

// The owner of a ready queue (the client session, the single-stream
// listener), told of the queue's events. on_migrate_done comes on the reader
// thread (from GetPacket); every other call on the connection's worker
// thread. A call may not destroy the queue that makes it.
class ready_queue_handler {
 public:
  virtual ~ready_queue_handler() = default;

  // The first packet has been passed on.
  virtual void started() = 0;
  // A received packet of a progressive stream, before it is stored; true:
  // the owner consumed it.
  virtual bool on_file_part(buffer_ptr const& packet, unsigned sequence) = 0;
  // A released packet; true: the owner consumed it and it is not stored for
  // the reader.
  virtual bool on_frame(buffer_ptr const& packet, bool key, bool eof, int stream_index, unsigned sequence) = 0;
  // The speed factor at which the server should send a progressive stream.
  virtual void on_rate_adjust(double speed) = 0;
  // The reader has reached packets of another stream index.
  virtual void on_migrate_done(int stream_index) = 0;
  // The expected last sequence has been released.
  virtual void on_last_packet() {}
  // The frames queue went from empty to one stored packet.
  virtual void on_first_frame() = 0;
  // Nothing is left to read (raised by no ready queue of this system).
  virtual void on_no_frames() = 0;
};
