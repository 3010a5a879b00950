/*
 * Runs a request/reply link to one peer over a shared UDPNetwork by becoming that network's
 * acceptor. Received datagrams pass a 16-bit ssrc filter before they reach the base logic. Each
 * accepted datagram moves the stored endpoint to its sender, so sends go to whoever spoke last.
 * start wires the link in and stop takes it out again. The endpoint is read and written under
 * endpoint_mutex_ so that a send never sees a half-written address.
 */
#include "core/network/P2PSendRecv.h"

#include "core/common/logging.h"
#include "core/common/payload_types.h"

P2PSendRecv::P2PSendRecv(boost::asio::io_context& io, std::shared_ptr<UDPNetwork> network, endpoint remote,
                         bool serialise)
    : sendrecv_logic(io, serialise, false), network_(std::move(network)), endpoint_(std::move(remote)) {
  PELK_LOG(2, 0) << "P2PSendRecv::P2PSendRecv";
}

P2PSendRecv::~P2PSendRecv() = default;

std::shared_ptr<UDPNetworkAcceptor> P2PSendRecv::as_acceptor() {
  // The aliasing constructor shares ownership with the sendrecv_logic control block while pointing
  // at the UDPNetworkAcceptor base. The result is null when the object is not owned by a
  // shared_ptr.
  std::shared_ptr<sendrecv_logic> self = weak_from_this().lock();
  if (!self) return nullptr;
  return std::shared_ptr<UDPNetworkAcceptor>(self, static_cast<UDPNetworkAcceptor*>(this));
}

// Always refuses, so the link can only be started through the two-argument form that installs the
// acceptor.
bool P2PSendRecv::start(std::shared_ptr<sendrecv_handler>) { return false; }

bool P2PSendRecv::start(std::shared_ptr<sendrecv_handler> handler, bool) {
  if (!sendrecv_logic::start(std::move(handler))) return false;
  // Without a network the link counts as running, but send_packet refuses and nothing is received.
  if (!network_) return true;
  network_->setAcceptor(as_acceptor());
  // A network without sockets (custom I/O) has no socket to allow broadcast on.
  boost::asio::ip::udp::socket& socket = network_->sock0();
  if (socket.is_open()) {
    boost::system::error_code ec;
    socket.set_option(boost::asio::socket_base::broadcast(true), ec);
    if (ec) {
      // A broadcast refusal is only logged; start still reports success.
      PELK_LOG(3, 0) << "P2PSendRecv::start - set_option(broadcast) - ec = " << ec.message();
    }
  }
  return true;
}

bool P2PSendRecv::stop() {
  PELK_LOG(2, 0) << "P2PSendRecv::stop()";
  // When the base refuses the stop, the acceptor stays installed.
  if (!sendrecv_logic::stop()) return false;
  if (network_) network_->setAcceptor(nullptr);
  return true;
}

bool P2PSendRecv::send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool) {
  if (!is_running() || !first || !network_) {
    PELK_LOG(1, 0) << "P2PSendRecv::send_packet - not running";
    return false;
  }
  // The datagram goes out on socket 0 to the endpoint as it stands now; the trailing flag is
  // ignored.
  return network_->send(getEndpoint(), 0, first, second, third);
}

void P2PSendRecv::getLocalEndpoint(unsigned short* port) {
  if (port && network_) *port = network_->getPort(0);
}

P2PSendRecv::endpoint P2PSendRecv::getEndpoint() {
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  return endpoint_;
}

void P2PSendRecv::getEndpoint(boost::asio::ip::address* address, unsigned short* port) {
  // The endpoint is copied once under the lock, so the address and port always come from the same
  // endpoint.
  const endpoint current = getEndpoint();
  if (address) {
    boost::asio::ip::address a = current.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    *address = a;
  }
  if (port) *port = current.port();
}

void P2PSendRecv::setEndpoint(boost::asio::ip::address address, unsigned short port) {
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  endpoint_ = endpoint(address, port);
}

void P2PSendRecv::handleReceive(const boost::system::error_code& error, unsigned long length,
                                const buffer_ptr& datagram, unsigned, endpoint from, std::optional<unsigned>,
                                std::shared_ptr<DTLSHolder>) {
  if (!is_running()) return;
  if (error) {
    PELK_LOG(3, 0) << "P2PSendRecv::handleReceive - error = " << error.message() << " size = " << length;
    return;
  }
  if (!datagram) {
    PELK_LOG(3, 0) << "P2PSendRecv::handleReceive - buffer is null. error=" << error.message();
    return;
  }
  const size_t size = datagram.payload_size();
  // At least 12 bytes are needed because bytes 8 to 11 hold the ssrc.
  if (size <= 11) {
    PELK_LOG(1, 0) << "P2PSendRecv::handleReceive - buffer too small";
    return;
  }
  // Read as a native packet whatever it is (no MMTP test).
  const unsigned char* p = datagram.data();
  const unsigned ssrc = get_ssrc();
  // The low 16 bits are read little-endian: bytes 8=0x34 and 9=0x12 give 0x1234, which matches an
  // ssrc of 0xABCD1234.
  const uint16_t low = static_cast<uint16_t>(p[8] | p[9] << 8);
  // The previous ssrc is accepted too, so packets still in flight after an ssrc change pass. The
  // endpoint is updated before handling, so any reply goes to this sender.
  if (ssrc == 0 || low == static_cast<uint16_t>(ssrc) || low == static_cast<uint16_t>(get_previous_ssrc())) {
    {
      std::lock_guard<std::mutex> lock(endpoint_mutex_);
      endpoint_ = from;
    }
    handle_new_packet(datagram);
    return;
  }
  // This value is only for the log. When is_new reports the payload type, only the 16-bit value is
  // shown; otherwise bytes 8 to 11 are shown as a little-endian 32-bit value.
  const uint32_t seen = PAYLOAD_TYPES::is_new(PAYLOAD_TYPES::payload_type(p))
                            ? low
                            : (low | static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24);
  PELK_LOG(2, 0) << "P2PSendRecv::handleReceive - ssrc error; ssrc=" << seen << " expected=" << ssrc;
}

int P2PSendRecv::get_native_socket() {
  if (!network_) return -1;
  boost::asio::ip::udp::socket& socket = network_->sock0();
  return socket.is_open() ? socket.native_handle() : -1;
}

void P2PSendRecv::disable_fast_send() {
  if (network_) network_->disable_fast_send();
}
