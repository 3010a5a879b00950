/*
 * Masks command-line values through pelk_url_for_log. The C entry points run the C++ forms on a
 * copy of the text, reading null as empty, and copy the result into the caller's buffer.
 */
#include "tools/common/shown_argument.h"

#include <cstring>

#include "core/client/pelk_url_parser.h"

namespace {

// Copies at most size - 1 bytes and always terminates the copy; a null out or a zero size writes
// nothing and returns out.
const char* copy_out(const std::string& text, char* out, size_t size) {
  if (!out || size == 0) return out;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return out;
}

}  // namespace

std::string shown_argument(const std::string& text) { return pelk_url_for_log(text.c_str()); }

std::string shown_option(const std::string& text) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return shown_argument(text);
  return shown_argument(text.substr(0, equals)) + "=***";
}

extern "C" const char* shown_argument(const char* text, char* out, size_t size) {
  return copy_out(shown_argument(std::string(text ? text : "")), out, size);
}

extern "C" const char* shown_option(const char* text, char* out, size_t size) {
  return copy_out(shown_option(std::string(text ? text : "")), out, size);
}
