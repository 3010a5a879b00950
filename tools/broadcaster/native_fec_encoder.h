#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/buffer_ptr.h"

// The sending side of native FEC, as the test peers (the broadcaster and the
// in-process loss simulation) put it on the wire: FEC packets of payload type
// 84 (letter 'T', the GF(2^16) code) or 85 ('U', the GF(2^8) code) that
// protect one block of data packets. Stateless functions; any thread.

// `count` FEC packets protecting `data`, the packets of block `block` (10
// bits) as sent, with consecutive 16-bit sequence numbers (bytes 2-3). Each
// data symbol is the whole packet zero-padded to the longest (rounded for
// the code) plus its length as a little-endian u16; FEC packet j is code
// symbol k + j. word_8 goes into bytes 8-11 of each FEC packet (the stream's
// ssrc, which receivers check there). Empty when data is empty, count is not
// positive or the code refuses k + count symbols.
std::vector<buffer_ptr> make_native_fec_packets(unsigned char letter, unsigned block,
                                                const std::vector<buffer_ptr>& data, int count, uint32_t word_8);

// Writes a 10-bit FEC block number into a native data packet: bits 0-7 into
// byte 0, bit 8 into bit 7 of byte 1, bit 9 into bit 7 of byte 7.
void set_native_fec_block(const buffer_ptr& packet, unsigned block);

// `count` MMT AL-FEC repair packets for `source`, whole MMTP source packets
// (SS_ID tails included) with consecutive SS_IDs from ss_start: each is the
// MMTP header `header` (header_size bytes, FEC type 2) with its sequence
// number (bytes 8-11, big-endian) advanced by one per packet, the 13-byte
// repair FEC payload ID (SS_Start, RSB_length = count, RS_ID, SSB_length),
// then the GF(2^8) parity of the source packets zero-padded to the longest.
// Empty when source is empty, count is not positive, header_size is below 12
// or the code refuses k + count symbols.
std::vector<buffer_ptr> make_mmt_repair_packets(const std::vector<buffer_ptr>& source, uint32_t ss_start, int count,
                                                const unsigned char* header, size_t header_size);
