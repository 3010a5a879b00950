/*
 * Parses native ARQ requests as a test peer receives them. read_entries checks the payload type
 * and the 16-byte minimum, takes the count from bytes 12 and 13, and reads as many little-endian
 * entries as both that count and the bytes at hand allow. The progressive form then reads the last
 * good number that follows the entries.
 */
#include "tools/broadcaster/retransmission_request.h"

#include <algorithm>

#include "core/common/payload_types.h"

namespace {

// The entries of width sizeof(T) from byte 16, those at hand only.
template <class T>
bool read_entries(const buffer_ptr& packet, std::vector<T>& sequences, size_t& declared) {
  sequences.clear();
  declared = 0;
  const size_t size = packet ? packet.payload_size() : 0;
  if (size < 16 || !PAYLOAD_TYPES::is_arq(PAYLOAD_TYPES::payload_type(packet.data()))) return false;
  const unsigned char* p = packet.data();
  declared = static_cast<size_t>(p[12] | p[13] << 8);
  // Example: with 10 declared, a 30-byte request of u16 entries holds (30 - 16) / 2 = 7 entries,
  // so only 7 are read.
  const size_t count = std::min(declared, (size - 16) / sizeof(T));
  sequences.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* e = p + 16 + sizeof(T) * i;
    uint32_t v = 0;
    for (size_t b = 0; b < sizeof(T); ++b) v |= static_cast<uint32_t>(e[b]) << (8 * b);
    sequences.push_back(static_cast<T>(v));
  }
  return true;
}

}  // namespace

bool read_retransmission_request(const buffer_ptr& packet, std::vector<uint16_t>& sequences, size_t& declared) {
  return read_entries(packet, sequences, declared);
}

bool read_progressive_retransmission_request(const buffer_ptr& packet, std::vector<uint32_t>& sequences,
                                             size_t& declared, uint32_t& last_good) {
  last_good = 0;
  if (!read_entries(packet, sequences, declared)) return false;
  const size_t at = 16 + 4 * sequences.size();
  // The four bytes after the entries can be the last good number only when every declared entry
  // was present; otherwise last_good stays 0.
  if (sequences.size() == declared && at + 4 <= packet.payload_size()) {
    const unsigned char* p = packet.data() + at;
    last_good = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
  }
  return true;
}
