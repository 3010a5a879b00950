#include "core/common/http_tools.h"

namespace {

unsigned base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

std::string http_tools::base64_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned group[4] = {0, 0, 0, 0};
  int place = 0;
  for (char c : text) {
    if (c == '=') {
      if (place >= 2) out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
      if (place == 3) out.push_back(static_cast<char>(((group[1] << 4) | (group[2] >> 2)) & 0xFF));
      return out;
    }
    group[place++] = base64_value(c);
    if (place == 4) {
      out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<char>(((group[1] << 4) | (group[2] >> 2)) & 0xFF));
      out.push_back(static_cast<char>(((group[2] << 6) | group[3]) & 0xFF));
      place = 0;
    }
  }
  return out;
}
