#pragma once

#include <cstddef>
#include <cstdint>

// The 22-byte QoS settings block of the pull request and reply and the push
// message and reply: size, retransmission base, maximum latency, FEC request
// and three optional values (-1 when not set).
struct qos_settings_block {
  static constexpr int kSize = 22;

  // Writes the block and returns 22; 0, with nothing written, when space is
  // smaller.
  int bufferize(unsigned char* out, size_t space) const;
  // Reads a block from the size bytes that the enclosing message's declared
  // length covers from the block's first byte on; each field is taken when
  // both the block's size and those bytes cover it. The retransmission base
  // is a legacy field: taken only from the older short block (size below 6),
  // otherwise it becomes 10. Returns the block's size byte, or 0 when the
  // block was not taken (fewer than 2 bytes).
  int debuffer(unsigned char const* bytes, size_t size);

  int32_t retransmission_base = 10;  // ms, the round-trip estimate; writers put 10
  int32_t max_latency = 0;           // ms
  uint8_t fec_requested = 0;         // a pushing peer asks for FEC; the pull client writes 0
  int32_t second_limit = -1;         // second optional receiver limit
  int32_t first_limit = -1;          // first optional receiver limit
  int32_t fec_block_time = -1;       // ms
};
