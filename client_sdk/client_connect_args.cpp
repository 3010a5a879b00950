/*
 * Accepts a URL only if it starts with the prefix in any case and holds only printable ASCII.
 * Converts UTF-8 to ASCII by decoding each multi-byte sequence to a code point; only U+00C0 to
 * U+00FF map through the table.
 */
#include "client_sdk/client_connect_args.h"

#include <cctype>
#include <cstdint>

namespace {
// U+00C0 to U+00FF without their accents; '?' where there is no ASCII letter.
constexpr char kLatin1Base[] = "AAAAAA?CEEEEIIII?NOOOOO??UUUUY??aaaaaa?ceeeeiiii?nooooo??uuuuy?y";
static_assert(sizeof kLatin1Base == 65);
}  // namespace

bool client_connect_args::url_acceptable(const std::optional<std::string>& url) {
  if (!url) return false;
  static const std::string kPrefix = "pelk://";
  if (url->size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>((*url)[i])) != kPrefix[i]) return false;
  for (unsigned char c : *url)
    if (c < 32 || c > 126) return false;
  return true;
}

std::string client_connect_args::ascii_lossy(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The length of the sequence and its first bits.
    int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    // A lead byte of no known form gets -1, its bits are unused, and it becomes '?'.
    uint32_t cp = extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= utf8.size() || (static_cast<unsigned char>(utf8[j]) & 0xC0) != 0x80) {
        extra = -1;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[j]) & 0x3F);
    }
    // Only the lead byte is consumed, so the bytes after it are read again as their own
    // characters.
    if (extra < 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    // Example: C3 A9 decodes to 0xE9, index 0x29, which gives 'e'.
    out.push_back(cp >= 0xC0 && cp <= 0xFF ? kLatin1Base[cp - 0xC0] : '?');
    i = j;
  }
  return out;
}
