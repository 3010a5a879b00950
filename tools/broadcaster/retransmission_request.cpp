#include "tools/broadcaster/retransmission_request.h"

#include <algorithm>

#include "core/common/payload_types.h"

bool read_retransmission_request(const buffer_ptr& packet, std::vector<uint16_t>& sequences, size_t& declared) {
  sequences.clear();
  declared = 0;
  const size_t size = packet ? packet.payload_size() : 0;
  if (size < 16 || !PAYLOAD_TYPES::is_arq(PAYLOAD_TYPES::payload_type(packet.data()))) return false;
  const unsigned char* p = packet.data();
  declared = static_cast<size_t>(p[12] | p[13] << 8);
  const size_t count = std::min(declared, (size - 16) / 2);  // entries at hand only
  sequences.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    sequences.push_back(static_cast<uint16_t>(p[16 + 2 * i] | p[17 + 2 * i] << 8));
  }
  return true;
}
