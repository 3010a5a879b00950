#pragma once

#include <memory>

#include "core/common/buffer_ptr.h"
#include "core/common/encryption.h"
#include "core/network/sendrecv_logic_helper.h"

// The native flavour of the request/reply link: control packets carry
// payload type 96 (plain) or 99 (encrypted) in the 12-byte packet header,
// their delivery class in bytes 2..3 and the message counter in bytes 4..7.
// Stateless; used on the link's thread.
class pelk_sendrecv_logic_helper : public sendrecv_logic_helper {
 public:
  static constexpr unsigned kPlainType = 96;
  static constexpr unsigned kEncryptedType = 99;

  bool is_message(buffer_ptr const& packet) override;
  int get_type(buffer_ptr const& packet) override;
  // Opens a payload-type-99 packet when a cipher is set (see
  // encrypted_control_packet::open). True when the packet was encrypted
  // (opened, or to be dropped: drop set); false for a plain packet, which
  // includes a type-99 packet while the link has no key.
  bool is_encrypted(buffer_ptr& packet, std::shared_ptr<encryption> const& cipher, bool& drop) override;
  void on_reply(buffer_ptr const& packet, sendrecv_handler& handler) override;
  // The message counter: bytes 4..7 with bit 31 cleared.
  uint32_t get_ts(buffer_ptr const& packet) override;
};
