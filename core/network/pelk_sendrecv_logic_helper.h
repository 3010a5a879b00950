#pragma once

#include <memory>

#include "core/common/buffer_ptr.h"
#include "core/common/encryption.h"

// The native flavour of the request/reply link's packet handling: control
// packets carry payload type 96 (plain) or 99 (encrypted) in the 12-byte
// packet header. Stateless; used on the link's thread.
class pelk_sendrecv_logic_helper {
 public:
  virtual ~pelk_sendrecv_logic_helper() = default;

  // Opens a payload-type-99 packet when a cipher is set (see
  // encrypted_control_packet::open). True when the packet was encrypted
  // (opened, or to be dropped: drop set); false for a plain packet, which
  // includes a type-99 packet while the link has no key.
  bool is_encrypted(buffer_ptr& packet, std::shared_ptr<encryption> const& cipher, bool& drop);
};
