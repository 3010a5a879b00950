#pragma once

namespace pelk {

// How a seek position is given, shared by the keepalive and pull messages,
// the sources and the ready queues.
enum seek_mode {
  seek_none = 0,
  seek_byte_offset = 1,
  seek_resume_position = 2,
  seek_percentage = 3,  // percent x 100
  // The names the sources use for the same two modes.
  seek_resume = seek_resume_position,
  seek_percent = seek_percentage,
};

}  // namespace pelk
