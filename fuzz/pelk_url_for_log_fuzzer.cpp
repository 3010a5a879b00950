// The URL lines' mask: whatever the text, no byte of a user part survives
// it. A user part is what the parser takes as node and session identity:
// the text before the last "@" ahead of the first "/", read from the start
// and, as the connect calls read it, after an exact "pelk://". The masked
// line must be the URL with one stretch that covers each user part replaced
// by "***" (or the URL itself when there is no "@"). Input: the URL text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/client/pelk_url_parser.h"

namespace {

// The user part [from, at) when the parser, reading from `from`, finds one.
bool user_part(const std::string& url, size_t from, size_t& at) {
  const size_t slash = url.find('/', from);
  if (slash == std::string::npos) return false;
  const size_t last = url.rfind('@', slash);
  if (last == std::string::npos || last < from || last == from) return false;
  at = last;
  return true;
}

// Whether line is url[0, b) + "***" + url[e, n) for some b <= begin and
// e >= end: the hidden stretch covers [begin, end).
bool hides(const std::string& url, const std::string& line, size_t begin, size_t end) {
  if (line.size() < 3 || line.size() > url.size() + 3) return false;
  const size_t kept = line.size() - 3;  // b + (n - e)
  for (size_t b = 0; b <= begin && b <= kept; ++b) {
    const size_t e = url.size() - (kept - b);
    if (e < end || e < b) continue;
    if (line.compare(0, b, url, 0, b) == 0 && line.compare(b, 3, "***") == 0 &&
        line.compare(b + 3, std::string::npos, url, e, std::string::npos) == 0)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string url(bytes.c_str());  // a C string ends at its first zero byte
  const std::string line = pelk_url_for_log(url.c_str());
  if (url.find('@') == std::string::npos) {
    if (line != url) __builtin_trap();
    return 0;
  }
  size_t at = 0;
  if (user_part(url, 0, at) && !hides(url, line, 0, at)) __builtin_trap();
  if (url.compare(0, 7, "pelk://") == 0 && user_part(url, 7, at) && !hides(url, line, 7, at)) __builtin_trap();
  // The last "@" itself stays: the line shows where the user part ended.
  if (line.find("***@") == std::string::npos) __builtin_trap();
  return 0;
}
