#pragma once

#include <cstddef>
#include <cstdint>

// The FEC settings that the client connection fills and the sources turn
// into their receive chain's FEC type and wait; on the wire, the 12-byte FEC
// settings block of the pull extension, push and peer-to-peer messages.
struct fec_info {
  static constexpr int kSize = 12;

  // Writes the block and returns 12; 0, with nothing written, when space is
  // smaller.
  int bufferize(unsigned char* out, size_t space) const;
  // Reads a block from the size bytes that the enclosing message's declared
  // length covers from the block's first byte on. Nothing is taken unless
  // they reach the size byte and the first flags; then each field when both
  // the block's size and those bytes cover it. Returns the block's size byte
  // (what the message reader skips), or 0 when the block was not taken.
  int debuffer(unsigned char const* bytes, size_t size);

  bool enabled = false;
  bool fec_content_aware = false;
  bool mode2 = false;           // the mode flag
  bool enabled_copy = false;    // the second enabled flag; a push acceptor grants FEC at
                                // 1501 ms or more of latency only when it is set
  int fec_overhead = 0;         // percent
  int fec_block_ms = 30;        // FEC block length
  char fec_type = 'T';          // 'U' marks the older FEC flavour
};
