#pragma once

#include <cstdint>

// Optional hook of the demuxer that sees the program-specific information.
// Called on the demuxing thread.
class psi_handler {
 public:
  virtual ~psi_handler() = default;

  // Each PAT packet (188 bytes), after the PAT has been read.
  virtual void on_pat_packet(const uint8_t* packet) = 0;
  // Each PMT packet (188 bytes), after it has been processed.
  virtual void on_pmt_packet(const uint8_t* packet, int pcr_pid) = 0;
  // Each accepted PMT section, after it has been processed.
  virtual void on_pmt_section(const uint8_t* section, int size, int pcr_pid, int pmt_pid) = 0;
};
