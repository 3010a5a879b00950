#pragma once

#include <cstdint>
#include <memory>

#include "core/common/buffer_ptr.h"
#include "core/common/encryption.h"

class sendrecv_handler;

// The flavour of a request/reply link: how it recognises its control packets,
// reads their delivery class and the key its sends and replies are saved
// under, opens encrypted ones and hands matched replies on. The link holds
// one, chosen at construction. Stateless; used on the link's thread. Every
// operation takes a packet whose view holds at least 12 bytes.
class sendrecv_logic_helper {
 public:
  virtual ~sendrecv_logic_helper() = default;

  // The packet is a control packet of this flavour.
  virtual bool is_message(buffer_ptr const& packet) = 0;
  // Its delivery class; -1 when the class cannot be read from the bytes at
  // hand (the packet is then dropped).
  virtual int get_type(buffer_ptr const& packet) = 0;
  // Decrypts the packet in place when it is encrypted: true when it was
  // (opened, or to be dropped: drop set), false for a plain packet.
  virtual bool is_encrypted(buffer_ptr& packet, std::shared_ptr<encryption> const& cipher, bool& drop) = 0;
  // Hands a reply to the handler.
  virtual void on_reply(buffer_ptr const& packet, sendrecv_handler& handler) = 0;
  // The key under which sends and replies are saved.
  virtual uint32_t get_ts(buffer_ptr const& packet) = 0;
};
