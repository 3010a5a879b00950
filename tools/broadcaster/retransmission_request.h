#pragma once

#include <cstdint>
#include <vector>

#include "core/common/buffer_ptr.h"

// Reads a native retransmission request as a test peer receives it (the
// broadcaster, the push feeder): the 12-byte header of an ARQ payload type,
// the u16 entry count at byte 12, then u16 sequence numbers from byte 16.
// Only the entries at hand are taken, whatever the count says. Stateless.
// False, sequences empty, when the packet is not such a request; declared
// receives the count the request claims.
bool read_retransmission_request(const buffer_ptr& packet, std::vector<uint16_t>& sequences, size_t& declared);
// The same for a progressive stream: u32 sequence numbers from byte 16 and
// the client's last good number after them (0 when it is not at hand).
bool read_progressive_retransmission_request(const buffer_ptr& packet, std::vector<uint32_t>& sequences,
                                             size_t& declared, uint32_t& last_good);
