#include "core/common/http_tools.h"

#include <array>

namespace {

// Every character's value: the alphabet's 0..63, 0 for any other.
constexpr std::array<unsigned char, 256> make_base64_values() {
  std::array<unsigned char, 256> values{};
  for (int c = 'A'; c <= 'Z'; ++c) values[c] = static_cast<unsigned char>(c - 'A');
  for (int c = 'a'; c <= 'z'; ++c) values[c] = static_cast<unsigned char>(c - 'a' + 26);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<unsigned char>(c - '0' + 52);
  values['+'] = 62;
  values['/'] = 63;
  return values;
}
constexpr std::array<unsigned char, 256> kBase64Values = make_base64_values();

unsigned base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

}  // namespace

std::string http_tools::base64_decode(const std::string& text) {
  // Written in place into room for every whole group, then cut to length:
  // the built-in roots are decoded this way at the first secure connection.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  unsigned group[4] = {0, 0, 0, 0};
  int place = 0;
  for (char c : text) {
    if (c == '=') {
      if (place >= 2) out[n++] = static_cast<char>((group[0] << 2) | (group[1] >> 4));
      if (place == 3) out[n++] = static_cast<char>(((group[1] << 4) | (group[2] >> 2)) & 0xFF);
      out.resize(n);
      return out;
    }
    group[place++] = base64_value(c);
    if (place == 4) {
      out[n++] = static_cast<char>((group[0] << 2) | (group[1] >> 4));
      out[n++] = static_cast<char>(((group[1] << 4) | (group[2] >> 2)) & 0xFF);
      out[n++] = static_cast<char>(((group[2] << 6) | group[3]) & 0xFF);
      place = 0;
    }
  }
  out.resize(n);
  return out;
}
