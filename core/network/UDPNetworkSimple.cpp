#include "core/network/UDPNetworkSimple.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/network/UDPSingleSocketProvider.h"

namespace {

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep) {
  std::ostringstream s;
  s << ep;
  return s.str();
}

// An IPv4-mapped IPv6 endpoint as the IPv4 endpoint it stands for, so a peer
// registered by its IPv4 address is recognised on a dual-stack socket.
boost::asio::ip::udp::endpoint unmapped(const boost::asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) {
    const boost::asio::ip::address_v6 a = ep.address().to_v6();
    if (a.is_v4_mapped() && a.scope_id() == 0) {
      return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a), ep.port()};
    }
  }
  return ep;
}

}  // namespace

UDPNetworkSimple::UDPNetworkSimple(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool, bool blocking)
    : UDPNetwork(worker.io_service(), std::move(pool), blocking),
      worker_(worker),
      peer_(boost::asio::ip::address_v4::any(), 0) {
  receive_buffer_size_ = kDefaultReceiveBufferSize;
  PELK_LOG(1, 0) << "UDPNetworkSimple::UDPNetworkSimple";
}

UDPNetworkSimple::~UDPNetworkSimple() {
  PELK_LOG(1, 0) << "UDPNetworkSimple::~UDPNetworkSimple";
  receive_buffer_.reset();
}

std::vector<bool> UDPNetworkSimple::start(const std::vector<port_config>& ports) {
  std::vector<bool> result(ports.size(), false);
  if (!finished_.load()) return result;
  m_sockets.clear();
  ports_ = ports;
  for (size_t i = 0; i < ports.size(); ++i) {
    const port_config& c = ports[i];
    auto provider = std::make_shared<UDPSingleSocketProvider>(io_, blocking_);
    if (!provider->Create_socket(c.remote_address.empty() ? nullptr : c.remote_address.c_str(), c.port,
                                 c.local_address.empty() ? nullptr : c.local_address.c_str(), multicast_, hops_,
                                 receive_buffer_size_, false, kSendBufferSize, c.device, c.tos)) {
      provider->Close();
      return result;
    }
    m_sockets.push_back(std::move(provider));
    result[i] = true;
  }
  finished_.store(false);
  return result;
}

void UDPNetworkSimple::gogo() {
  std::shared_ptr<UDPNetwork> base = weak_from_this().lock();
  if (!base) {
    PELK_LOG(4, 0) << "UDPNetworkSimple::gogo - not owned by a shared_ptr; not receiving";
    return;
  }
  std::shared_ptr<UDPNetworkSimple> self = std::static_pointer_cast<UDPNetworkSimple>(base);
  worker_.add_permanent_job([self]() { return self->simple_receive(0); });
}

void UDPNetworkSimple::stop() {
  finished_.store(true);
  UDPNetwork::stop();
  receive_buffer_.reset();
}

void UDPNetworkSimple::addHandler(const endpoint& peer, std::shared_ptr<UDPNetworkHandler> handler) {
  PELK_LOG(2, 0) << "UDPNetworkSimple::addHandler - " << endpoint_text(peer);
  peer_ = peer;
  store_handler(std::move(handler));
  if (!is_server()) setup_dtls_client_handler(peer);
}

void UDPNetworkSimple::removeHandler(const endpoint& peer) {
  PELK_LOG(2, 0) << "UDPNetworkSimple::removeHandler - " << endpoint_text(peer);
  peer_ = endpoint(boost::asio::ip::address_v4::any(), 0);
  store_handler(nullptr);
}

void UDPNetworkSimple::setAcceptor(std::shared_ptr<UDPNetworkAcceptor> acceptor) {
  store_acceptor(std::move(acceptor));
}

bool UDPNetworkSimple::simple_async_send(endpoint to, unsigned socket_index, const buffer_ptr& datagram,
                                         int offset) {
  if (!datagram) {
    PELK_LOG(4, 0) << "UDPNetworkSimple::simple_async_send - failed due to NULL buffer in parameter.";
    return false;
  }
  const uint32_t size = datagram.payload_size();
  if (offset < 0 || static_cast<uint32_t>(offset) > size || socket_index >= m_sockets.size() ||
      !m_sockets[socket_index]) {
    PELK_LOG(4, 0) << "UDPNetworkSimple::simple_async_send - failed. code=" << EINVAL
                   << " error=bad offset or socket index";
    return false;
  }
  int number = 0;
  boost::asio::ip::udp::socket& socket = m_sockets[socket_index]->GetSocket(&number);
  boost::system::error_code ec;
  socket.send_to(boost::asio::const_buffer(datagram.data() + offset, size - static_cast<uint32_t>(offset)), to, 0,
                 ec);
  if (ec) {
    PELK_LOG(4, 0) << "UDPNetworkSimple::simple_async_send - failed. code=" << ec.value()
                   << " error=" << ec.message();
    return false;
  }
  return true;
}

const char* UDPNetworkSimple::receive_error_text(int error) {
  switch (error) {
    case EINTR:
      return "A signal interrupted recvfrom() before any data was available. ";
    case EIO:
      return "An I/O error occurred while reading from or writing to the file system. ";
    case EBADF:
      return "The socket argument is not a valid file descriptor.";
    case ENOMEM:
      return "Insufficient memory was available to fulfill the request. ";
    case EFAULT:
      return "The buffer, address or address_len parameter can not be accessed or written. ";
    case EINVAL:
      return "The MSG_OOB flag is set and no out-of-band data is available. ";
    case ENOTSOCK:
      return "The socket argument does not refer to a socket. ";
    case ECONNRESET:
      return "A connection was forcibly closed by a peer. ";
    case ENOBUFS:
      return "Insufficient resources were available in the system to perform the operation. ";
    case ENOTCONN:
      return "A receive is attempted on a connection-mode socket that is not connected. ";
    case ETIMEDOUT:
      return "The connection timed out during connection establishment, or due to a transmission timeout on "
             "active connection. ";
    case ENOSR:
      return "There were insufficient STREAMS resources available for the operation to complete. ";
    case EOPNOTSUPP:
      return "The specified flags are not supported for this socket type. ";
    default:
      return "unkown";
  }
}

int UDPNetworkSimple::simple_receive(unsigned socket_index) {
  if (finished_.load()) return 0;
  int count = 0;
  for (;;) {
    int error = 0;
    const read_result result = receive_single(socket_index, error);
    if (result == read_result::idle) return count;
    if (result == read_result::taken) {
      ++count;
      if (count >= kMaxDatagramsPerCycle || finished_.load()) return count;
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) return count;  // nothing more to read
    PELK_LOG(4, 0) << "UDPNetworkSimple::receive - ERROR " << error << ": " << receive_error_text(error);
    if (std::shared_ptr<UDPNetworkHandler> handler = load_handler()) {
      handler->handleReceive(boost::system::error_code(), 0, buffer_ptr(), true, std::nullopt);
    }
    return count;
  }
}

UDPNetworkSimple::read_result UDPNetworkSimple::receive_single(unsigned socket_index, int& error) {
  PELK_LOG(1, 1) << "UDPNetworkSimple::receive_single";
  if (!receive_buffer_) {
    if (pool_) {
      receive_buffer_ = pool_->GetBuffer();
    } else {
      receive_buffer_ = buffer_ptr(new buffer_impl(1500));
    }
  }
  error = 0;
  if (!receive_buffer_) {
    PELK_LOG(4, 0) << "UDPNetworkSimple::receive_single - NO BUFFERS";
    return read_result::idle;
  }
  if (socket_index >= m_sockets.size() || !m_sockets[socket_index]) return read_result::idle;
  const int fd = m_sockets[socket_index]->GetSocket(0).native_handle();
  const uint32_t offset = static_cast<uint32_t>(receive_buffer_.offset());
  const size_t room = receive_buffer_.size() > offset ? receive_buffer_.size() - offset : 0;

  sockaddr_storage from_storage{};
  socklen_t from_length = sizeof(from_storage);
  // MSG_TRUNC: the result is the datagram's real length even when it did
  // not fit, so a cut datagram is recognised. MSG_DONTWAIT: the worker never
  // waits here, also on a network made blocking.
  const ssize_t result = ::recvfrom(fd, receive_buffer_.data(), room, MSG_TRUNC | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from_storage), &from_length);
  error = result < 0 ? errno : 0;
  if (finished_.load()) return read_result::idle;

  if (result == 0) {
    // An empty datagram: consumed, nothing to hand on. It counts as a read,
    // so a flood of them cannot end the cycle before what follows them.
    PELK_LOG(1, 1) << "UDPNetworkSimple::receive_single - empty datagram dropped";
    return read_result::taken;
  }
  if (result > 0) {
    const size_t length = static_cast<size_t>(result);
    endpoint from(boost::asio::ip::address_v4::any(), 0);
    if (from_storage.ss_family == AF_INET6 && from_length >= sizeof(sockaddr_in6)) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&from_storage);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &a->sin6_addr, bytes.size());
      from = endpoint(boost::asio::ip::address_v6(bytes, a->sin6_scope_id), ntohs(a->sin6_port));
      PELK_LOG(1, 1) << "UDPNetworkSimple::receive_single v6 from=" << from.address().to_string() << ":"
                     << from.port() << " size=" << length << " scope=" << a->sin6_scope_id;
    } else if (from_storage.ss_family == AF_INET && from_length >= sizeof(sockaddr_in)) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&from_storage);
      from = endpoint(boost::asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), ntohs(a->sin_port));
      PELK_LOG(1, 1) << "UDPNetworkSimple::receive_single v4 from=" << from.address().to_string() << ":"
                     << from.port() << " size=" << length;
    }
    if (length > room) {
      ++oversize_dropped_;
      PELK_LOG(3, 0) << "UDPNetworkSimple::receive_single - dropped a datagram larger than the buffer. size="
                     << length << " capacity=" << room << " from=" << endpoint_text(from)
                     << " dropped=" << oversize_dropped_.load();
      return read_result::taken;
    }
    buffer_ptr buffer = std::move(receive_buffer_);
    receive_buffer_.reset();
    handleReceiveSimple(buffer, length, socket_index, from);
    return read_result::taken;
  }
  PELK_LOG(1, 1) << "UDPNetworkSimple::receive_single no data, recvfrom return code=" << result;
  return read_result::failed;
}

bool UDPNetworkSimple::same_endpoint(const endpoint& a, const endpoint& b) {
  const endpoint x = unmapped(a);
  const endpoint y = unmapped(b);
  if (x.port() != y.port()) return false;
  if (x.address().is_v4() != y.address().is_v4()) return false;
  if (x.address().is_v4()) return x.address().to_v4() == y.address().to_v4();
  const boost::asio::ip::address_v6 p = x.address().to_v6();
  const boost::asio::ip::address_v6 q = y.address().to_v6();
  return p.to_bytes() == q.to_bytes() && p.scope_id() == q.scope_id();
}

void UDPNetworkSimple::handleReceiveSimple(buffer_ptr& buffer, size_t length, unsigned socket_index,
                                           const endpoint& from) {
  buffer.set_payload_size(static_cast<unsigned>(length));
  std::shared_ptr<UDPNetworkHandler> handler = load_handler();
  if (handler && same_endpoint(from, peer_)) {
    buffer_ptr datagram = dtls_client_decrypt_if_needed(buffer, from);
    if (datagram) {
      handler->handleReceive(boost::system::error_code(), length, datagram, false, std::nullopt);
    }
    return;
  }
  if (std::shared_ptr<UDPNetworkAcceptor> acceptor = load_acceptor()) {
    acceptor->handleReceive(boost::system::error_code(), length, buffer, socket_index, from, std::nullopt, nullptr);
  }
}
