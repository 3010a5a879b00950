#pragma once

#include <cstdint>

#include "core/common/buffer_ptr.h"

// Expands the run-length compact form of a transport stream. Two framings:
// 0xEF 0xFF and one run-length stream of the whole byte sequence, sync bytes
// included; or a sequence of packets, each 0xFF 0xFF (a null packet) or a
// run-length stream of exactly the 187 bytes after the sync byte. Either way
// at most seven 188-byte packets come out: a datagram whose expansion would
// pass that or the room of the output buffer is refused, counted and logged.
// A run-length stream: literal bytes, and the escapes 0xFF 0xFF 0x00 (FF FF),
// 0xFF 0xFF 0x01 (FF FF FF), 0xFF 0xFF n v (n copies of v, n 2 to 250),
// 0xFF 0xFF 0xFF (a literal 0xFF, reading on at the second 0xFF); 251 to 254
// are invalid. Escapes count only while three bytes remain.
// Threads: one ready queue's worker thread; no lock, no state but the count.
class ts_compressor {
 public:
  static constexpr int kMaxPackets = 7;
  static constexpr int kOutputSize = 1500;
  static constexpr int kMaxRun = 250;

  ts_compressor() = default;
  virtual ~ts_compressor();
  ts_compressor(const ts_compressor&) = delete;
  ts_compressor& operator=(const ts_compressor&) = delete;

  // A new 1500-byte buffer with in's offset, the bytes in front of it and
  // in's first and discontinuity flags, whose payload is the expansion of
  // the bytes at in's offset; buffer_ptr::empty() when refused. consumed =
  // the compact bytes used.
  buffer_ptr decompress(buffer_ptr const& in, int& consumed);
  buffer_ptr decompress(buffer_ptr const& in);

  // Expands one run-length stream into at most dst_len bytes; returns the
  // source bytes used, or -2 (a run does not fit), -1 (an escape's bytes do
  // not fit, or without produced: the output is not exactly dst_len bytes),
  // -4 (run length 251 to 254), -3 (a run's value byte is missing).
  // produced, when given, gets the bytes written.
  static int decompress_rle(const uint8_t* src, int src_len, uint8_t* dst, int dst_len, int* produced);

  // Datagrams refused so far.
  uint64_t refused() const { return refused_; }

 private:
  buffer_ptr refuse(const char* why, int at);

  uint64_t refused_ = 0;
};
