/*
 * Joins an in-memory file's pieces: size sums their payload sizes and copy_to lays them end to
 * end, both skipping null handles, so join fills exactly.
 */
#include "core/flow/virtual_file.h"

#include <cstring>

void virtual_file::push_to_vector(buffer_ptr piece) { pieces.push_back(std::move(piece)); }

size_t virtual_file::size() const {
  size_t total = 0;
  for (const auto& p : pieces) {
    if (p) total += p.payload_size();
  }
  return total;
}

void virtual_file::copy_to(uint8_t* out) const {
  for (const auto& p : pieces) {
    if (!p || p.payload_size() == 0) continue;
    std::memcpy(out, p.data(), p.payload_size());
    out += p.payload_size();
  }
}

std::vector<uint8_t> virtual_file::join() const {
  std::vector<uint8_t> out(size());
  // An empty file skips copy_to, as data() of an empty vector may be null.
  if (!out.empty()) copy_to(out.data());
  return out;
}
