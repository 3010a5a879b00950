#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/number.h"

// The choices a media source derives from its connect arguments and its
// reports: error correction from the latency, the AES key size from the key
// text, the network bitrate of a statistics interval, the version text.
// Stateless; any thread.
class media_source_settings {
 public:
  struct fec_choice {
    int32_t fec_mode;
    int32_t fec_overhead;  // percent
  };
  // Below 2 s: mode 2 with 30 %; from 2 s the overhead falls linearly to 0
  // at 6 s (truncated); from 6 s no FEC.
  static fec_choice fec_for_latency(uint32_t latency_ms);

  // The result code of a decryption key of the wrong length.
  static constexpr int32_t kWrongKeyCode = -23;
  // 0 (AES-128), 1 (AES-192) or 2 (AES-256) for a hexadecimal key text of 32,
  // 48 or 64 characters; -1 for any other length.
  static int32_t decryption_key_type(size_t key_length);

  // Bits per second of `bytes` received over `elapsed_ms` (> 0), in unsigned
  // 64-bit arithmetic, truncated to 32 bits.
  static uint32_t network_bitrate(uint64_t bytes, int64_t elapsed_ms);

  // "a.b.c.d".
  static std::string version_text(int a, int b, int c, int d);
};

// Follows which alternative of an adaptive stream the reader's bytes belong
// to, and says when that is a switch to report. Used by the reader thread;
// the alternatives and the current bitrate are the caller's, which guards
// them with its own lock.
class bitrate_tracker {
 public:
  // A new reader run: nothing seen yet.
  void reset() { last_ = -1; }
  // `reported` is the bitrate a read gave. Updates `current` to the matching
  // alternative and returns it when this is a switch to report; null
  // otherwise. A bitrate that matches no alternative is logged, leaves
  // `current` alone and is not reported.
  platform::number_ref on_read(int64_t reported, const platform::number_array& available,
                               platform::number_ref& current);

 private:
  int64_t last_ = -1;
};
