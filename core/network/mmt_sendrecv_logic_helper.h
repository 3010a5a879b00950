#pragma once

#include <memory>

#include "core/common/buffer_ptr.h"
#include "core/common/encryption.h"
#include "core/network/sendrecv_logic_helper.h"

// The MMT flavour of the request/reply link: control packets are MMT
// signalling messages inside MMTP packets (big-endian). A message whose id is
// 0x0207, 0x0208 or 0x020A is one-way (class 0), every other one a reply of
// class 4. Nothing is encrypted here. Stateless; used on the link's thread.
class mmt_sendrecv_logic_helper : public sendrecv_logic_helper {
 public:
  bool is_message(buffer_ptr const& packet) override;
  // -1 when the MMTP header is not of version 01, or the packet does not
  // hold its MMTP header, its signalling payload header and the 2-byte id.
  int get_type(buffer_ptr const& packet) override;
  bool is_encrypted(buffer_ptr& packet, std::shared_ptr<encryption> const& cipher, bool& drop) override;
  void on_reply(buffer_ptr const& packet, sendrecv_handler& handler) override;
  // The packet's stored timestamp (buffer_ptr::ts).
  uint32_t get_ts(buffer_ptr const& packet) override;

  // The MMT message id, or -1 when it does not lie within the bytes.
  static int message_id(const unsigned char* p, size_t size);
};
