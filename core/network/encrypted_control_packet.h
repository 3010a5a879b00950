#pragma once

#include <atomic>
#include <cstdint>

#include "core/common/buffer_ptr.h"
#include "core/common/encryption.h"

// Process-wide vector counter of encrypted control packets: 0 at load, never
// reset, advanced by one atomic fetch-and-add per packet built, so no two
// packets that the process encrypts share a vector.
extern std::atomic<uint64_t> g_protocol_iv;

// Encrypted control packets (payload type 99): the 12-byte packet header in
// clear, the low 40 bits of the vector value (little-endian), then, encrypted
// with AES-CTR under the protocol key, a 16-bit check value and the control
// message. The 16-byte vector is the 40-bit value as a little-endian u64,
// written twice. Stateless apart from g_protocol_iv; the cipher belongs to one
// link and is used by the thread that sends or handles its packets.
class encrypted_control_packet {
 public:
  // This implementation's own check value; every peer must use the same.
  static constexpr uint16_t kCheckValue = 0xC3A5;
  static constexpr uint8_t kPayloadType = 99;
  static constexpr int kHeaderSize = 12;
  // Bytes an encrypted packet has beyond the plain one: vector value and check.
  static constexpr int kOverhead = 7;

  // Builds a packet from message, whose view holds 12 bytes reserved for the
  // header followed by the control message; message is not changed. header
  // receives the 12-byte packet header (payload type 99, the delivery class,
  // the counter's low 31 bits, the ssrc), body the vector value and the
  // encrypted check value and message: the two are sent as one datagram.
  // False, with header and body empty, when the message is shorter than 12
  // bytes or the cipher fails: nothing may then be sent.
  static bool seal(buffer_ptr const& message, encryption& cipher, uint16_t delivery_class,
                   uint32_t counter, uint32_t ssrc, buffer_ptr& header, buffer_ptr& body);

  // Opens a received datagram (view at its first byte) in place. False when
  // it is not an encrypted packet (no cipher, fewer than 2 bytes, or payload
  // type other than 99): its bytes are untouched. True otherwise, with drop
  // set when it must be thrown away (18 bytes or fewer, the cipher failed, a
  // wrong check value); an opened packet has its header moved up against the
  // message and the handle's view moved 7 bytes forward. The header still
  // reads payload type 99. Other handles to the buffer keep their views.
  static bool open(buffer_ptr& packet, encryption* cipher, bool& drop);
};
