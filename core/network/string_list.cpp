/*
 * Converts the string list between bytes and vectors through byte_reader and byte_writer, the
 * pointer forms wrapping the reader and writer forms.
 */
#include "core/network/string_list.h"

#include <climits>

#include "core/network/byte_reader.h"
#include "core/network/byte_writer.h"

namespace string_list {

bool read(byte_reader& in, std::vector<std::string>& out) {
  out.clear();
  uint16_t count = 0;
  if (!in.u16le(count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    std::string s;
    if (!in.str(s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

int read(unsigned char const* bytes, size_t size, std::vector<std::string>& out) {
  // The size is capped at INT_MAX so the position returned as int cannot overflow.
  byte_reader in(bytes, size < static_cast<size_t>(INT_MAX) ? size : static_cast<size_t>(INT_MAX));
  if (!read(in, out)) return -1;
  return static_cast<int>(in.position());
}

bool write(byte_writer& out, std::vector<std::string> const& list) {
  if (list.size() > 0xFFFF) return false;
  out.u16le(static_cast<uint16_t>(list.size()));
  for (const auto& s : list) out.str(s);
  // The writer's ok() carries any failure from the count or the strings, so one result covers them
  // all.
  return out.ok();
}

int write(unsigned char* out, size_t space, std::vector<std::string> const& list) {
  byte_writer w(out, space < static_cast<size_t>(INT_MAX) ? space : static_cast<size_t>(INT_MAX));
  if (!write(w, list)) return 0;
  return static_cast<int>(w.position());
}

}  // namespace string_list
