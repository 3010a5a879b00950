/*
 * Classifies native control packets from fixed header positions: the payload type in byte 1, the
 * little-endian delivery class in bytes 2..3 and the counter in bytes 4..7. Type-99 packets are
 * opened through encrypted_control_packet.
 */
#include "core/network/pelk_sendrecv_logic_helper.h"

#include "core/network/encrypted_control_packet.h"
#include "core/network/sendrecv_handler.h"

bool pelk_sendrecv_logic_helper::is_message(buffer_ptr const& packet) {
  if (!packet || packet.payload_size() < 2) return false;
  // Only the low 7 bits are the payload type, so the marker bit does not matter: byte 0xE0 gives
  // 96.
  const unsigned pt = packet.data()[1] & 0x7F;
  return pt == kPlainType || pt == kEncryptedType;
}

int pelk_sendrecv_logic_helper::get_type(buffer_ptr const& packet) {
  if (!packet || packet.payload_size() < 4) return -1;
  const unsigned char* p = packet.data();
  // Little-endian: bytes 0x04 0x00 give class 4.
  return p[2] | p[3] << 8;
}

bool pelk_sendrecv_logic_helper::is_encrypted(buffer_ptr& packet,
                                              std::shared_ptr<encryption> const& cipher,
                                              bool& drop) {
  return encrypted_control_packet::open(packet, cipher.get(), drop);
}

void pelk_sendrecv_logic_helper::on_reply(buffer_ptr const& packet, sendrecv_handler& handler) {
  handler.on_Tarn_reply(packet);
}

uint32_t pelk_sendrecv_logic_helper::get_ts(buffer_ptr const& packet) {
  if (!packet || packet.payload_size() < 8) return 0;
  const unsigned char* p = packet.data();
  return (static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
          static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24) &
         0x7FFFFFFFu;
}
