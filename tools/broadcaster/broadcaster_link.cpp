/*
 * Sends the link's outgoing packets to one client endpoint through the shared network. Incoming
 * datagrams go to the request/reply logic, after the request's ssrc is copied so the reply carries
 * it.
 */
#include "tools/broadcaster/broadcaster_link.h"

#include "core/common/payload_types.h"

broadcaster_link::broadcaster_link(boost::asio::io_context& io, std::shared_ptr<UDPNetwork> network, endpoint peer)
    : sendrecv_logic(io, false, false), network_(std::move(network)), peer_(std::move(peer)) {}

bool broadcaster_link::send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third,
                                   bool) {
  // Sends on socket index 0 and ignores the trailing flag.
  if (!is_running() || !first || !network_) return false;
  return network_->send(peer_, 0, first, second, third);
}

bool broadcaster_link::handleReceive(const boost::system::error_code& error, unsigned long, const buffer_ptr& packet,
                                     bool receive_failed, std::optional<unsigned>) {
  if (error || receive_failed || !packet || packet.payload_size() < static_cast<uint32_t>(kHeaderSize)) return true;
  const unsigned char* p = packet.data();
  const unsigned type = PAYLOAD_TYPES::payload_type(p);
  if (type == kPlainType || type == 99) {
    // Bytes 8 to 11 are read little-endian: 01 02 03 04 gives ssrc 0x04030201.
    set_ssrc(static_cast<unsigned>(p[8] | p[9] << 8 | p[10] << 16 | static_cast<unsigned>(p[11]) << 24));
  }
  return handle_new_packet(packet);
}
