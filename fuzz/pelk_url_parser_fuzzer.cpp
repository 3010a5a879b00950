/*
 * Parses a URL for a channel capacity of 1 to 20. It traps on a successful parse that leaves a bad
 * count, no host, or a name that is missing or longer than the text. Ids over 127 characters trap
 * even when the parse fails.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/client/pelk_url_parser.h"

// First byte: the channel capacity (1 to 20); the rest: the URL text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // For example, first byte 45 gives 45 % 20 + 1 = 6.
  pelk_parsed_url url(data[0] % 20 + 1);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (url.parse(text.c_str())) {
    if (url.count < 1 || url.count > 20 || !url.host) __builtin_trap();
    for (int i = 0; i < url.count; ++i)
      if (!url.names[i] || std::strlen(url.names[i]) > text.size()) __builtin_trap();
  }
  if (std::strlen(url.node_id) > 127 || std::strlen(url.session_id) > 127) __builtin_trap();
  return 0;
}
