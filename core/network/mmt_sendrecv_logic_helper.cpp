/*
 * Classifies MMT control packets for the request/reply link. It finds the signalling message id
 * after the MMTP header and the signalling payload header, and maps ids to delivery classes. It
 * never reports encryption and always clears drop.
 */
#include "core/network/mmt_sendrecv_logic_helper.h"

#include "core/common/payload_types.h"
#include "core/network/MMTP_v1.h"
#include "core/network/sendrecv_handler.h"

bool mmt_sendrecv_logic_helper::is_message(buffer_ptr const& packet) {
  if (!packet || packet.payload_size() < 2) return false;
  return PAYLOAD_TYPES::is_mmt_message(packet.data());
}

int mmt_sendrecv_logic_helper::message_id(const unsigned char* p, size_t size) {
  const int header = MMTP_v1::get_size(p, size);
  // A header that fills the whole packet is rejected, so the signalling reader always gets at
  // least one byte.
  if (header < 0 || static_cast<size_t>(header) >= size) return -1;
  const int signalling = MMTP_payload_signalling::get_size(p + header, size - header);
  if (signalling <= 0) return -1;
  const size_t at = static_cast<size_t>(header) + static_cast<size_t>(signalling);
  // The at > size test runs first so that size - at cannot wrap. Two bytes must remain for the
  // big-endian id: with a header of 14 and signalling of 4, the id is bytes 18 and 19, which needs
  // size 20.
  if (at > size || size - at < 2) return -1;
  return p[at] << 8 | p[at + 1];
}

int mmt_sendrecv_logic_helper::get_type(buffer_ptr const& packet) {
  if (!packet) return -1;
  const int id = message_id(packet.data(), packet.payload_size());
  if (id < 0) return -1;
  return (id == 0x0207 || id == 0x0208 || id == 0x020A) ? 0 : 4;
}

bool mmt_sendrecv_logic_helper::is_encrypted(buffer_ptr&, std::shared_ptr<encryption> const&, bool& drop) {
  drop = false;
  return false;
}

void mmt_sendrecv_logic_helper::on_reply(buffer_ptr const& packet, sendrecv_handler& handler) {
  handler.on_mmt_reply(packet);
}

uint32_t mmt_sendrecv_logic_helper::get_ts(buffer_ptr const& packet) {
  if (!packet || packet.payload_size() < 8) return 0;
  return packet.ts();
}
