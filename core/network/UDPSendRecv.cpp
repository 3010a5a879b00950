/*
 * Implements the server link on top of a UDP network. start registers the link as the network's
 * handler for its endpoint unless asked not to, stop removes that registration, and setEndpoint
 * moves it to a new endpoint. Received datagrams enter through handleReceive, which drops errors
 * and null or short buffers, filters the rest by ssrc, and hands what remains to sendrecv_logic's
 * handle_new_packet. Sends go to the network on the link's fixed socket index. DTLS outcomes
 * reported by the network are stored and forwarded to the sendrecv_handler.
 */
#include "core/network/UDPSendRecv.h"

#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/network/MMTP_v1.h"

// Counts live links across all threads; the constructor increments it and the destructor
// decrements it and logs the result.
std::atomic<int64_t> UDPSendRecv::m_active_objects{0};

UDPSendRecv::UDPSendRecv(boost::asio::io_context& io, std::shared_ptr<UDPNetwork> network, endpoint remote,
                         bool mmt, unsigned socket_index, bool serialise)
    : sendrecv_logic(io, serialise, mmt),
      network_(std::move(network)),
      endpoint_(std::move(remote)),
      socket_index_(socket_index) {
  ++m_active_objects;
}

UDPSendRecv::~UDPSendRecv() {
  const int64_t count = --m_active_objects;
  PELK_LOG(2, 0) << "UDPSendRecv::~UDPSendRecv - objects=" << count << " this=" << static_cast<void*>(this);
}

std::shared_ptr<UDPNetworkHandler> UDPSendRecv::as_handler() {
  // The aliasing constructor shares ownership with the sendrecv_logic control block while pointing
  // at the UDPNetworkHandler base. When the object is not yet owned by a shared_ptr, the result is
  // null.
  std::shared_ptr<sendrecv_logic> self = weak_from_this().lock();
  if (!self) return nullptr;
  return std::shared_ptr<UDPNetworkHandler>(self, static_cast<UDPNetworkHandler*>(this));
}

bool UDPSendRecv::start(std::shared_ptr<sendrecv_handler>) { return false; }

bool UDPSendRecv::start(std::shared_ptr<sendrecv_handler> handler, bool unregistered) {
  // Registration happens only after the base start succeeds, so a link that fails to start is
  // never registered with the network.
  if (!sendrecv_logic::start(std::move(handler))) return false;
  if (!unregistered && network_) network_->addHandler(endpoint_, as_handler());
  return true;
}

bool UDPSendRecv::stop() {
  PELK_LOG(2, 0) << "UDPSendRecv::stop()";
  // The registration is removed only when the base stop reports success.
  if (!sendrecv_logic::stop()) return false;
  if (network_) network_->removeHandler(endpoint_);
  return true;
}

bool UDPSendRecv::dtls_protected() const {
  // Needs both conditions: the last report said the server uses DTLS, and the network's own
  // handshake is complete.
  return network_ && server_is_dtls_.load() && network_->dtls_secured();
}

certificate_details const& UDPSendRecv::dtls_certificate_description() const {
  return details_ ? *details_ : certificate_details::no_details();
}

bool UDPSendRecv::send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool) {
  // The last argument is ignored; the second and third buffers go to the network along with the
  // first.
  if (!is_running() || !first || !network_) {
    PELK_LOG(1, 0) << "UDPSendRecv::send_packet - not running";
    return false;
  }
  return network_->send(endpoint_, socket_index_, first, second, third);
}

void UDPSendRecv::getLocalEndpoint(unsigned short* port) {
  if (port && network_) *port = network_->getPort(static_cast<int>(socket_index_));
}

void UDPSendRecv::getEndpoint(boost::asio::ip::address* address, unsigned short* port) {
  if (address) {
    boost::asio::ip::address a = endpoint_.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    *address = a;
  }
  if (port) *port = endpoint_.port();
}

void UDPSendRecv::setEndpoint(boost::asio::ip::address address, unsigned short port) {
  // The old endpoint is removed first so that it does not stay registered beside the new one.
  if (network_) network_->removeHandler(endpoint_);
  endpoint_ = endpoint(address, port);
  if (network_) network_->addHandler(endpoint_, as_handler());
}

bool UDPSendRecv::accepted(const unsigned char* p, size_t size, bool& mmt, uint32_t& ssrc_seen) {
  const unsigned ssrc = get_ssrc();
  const unsigned previous = get_previous_ssrc();
  mmt = PAYLOAD_TYPES::is_mmt(p);
  if (mmt) {
    ssrc_seen = 0;
    // For MMT packets the packet id must match the current ssrc, the previous ssrc (each cut to 16
    // bits), or 0.
    return MMTP_v1::compare_packet_id(p, size, static_cast<unsigned short>(ssrc)) ||
           MMTP_v1::compare_packet_id(p, size, static_cast<unsigned short>(previous)) ||
           MMTP_v1::compare_packet_id(p, size, 0);
  }
  // Bytes 8 and 9 are read little-endian: with p[8]=0x34 and p[9]=0x12, low is 0x1234. A session
  // ssrc of 0 accepts any packet.
  const uint16_t low = static_cast<uint16_t>(p[8] | p[9] << 8);
  // Used only for the log: new payload types show 16 bits, others show 32 bits taken from bytes 8
  // to 11.
  ssrc_seen = PAYLOAD_TYPES::is_new(PAYLOAD_TYPES::payload_type(p))
                  ? low
                  : (low | static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24);
  return ssrc == 0 || low == static_cast<uint16_t>(ssrc) || low == static_cast<uint16_t>(previous);
}

bool UDPSendRecv::handleReceive(const boost::system::error_code& error, unsigned long bytes, const buffer_ptr& packet,
                                bool receive_failed, std::optional<unsigned>) {
  // Returns false when the link is stopped or the ssrc is rejected. Errors and null or short
  // buffers are consumed with true. The tag is ignored.
  if (!is_running()) return false;
  if (error || receive_failed) {
    PELK_LOG(3, 0) << "UDPSendRecv::handleReceive - error = " << error.message() << " size = " << bytes;
    // Only a failed receive reaches the handler; a plain error_code is only logged.
    if (receive_failed) {
      if (std::shared_ptr<sendrecv_handler> handler = get_handler()) {
        handler->on_recv_failed(sendrecv_handler::SR_RECV_FAILED);
      }
    }
    return true;
  }
  if (!packet) {
    PELK_LOG(3, 0) << "UDPSendRecv::handleReceive - buffer is null. error=" << error.message();
    return true;
  }
  const size_t size = packet.payload_size();
  // At least 12 bytes are required so that accepted can read p[8] through p[11].
  if (size <= 11) {
    PELK_LOG(1, 0) << "UDPSendRecv::handleReceive - buffer too small";
    return true;
  }
  bool mmt = false;
  uint32_t ssrc_seen = 0;
  if (accepted(packet.data(), size, mmt, ssrc_seen)) return handle_new_packet(packet);
  PELK_LOG(2, 0) << "UDPSendRecv::handleReceive - ssrc error; ssrc=" << ssrc_seen << " expected=" << get_ssrc()
                 << " mmt=" << mmt << " prev=" << get_previous_ssrc();
  return false;
}

void UDPSendRecv::on_send_failed() {
  if (std::shared_ptr<sendrecv_handler> handler = get_handler()) {
    handler->on_send_failed(buffer_ptr(), sendrecv_handler::SR_SEND_FAILED);
  }
}

void UDPSendRecv::heartbeat() {
  if (std::shared_ptr<sendrecv_handler> handler = get_handler()) handler->heartbeat();
}

void UDPSendRecv::dtls_report_status(bool server_is_dtls, const certificate_details& details) {
  PELK_LOG(1, 0) << "UDPSendRecv::dtls_report_status - server_is_dtls " << server_is_dtls
                 << " certificate verification result: " << tls_verification::to_string(details.result);
  server_is_dtls_.store(server_is_dtls);
  // Details are kept only on a DTLS report, so a later non-DTLS report leaves the earlier details
  // in place.
  if (server_is_dtls) details_ = details;
  if (std::shared_ptr<sendrecv_handler> handler = get_handler()) {
    handler->on_dtls_report_status(server_is_dtls, details.result == tls_verification::verified);
  }
}

int UDPSendRecv::get_native_socket() {
  if (!network_) return -1;
  // Always returns socket 0's descriptor, whatever socket_index_ is.
  boost::asio::ip::udp::socket& socket = network_->sock0();
  return socket.is_open() ? socket.native_handle() : -1;
}

UDPSendRecv::endpoint UDPSendRecv::getEndpoint() { return endpoint_; }

void UDPSendRecv::disable_fast_send() {
  if (network_) network_->disable_fast_send();
}
