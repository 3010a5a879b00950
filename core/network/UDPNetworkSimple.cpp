/*
 * Runs a connection's UDP network on real sockets, one single-socket provider per port record,
 * reading with recvmmsg in batches from a permanent worker job. start opens the sockets and marks
 * the network running, and gogo registers the job. Each simple_receive cycle calls receive_batch
 * until the socket is drained or fails, or the per-cycle cap is hit. Datagrams from the peer given
 * to addHandler go to the handler, decrypted first when a client DTLS endpoint exists, and all
 * others go to the acceptor. A cycle shares one refs_snapshot with handleReceiveSimple through
 * cycle_refs_, so references are reloaded only when the base class reports a change.
 */
#include "core/network/UDPNetworkSimple.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/time_utils.h"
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

// Asks the kernel to stamp each datagram's arrival; without it datagrams go
// up unstamped and are timed when read.
void enable_arrival_stamps(int fd) {
  const int on = 1;
  // A failure only logs; the socket stays in use and arrival_of then finds no stamp and returns 0.
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) != 0) {
    PELK_LOG(3, 0) << "UDPNetworkSimple::start - no receive timestamps, datagrams are timed when read. errno="
                   << errno;
  }
}

// Room for one message's control data: the arrival stamp.
struct arrival_control {
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(timeval))];
};

// The arrival stamp in a received message's control data, in 90 kHz ticks of
// Utils::TimeUtils::queryPerformance90Khz; 0 when it carries none.
int64_t arrival_of(msghdr& header) {
  // Cut control data may have lost the stamp, so it counts as none. Only the first SOL_SOCKET
  // timestamp entry that is long enough is read, and a non-positive second count also gives 0.
  if ((header.msg_flags & MSG_CTRUNC) != 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP || c->cmsg_len < CMSG_LEN(sizeof(timeval))) {
      continue;
    }
    timeval tv{};
    std::memcpy(&tv, CMSG_DATA(c), sizeof(tv));
    if (tv.tv_sec <= 0) return 0;
    return Utils::TimeUtils::ticks_90khz_from(tv.tv_sec, tv.tv_usec);
  }
  return 0;
}

}  // namespace

// The batch slots start empty and are filled by hold_buffers on the first read; the peer starts as
// the any address, port 0.
UDPNetworkSimple::UDPNetworkSimple(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool, bool blocking)
    : UDPNetwork(worker.io_service(), std::move(pool), blocking),
      receive_buffers_(kReceiveBatch),
      worker_(worker),
      peer_(boost::asio::ip::address_v4::any(), 0) {
  receive_buffer_size_ = kDefaultReceiveBufferSize;
  PELK_LOG(1, 0) << "UDPNetworkSimple::UDPNetworkSimple";
}

UDPNetworkSimple::~UDPNetworkSimple() {
  PELK_LOG(1, 0) << "UDPNetworkSimple::~UDPNetworkSimple";
  for (buffer_ptr& b : receive_buffers_) b.reset();
}

// Refused when already running. Records are opened in order, and at the first failure that
// provider is closed and the result returned at once, with the network still stopped. Example:
// three records whose second fails give true, false, false, and the first socket stays in
// m_sockets.
std::vector<bool> UDPNetworkSimple::start(const std::vector<port_config>& ports) {
  std::vector<bool> result(ports.size(), false);
  if (!finished_.load()) return result;
  m_sockets.clear();
  ports_ = ports;
  for (size_t i = 0; i < ports.size(); ++i) {
    const port_config& c = ports[i];
    auto provider = std::make_shared<UDPSingleSocketProvider>(io_, blocking_);
    // Empty addresses are passed as null, so the provider gets none.
    if (!provider->Create_socket(c.remote_address.empty() ? nullptr : c.remote_address.c_str(), c.port,
                                 c.local_address.empty() ? nullptr : c.local_address.c_str(), multicast_, hops_,
                                 receive_buffer_size_, false, kSendBufferSize, c.device, c.tos)) {
      provider->Close();
      return result;
    }
    enable_arrival_stamps(provider->GetSocket(0).native_handle());
    m_sockets.push_back(std::move(provider));
    result[i] = true;
  }
  // Running only once every record has opened; an empty list opens nothing and still starts.
  finished_.store(false);
  return result;
}

void UDPNetworkSimple::gogo() {
  // Without an owning shared_ptr no job is added; the job's strong pointer keeps the network alive
  // while the worker holds it.
  std::shared_ptr<UDPNetwork> base = weak_from_this().lock();
  if (!base) {
    PELK_LOG(4, 0) << "UDPNetworkSimple::gogo - not owned by a shared_ptr; not receiving";
    return;
  }
  std::shared_ptr<UDPNetworkSimple> self = std::static_pointer_cast<UDPNetworkSimple>(base);
  worker_.add_permanent_job([self]() { return self->simple_receive(0); });
}

void UDPNetworkSimple::stop() {
  // The flag is set first so that a batch being handed on stops; the batch buffers are given back
  // after the base has stopped the sockets.
  finished_.store(true);
  UDPNetwork::stop();
  for (buffer_ptr& b : receive_buffers_) b.reset();
}

void UDPNetworkSimple::addHandler(const endpoint& peer, std::shared_ptr<UDPNetworkHandler> handler) {
  PELK_LOG(2, 0) << "UDPNetworkSimple::addHandler - " << endpoint_text(peer);
  // One peer at a time: a new call replaces both peer and handler. In the client role it also
  // starts DTLS towards the peer, replacing any earlier endpoint and sending the first handshake
  // datagram; the server role starts none here.
  peer_ = peer;
  store_handler(std::move(handler));
  if (!is_server()) setup_dtls_client_handler(peer);
}

void UDPNetworkSimple::removeHandler(const endpoint& peer) {
  PELK_LOG(2, 0) << "UDPNetworkSimple::removeHandler - " << endpoint_text(peer);
  // Only peer and handler are cleared; the client DTLS endpoint is left in place. The argument is
  // logged, not compared, so any peer clears the registered one.
  peer_ = endpoint(boost::asio::ip::address_v4::any(), 0);
  store_handler(nullptr);
}

void UDPNetworkSimple::setAcceptor(std::shared_ptr<UDPNetworkAcceptor> acceptor) {
  store_acceptor(std::move(acceptor));
}

// The send is synchronous, through send_to on the provider's socket. It returns false on a null
// buffer, a bad offset, an unknown socket index or a send error.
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

// Texts for the log only; any other errno gives the default.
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
  // The snapshot lives on this frame, so cycle_refs_ points to it only during the cycle and is
  // cleared before returning. A handleReceiveSimple outside a cycle then uses a snapshot of its
  // own.
  refs_snapshot refs;
  cycle_refs_ = &refs;
  int count = 0;
  for (;;) {
    int error = 0;
    int taken = 0;
    // The last batch asks only for what is left under kMaxDatagramsPerCycle, so a cycle never
    // takes more.
    const int want = std::min(kReceiveBatch, kMaxDatagramsPerCycle - count);
    const read_result result = receive_batch(socket_index, want, taken, error);
    count += taken;
    if (result == read_result::taken) {
      if (count >= kMaxDatagramsPerCycle || finished_.load()) break;
      continue;
    }
    // A short batch emptied the socket: asking again now would only cost a
    // failing call; what arrives meanwhile is read on the next cycle.
    if (result == read_result::drained) break;
    // EAGAIN and EWOULDBLOCK only mean the socket is empty. Any other error reloads the references
    // and tells the handler that reading failed.
    if (result == read_result::failed && error != EAGAIN && error != EWOULDBLOCK) {
      PELK_LOG(4, 0) << "UDPNetworkSimple::receive - ERROR " << error << ": " << receive_error_text(error);
      refresh_refs(refs);
      if (refs.handler) refs.handler->handleReceive(boost::system::error_code(), 0, buffer_ptr(), true, std::nullopt);
    }
    break;  // idle, nothing more to read, or an error
  }
  cycle_refs_ = nullptr;
  return count;
}

// Fills the first want slots and keeps buffers still held from earlier batches; returns how many
// leading slots hold a buffer. Without a pool, 1500-byte buffers are made. Example: want 8 and a
// pool running out at slot 5 give 5, and only slots 0 to 4 are read into.
int UDPNetworkSimple::hold_buffers(int want) {
  for (int i = 0; i < want; ++i) {
    if (receive_buffers_[i]) continue;
    receive_buffers_[i] = pool_ ? pool_->GetBuffer() : buffer_ptr(new buffer_impl(1500));
    if (!receive_buffers_[i]) return i;
  }
  return want;
}

// The length the kernel wrote must cover the family's address structure; anything else, an unknown
// family included, gives the any address, port 0.
UDPNetworkSimple::endpoint UDPNetworkSimple::endpoint_of(const sockaddr_storage& address, socklen_t length) {
  if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a->sin6_addr, bytes.size());
    return endpoint(boost::asio::ip::address_v6(bytes, a->sin6_scope_id), ntohs(a->sin6_port));
  }
  if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    return endpoint(boost::asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), ntohs(a->sin_port));
  }
  return endpoint(boost::asio::ip::address_v4::any(), 0);
}

UDPNetworkSimple::read_result UDPNetworkSimple::receive_batch(unsigned socket_index, int want, int& taken,
                                                              int& error) {
  PELK_LOG(1, 1) << "UDPNetworkSimple::receive_single";
  taken = 0;
  error = 0;
  const int held = hold_buffers(want);
  // With no buffer at all nothing is read and the datagrams wait in the socket.
  if (held == 0) {
    PELK_LOG(4, 0) << "UDPNetworkSimple::receive_single - NO BUFFERS";
    return read_result::idle;
  }
  if (socket_index >= m_sockets.size() || !m_sockets[socket_index]) return read_result::idle;
  const int fd = m_sockets[socket_index]->GetSocket(0).native_handle();

  mmsghdr messages[kReceiveBatch];
  iovec pieces[kReceiveBatch];
  sockaddr_storage senders[kReceiveBatch];
  arrival_control controls[kReceiveBatch];
  size_t rooms[kReceiveBatch];
  // Each message reads into its own slot's buffer, from the offset to the end, with its own sender
  // and control storage. msg_namelen and msg_controllen are set fresh because the kernel
  // overwrites them.
  for (int i = 0; i < held; ++i) {
    const buffer_ptr& b = receive_buffers_[i];
    const uint32_t offset = static_cast<uint32_t>(b.offset());
    rooms[i] = b.size() > offset ? b.size() - offset : 0;
    pieces[i] = iovec{b.data(), rooms[i]};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof(senders[i]);
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].bytes;
    messages[i].msg_hdr.msg_controllen = sizeof(controls[i].bytes);
  }
  // MSG_TRUNC: each length is the datagram's real one even when it did not
  // fit, so a cut datagram is recognised. MSG_DONTWAIT: the worker never
  // waits here, also on a network made blocking.
  const int read = ::recvmmsg(fd, messages, static_cast<unsigned>(held), MSG_TRUNC | MSG_DONTWAIT, nullptr);
  // errno is saved at once, before the stop check or logging can change it.
  error = read < 0 ? errno : 0;
  // A stop during the read drops everything read and reports idle.
  if (finished_.load()) return read_result::idle;
  if (read <= 0) {
    PELK_LOG(1, 1) << "UDPNetworkSimple::receive_single no data, recvfrom return code=" << read;
    return read < 0 ? read_result::failed : read_result::idle;
  }

  for (int i = 0; i < read; ++i) {
    // Every message read counts as taken, dropped ones included, so the caller's cap counts every
    // datagram pulled from the socket.
    ++taken;
    // A stop made by a handler ends the handing on; what was read with it
    // is dropped, as a datagram that arrives while stopped is.
    if (finished_.load()) continue;
    const size_t length = messages[i].msg_len;
    if (length == 0) {
      // Consumed, nothing to hand on. It counts as a read, so a flood of
      // them cannot end the cycle before what follows them.
      PELK_LOG(1, 1) << "UDPNetworkSimple::receive_single - empty datagram dropped";
      continue;
    }
    const endpoint from = endpoint_of(senders[i], messages[i].msg_hdr.msg_namelen);
    if (from.address().is_v6()) {
      PELK_LOG(1, 1) << "UDPNetworkSimple::receive_single v6 from=" << from.address().to_string() << ":"
                     << from.port() << " size=" << length << " scope=" << from.address().to_v6().scope_id();
    } else {
      PELK_LOG(1, 1) << "UDPNetworkSimple::receive_single v4 from=" << from.address().to_string() << ":"
                     << from.port() << " size=" << length;
    }
    // A datagram longer than its room was cut. It is dropped, and its buffer stays in its slot for
    // reuse.
    if (length > rooms[i] || (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      ++oversize_dropped_;
      PELK_LOG(3, 0) << "UDPNetworkSimple::receive_single - dropped a datagram larger than the buffer. size="
                     << length << " capacity=" << rooms[i] << " from=" << endpoint_text(from)
                     << " dropped=" << oversize_dropped_.load();
      continue;
    }
    // The handed-on buffer leaves its slot, so hold_buffers refills that slot for the next batch.
    buffer_ptr buffer = std::move(receive_buffers_[i]);
    buffer.set_arrival_90khz(arrival_of(messages[i].msg_hdr));
    handleReceiveSimple(buffer, length, socket_index, from);
  }
  // Fewer messages than buffers offered means the socket ran empty. Example: 8 offered and 3 read
  // gives drained, while 8 read gives taken and the cycle reads again.
  return read < held ? read_result::drained : read_result::taken;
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
  // Only datagrams from peer_ go to the handler. Everything else, and everything while no handler
  // is registered, goes to the acceptor; with neither, the datagram is dropped.
  buffer.set_payload_size(static_cast<unsigned>(length));
  refs_snapshot own;
  refs_snapshot& refs = cycle_refs_ != nullptr ? *cycle_refs_ : own;
  refresh_refs(refs);
  if (refs.handler && same_endpoint(from, peer_)) {
    // Held by the snapshot for the whole call: a handler that replaces the
    // references meanwhile does not free them under us.
    const std::shared_ptr<UDPNetworkHandler>& handler = refs.handler;
    // Without a DTLS endpoint the datagram passes in the clear, unless DTLS has failed with the
    // peer; then it is dropped.
    if (!refs.dtls) {
      if (!dtls_failed()) handler->handleReceive(boost::system::error_code(), length, buffer, false, std::nullopt);
      return;
    }
    // An empty result from dtls_decrypt hands nothing on. length stays the received length, not
    // the decrypted one.
    buffer_ptr datagram = dtls_decrypt(refs.dtls, buffer, from);
    if (datagram) handler->handleReceive(boost::system::error_code(), length, datagram, false, std::nullopt);
    return;
  }
  if (refs.acceptor) {
    refs.acceptor->handleReceive(boost::system::error_code(), length, buffer, socket_index, from, std::nullopt,
                                 nullptr);
  }
}
