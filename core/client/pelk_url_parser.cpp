#include "core/client/pelk_url_parser.h"

#include <cstdlib>
#include <cstring>

namespace {

char* copy_text(const char* begin, size_t n) {
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  std::memcpy(out, begin, n);
  out[n] = '\0';
  return out;
}

char* copy_text(const std::string& s) { return copy_text(s.data(), s.size()); }

// Copies [begin, end) into a buffer of kPelkIdentitySize bytes, at most 127
// characters, zero-filled behind.
void fill_identity(char* out, const char* begin, const char* end) {
  std::memset(out, 0, kPelkIdentitySize);
  size_t n = static_cast<size_t>(end - begin);
  if (n > kPelkIdentitySize - 1) n = kPelkIdentitySize - 1;
  std::memcpy(out, begin, n);
}

// [begin, end) read whole as an unsigned decimal number no larger than max.
// Digits only: no sign, no blanks, at least one digit.
bool read_decimal(const char* begin, const char* end, uint64_t max, uint64_t& out) {
  if (begin == end) return false;
  uint64_t v = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// A bitrate in kilobits per second that still fits in bits per second.
constexpr uint64_t kMaxKbps = UINT64_MAX / 1000;

const char* last_of(const char* begin, const char* end, char c) {
  for (const char* p = end; p > begin; --p)
    if (p[-1] == c) return p - 1;
  return nullptr;
}

const char* first_of(const char* begin, const char* end, char c) {
  for (const char* p = begin; p < end; ++p)
    if (*p == c) return p;
  return nullptr;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

std::string pelk_decode_url_escaped_str(const std::string& text) {
  // One pass: a decoded byte is put back in front of the unread text, so a
  // "%" it forms is decoded again with the two characters after it.
  std::string in(text.c_str());  // up to the first zero byte
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '%') {
      out.push_back(in[i++]);
      continue;
    }
    const size_t following = in.size() - i - 1;
    const int hi = following >= 1 ? hex_value(static_cast<unsigned char>(in[i + 1])) : 0;
    const int lo = following >= 2 ? hex_value(static_cast<unsigned char>(in[i + 2])) : 0;
    const char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') break;
    if (following >= 2) i += 2;  // the two characters go; the byte takes the last one's place
    in[i] = decoded;
  }
  return out;
}

bool pelk_parse_fill_host_port(const char* begin, const char* end, char** host, uint16_t* port) {
  *host = nullptr;
  *port = 0;
  const char* colon = last_of(begin, end, ':');
  const char* bracket = last_of(begin, end, ']');
  const char* host_end = end;
  if (colon && bracket && (bracket + 1 == colon || colon < bracket))
    host_end = bracket;
  else if (colon)
    host_end = colon;
  const char* host_begin = begin;
  if (host_end == bracket && begin < end && *begin == '[') ++host_begin;

  const bool port_given = colon && (!bracket || colon > bracket);
  if (port_given) {
    uint64_t v = 0;
    if (colon + 1 != end && !read_decimal(colon + 1, end, 65535, v)) return false;
    *port = static_cast<uint16_t>(v);
  }
  *host = copy_text(host_begin, static_cast<size_t>(host_end - host_begin));
  return *host != nullptr;
}

bool pelk_parse_fill_channel_and_alts(const char* text, char** names, uint64_t* bitrates, int* count) {
  const int capacity = *count;
  const char* end = text + std::strlen(text);
  const char* query = first_of(text, end, '?');
  if (query && std::strncmp(query + 1, "kbps", 4) != 0) query = nullptr;

  std::string channel = pelk_decode_url_escaped_str(std::string(text, query ? query : end));
  while (!channel.empty() && channel.back() == ' ') channel.pop_back();
  // An escape that decodes to nothing names no channel either.
  if (channel.empty()) {
    *count = 0;
    return false;
  }
  names[0] = copy_text(channel);
  if (!names[0]) return false;
  bitrates[0] = 0;
  if (!query) {
    *count = 1;
    return true;
  }

  // "?kbps" and one more character, which may be anything but the end.
  const char* rate = query + 5 < end ? query + 6 : end;
  const char* amp = first_of(rate, end, '&');
  uint64_t kbps = 0;
  if (!read_decimal(rate, amp ? amp : end, kMaxKbps, kbps)) return false;
  bitrates[0] = kbps * 1000;
  if (!amp) {
    *count = 1;
    return true;
  }

  static const char kAlt[] = "&alt=";
  constexpr size_t kAltLen = sizeof(kAlt) - 1;
  for (int i = 1;; ++i) {
    if (i >= capacity || std::strncmp(amp, kAlt, kAltLen) != 0) {
      *count = i;
      return true;
    }
    const char* name_begin = amp + kAltLen;
    const char* comma = first_of(name_begin, end, ',');
    if (!comma) {
      *count = i;
      return false;
    }
    // A bitrate of digits, ended by the end of the text, a space or "&".
    const char* digits_end = comma + 1;
    while (digits_end < end && *digits_end >= '0' && *digits_end <= '9') ++digits_end;
    uint64_t alt_kbps = 0;
    const bool ended = digits_end == end || *digits_end == ' ' || *digits_end == '&';
    if (!ended || !read_decimal(comma + 1, digits_end, kMaxKbps, alt_kbps)) {
      *count = i;
      return false;
    }
    names[i] = copy_text(pelk_decode_url_escaped_str(std::string(name_begin, comma)));
    if (!names[i]) {
      *count = i;
      return false;
    }
    bitrates[i] = alt_kbps * 1000;
    amp = first_of(digits_end, end, '&');
    if (!amp) {
      *count = i + 1;
      return true;
    }
  }
}

int pelk_parse_path(const char* text, char** host, uint16_t* port, char** names, uint64_t* bitrates, int* count,
                    char* node_id, char* session_id) {
  if (host) *host = nullptr;
  if (port) *port = 0;
  if (!text || !host || !port || !names || !bitrates || !count || !node_id || !session_id || *count <= 0) {
    if (count) *count = 0;
    return 0;
  }
  for (int i = 0; i < *count; ++i) names[i] = nullptr;
  const char* end = text + std::strlen(text);
  const char* slash = first_of(text, end, '/');
  if (!slash) {
    *count = 0;
    return 0;
  }

  const char* at = last_of(text, slash, '@');
  const char* colon = first_of(text, slash, ':');
  if (at) {
    if (colon && colon < at) {
      fill_identity(node_id, text, colon);
      fill_identity(session_id, colon + 1, at);
    } else {
      fill_identity(node_id, text, at);
      fill_identity(session_id, at, at);
    }
  } else {
    std::memset(node_id, 0, kPelkIdentitySize);
    std::memset(session_id, 0, kPelkIdentitySize);
  }

  if (!pelk_parse_fill_host_port(at ? at + 1 : text, slash, host, port)) {
    pelk_parse_free_temp_data(names, 0, host);
    *count = 0;
    return 0;
  }
  if (slash + 1 == end) {
    pelk_parse_free_temp_data(names, 0, host);
    *count = 0;
    return 0;
  }
  if (!pelk_parse_fill_channel_and_alts(slash + 1, names, bitrates, count)) {
    pelk_parse_free_temp_data(names, 0, host);
    return 0;
  }
  return 1;
}

int pelk_parse_free_temp_data(char** names, int count, char** host) {
  if (host) {
    std::free(*host);
    *host = nullptr;
  }
  for (int i = 0; names && i < count; ++i) {
    std::free(names[i]);
    names[i] = nullptr;
  }
  return 1;
}

namespace {

// The one mask of the URL lines: the text from after the scheme's "://" up to
// the last "@" is hidden. The parser ends the user part at the last "@"
// before the first slash; a password holding a "/" moves its "@" behind that
// slash, where it looks like part of a channel name. A line cannot tell the
// two apart, so it hides everything up to the last "@" of the whole text.
// The text keeps a scheme only when it starts with one: a scheme name (a
// letter, then letters, digits, "+", "-" or ".") and "://" before any other
// "/", with the "@" behind it. Anything else before a "://" (an "@" or a ":"
// of a user part given without the scheme, as in "u:pw@h://x@host") is
// hidden with the rest. False when the text has no "@".
bool is_scheme_name(const std::string& text, size_t n) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (n == 0 || !letter(text[0])) return false;
  for (size_t i = 1; i < n; ++i) {
    const char c = text[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool hidden_part(const std::string& text, size_t& begin, size_t& end) {
  end = text.rfind('@');
  if (end == std::string::npos) return false;
  const size_t scheme = text.find("://");
  const bool scheme_first =
      scheme != std::string::npos && text.find('/') == scheme + 1 && is_scheme_name(text, scheme);
  begin = scheme_first && end >= scheme + 3 ? scheme + 3 : 0;
  return true;
}

}  // namespace

std::string pelk_url_for_log(const char* url) {
  if (!url) return "(null)";
  const std::string text(url);
  size_t begin = 0, end = 0;
  if (!hidden_part(text, begin, end)) return text;
  return text.substr(0, begin) + "***" + text.substr(end);
}

bool pelk_url_hidden_part_overruns(const char* url, size_t from) {
  if (!url) return false;
  const std::string text(url);
  size_t begin = 0, end = 0;
  if (from > text.size() || !hidden_part(text, begin, end)) return false;
  const size_t slash = text.find('/', from);
  return slash != std::string::npos && end > slash;
}

pelk_parsed_url::pelk_parsed_url(int capacity)
    : capacity_(capacity < 1 ? 1 : (capacity > kMaxChannels ? kMaxChannels : capacity)) {}

pelk_parsed_url::~pelk_parsed_url() { pelk_parse_free_temp_data(names, kMaxChannels, &host); }

bool pelk_parsed_url::parse(const char* text) {
  pelk_parse_free_temp_data(names, kMaxChannels, &host);
  count = capacity_;
  return pelk_parse_path(text, &host, &port, names, bitrates, &count, node_id, session_id) == 1;
}
