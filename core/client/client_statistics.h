#pragma once

#include <stdint.h>

/* PELK_CONNECTION_STATS, the connection part of a statistics query: filled
   by the session (or the single-stream listener), the connection object
   (error) and the C API (reconnections, status and its time). The two text
   pointers point into the connection's own copy of the certificate details
   and stay valid until the next statistics query on the handle. Declared
   with the exported functions. */
#include "core/client/pelk.h"

#ifdef __cplusplus

#include <algorithm>
#include <cstring>
#include <string>

// Copies text into a fixed text field of the statistics the way strncpy
// does: zero-padded, not terminated when the text fills it.
inline void copy_stats_field(char (&field)[16], std::string const& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
}

// The reader-side counters of a connection: the ready queue's late drops,
// then the two source flags (multicast source, multicast of this system).
struct client_statistics {
  uint64_t late_drops = 0;
  uint8_t using_multicast = 0;
  uint8_t pelk_multicast = 0;
  uint8_t reserved[6] = {0, 0, 0, 0, 0, 0};
};
#endif
