#include "core/network/pelk_sendrecv_logic_helper.h"

#include "core/network/encrypted_control_packet.h"

bool pelk_sendrecv_logic_helper::is_encrypted(buffer_ptr& packet,
                                              std::shared_ptr<encryption> const& cipher,
                                              bool& drop) {
  return encrypted_control_packet::open(packet, cipher.get(), drop);
}
