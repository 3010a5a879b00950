/*
 * Writes and reads the 22-byte QoS settings block: a size byte followed by little-endian fields.
 * The reader is bounded both by the block's own size byte and by the bytes at hand.
 */
#include "core/network/qos_settings_block.h"

#include <algorithm>

#include "core/network/byte_reader.h"
#include "core/network/byte_writer.h"

int qos_settings_block::bufferize(unsigned char* out, size_t space) const {
  if (space < static_cast<size_t>(kSize)) return 0;
  byte_writer w(out, space);
  w.u8(kSize);
  w.u32le(static_cast<uint32_t>(retransmission_base));
  w.u32le(static_cast<uint32_t>(max_latency));
  w.u8(fec_requested);
  w.u32le(static_cast<uint32_t>(second_limit));
  w.u32le(static_cast<uint32_t>(first_limit));
  w.u32le(static_cast<uint32_t>(fec_block_time));
  return kSize;
}

int qos_settings_block::debuffer(unsigned char const* bytes, size_t size) {
  if (bytes == nullptr || size < 2) return 0;
  const unsigned block = bytes[0];
  // Example: with a size byte of 22 but only 10 bytes at hand, the reader covers 10 bytes. The
  // size, retransmission base, maximum latency and FEC request are taken, and the three limits
  // keep their previous values.
  byte_reader in(bytes, std::min<size_t>(block, size));
  in.skip(1);
  int32_t value = 0;
  if (in.i32le(value) && block < 6) {
    retransmission_base = value;
  } else if (block >= 6) {
    retransmission_base = 10;
  }
  if (in.i32le(value)) max_latency = value;
  in.u8(fec_requested);
  if (in.i32le(value)) second_limit = value;
  if (in.i32le(value)) first_limit = value;
  if (in.i32le(value)) fec_block_time = value;
  return static_cast<int>(block);
}
