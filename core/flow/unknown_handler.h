#pragma once

#include <cstdint>

// Optional hook of the demuxer: receives each TS packet (188 bytes) whose PID
// has no elementary-stream parser. Called on the demuxing thread.
class unknown_handler {
 public:
  virtual ~unknown_handler() = default;

  virtual void on_unknown_packet(int pid, const uint8_t* packet) = 0;
};
