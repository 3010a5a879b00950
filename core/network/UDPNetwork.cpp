// UDPNetwork: construction, port lists, sending, stopping and the getters.
#include "core/network/UDPNetwork.h"

#include <array>

#include <boost/asio/buffer.hpp>

#include "core/common/logging.h"

// The number of live instances, shown only in the construction and destruction logs.
std::atomic<int64_t> UDPNetwork::m_active_objects{0};

UDPNetwork::UDPNetwork(boost::asio::io_context& service, std::shared_ptr<chunked_buffer_pool> pool, bool blocking)
    : pool_(std::move(pool)), io_(service), blocking_(blocking), unopened_(service) {
  const int64_t count = ++m_active_objects;
  PELK_LOG(1, 0) << "UDPNetwork::UDPNetwork - 0x" << self_address() << " objects=" << count;
}

UDPNetwork::~UDPNetwork() {
  PELK_LOG(1, 0) << "UDPNetwork::~UDPNetwork - stopping - 0x" << self_address();
  // The qualified call runs this class's stop; a derived override would not be reached from a
  // destructor anyway.
  UDPNetwork::stop();
  const int64_t count = --m_active_objects;
  PELK_LOG(1, 0) << "UDPNetwork::~UDPNetwork done - 0x" << self_address() << " objects=" << count;
}

bool UDPNetwork::start(const char* remote, unsigned short port, const char* local, const std::string& device,
                       unsigned char tos) {
  std::vector<port_config> ports;
  // A null remote or local address becomes an empty string.
  ports.emplace_back(remote ? remote : "", port, local ? local : "", device, tos);
  const std::vector<bool> result = start(ports);
  // The result is false when the list form returns no entry for the single port.
  return !result.empty() && result[0];
}

std::vector<bool> UDPNetwork::start(const char* remote, const std::vector<unsigned short>& ports, const char* local,
                                    const std::string& device, unsigned char tos) {
  std::vector<port_config> list;
  // Each port gets its own port_config, all with the same remote, local address, device and tos.
  for (unsigned short port : ports) list.emplace_back(remote ? remote : "", port, local ? local : "", device, tos);
  return start(list);
}

std::vector<bool> UDPNetwork::start(const char* remote,
                                    const std::vector<std::pair<unsigned short, std::string>>& ports,
                                    unsigned char tos) {
  std::vector<port_config> list;
  // Each port carries its own local address and no device.
  for (const auto& [port, local] : ports) list.emplace_back(remote ? remote : "", port, local, "", tos);
  return start(list);
}

bool UDPNetwork::send(const endpoint& to, unsigned socket_index, const buffer_ptr& first, const buffer_ptr& second,
                      const buffer_ptr& third) {
  // Nothing is sent but success is reported when stopped, when the index has no provider, or when
  // the socket is closed. False comes only from the DTLS checks or a failed send_to.
  if (finished_.load()) return true;
  if (socket_index >= m_sockets.size() || !m_sockets[socket_index]) return true;
  boost::asio::ip::udp::socket& socket = m_sockets[socket_index]->GetSocket(0);
  if (!socket.is_open()) return true;

  std::vector<boost::asio::const_buffer> pieces;
  for (const buffer_ptr* b : {&first, &second, &third}) {
    // Null or empty buffers are skipped; the remaining pieces go out gathered as one datagram.
    if (*b && b->payload_size() > 0) pieces.emplace_back(b->data(), b->payload_size());
  }

  // record is declared outside the DTLS branch because the pieces point into it, so it must live
  // until send_to returns.
  buffer_ptr record;
  // Only a network without an acceptor (a client) wraps its sends in DTLS. Without a DTLS handler,
  // or before its handshake completes, the pieces go out as they are.
  if (!is_server()) {
    if (dtls_failed_.load()) {
      PELK_LOG(3, 0) << "UDPNetwork::send - dtls failed with the peer; nothing is sent";
      return false;
    }
    std::shared_ptr<DTLSHandler> dtls = load_dtls();
    if (dtls && dtls->handshake_complete()) {
      record = dtls->handle_send(pieces);
      if (!record) {
        PELK_LOG(3, 0) << "UDPNetwork::send - can't send bytes. probably due to not completed DTLS hand shake.";
        return false;
      }
      pieces.assign(1, boost::asio::const_buffer(record.data(), record.payload_size()));
    }
  }

  boost::system::error_code ec;
  socket.send_to(pieces, to, 0, ec);
  if (ec) {
    PELK_LOG(1, 0) << "UDPNetwork::send - sync send failed. e=" << ec.value() << " msg=" << ec.message()
                   << " to=" << to.address().to_string() << " port=" << to.port() << " - 0x" << self_address();
    return false;
  }
  return true;
}

void UDPNetwork::stop() {
  PELK_LOG(1, 0) << "UDPNetwork::stop - 0x" << self_address();
  // finished_ is set first, so sends and getters on other threads stop using the sockets before
  // they are closed.
  finished_.store(true);
  for (const auto& provider : m_sockets) {
    if (provider) provider->Close();
  }
  PELK_LOG(1, 0) << "UDPNetwork::stop - socket closed - 0x" << self_address();
  store_acceptor(nullptr);
  PELK_LOG(1, 0) << "UDPNetwork::stop - acceptHandlers reset - 0x" << self_address();
  if (std::shared_ptr<DTLSHandler> dtls = load_dtls()) dtls->stop();
  store_handler(nullptr);
  exchange_dtls(nullptr);
  // The failure flag is cleared last, so a later start with new DTLS begins without the old
  // refusal.
  dtls_failed_.store(false);
}

unsigned short UDPNetwork::getPort(int socket_index) {
  const bool finished = finished_.load();
  if (finished || socket_index < 0 || static_cast<size_t>(socket_index) >= m_sockets.size() ||
      !m_sockets[socket_index]) {
    PELK_LOG(3, 1) << "UDPNetwork::getPort index out of range. finished=" << finished << " index=" << socket_index
                   << " size=" << m_sockets.size();
    return 0;
  }
  // The port is read from the open socket; the get_local_* calls below read the configured ports_
  // list instead.
  return m_sockets[socket_index]->getPort(0);
}

std::string UDPNetwork::get_local_device(int index) {
  const bool finished = finished_.load();
  if (finished || index < 0 || static_cast<size_t>(index) >= ports_.size()) {
    PELK_LOG(3, 1) << "UDPNetwork::get_local_device - index out of range. finished=" << finished
                   << " index=" << index << " size=" << ports_.size();
    return std::string();
  }
  return ports_[index].device;
}

std::string UDPNetwork::get_local_interface(int index) {
  const bool finished = finished_.load();
  if (finished || index < 0 || static_cast<size_t>(index) >= ports_.size()) {
    PELK_LOG(3, 1) << "UDPNetwork::get_local_interface - index out of range. finished=" << finished
                   << " index=" << index << " size=" << ports_.size();
    return std::string();
  }
  return ports_[index].local_address;
}

unsigned short UDPNetwork::get_local_port(int index) {
  const bool finished = finished_.load();
  if (finished || index < 0 || static_cast<size_t>(index) >= ports_.size()) {
    PELK_LOG(3, 1) << "UDPNetwork::get_local_port - index out of range. finished=" << finished
                   << " index=" << index << " size=" << ports_.size();
    return 0;
  }
  return ports_[index].port;
}

void UDPNetwork::configure(unsigned short hops, bool multicast, unsigned char type_of_service) {
  // These values are only stored here; no socket is changed.
  hops_ = hops;
  multicast_ = multicast;
  type_of_service_ = type_of_service;
}

std::shared_ptr<chunked_buffer_pool> UDPNetwork::get_recv_buffers() { return pool_; }

// Does nothing here and reports false.
bool UDPNetwork::disable_fast_send() { return false; }

// Having an acceptor is what makes this network a server, and that choice decides whether send
// uses DTLS.
bool UDPNetwork::is_server() { return load_acceptor() != nullptr; }

boost::asio::ip::udp::socket& UDPNetwork::sock0() {
  // Callers always get a socket: unopened_ is never opened, so is_open tells them there is none.
  if (m_sockets.empty() || !m_sockets[0]) return unopened_;
  return m_sockets[0]->GetSocket(0);
}

std::shared_ptr<UDPNetworkHandler> UDPNetwork::load_handler() const {
  std::lock_guard<std::mutex> lock(refs_mutex_);
  return handler_;
}

void UDPNetwork::store_handler(std::shared_ptr<UDPNetworkHandler> handler) {
  // old is declared before the lock, so the replaced handler is released only after the mutex is
  // unlocked; any destructor it triggers then runs outside refs_mutex_.
  std::shared_ptr<UDPNetworkHandler> old;
  std::lock_guard<std::mutex> lock(refs_mutex_);
  old = std::exchange(handler_, std::move(handler));
  // Bumping the generation makes every refs_snapshot reload on its next refresh_refs.
  refs_generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<UDPNetworkAcceptor> UDPNetwork::load_acceptor() const {
  std::lock_guard<std::mutex> lock(refs_mutex_);
  return acceptor_;
}

void UDPNetwork::store_acceptor(std::shared_ptr<UDPNetworkAcceptor> acceptor) {
  std::shared_ptr<UDPNetworkAcceptor> old;
  std::lock_guard<std::mutex> lock(refs_mutex_);
  old = std::exchange(acceptor_, std::move(acceptor));
  refs_generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<DTLSHandler> UDPNetwork::load_dtls() const {
  std::lock_guard<std::mutex> lock(refs_mutex_);
  return dtls_;
}

std::shared_ptr<DTLSHandler> UDPNetwork::exchange_dtls(std::shared_ptr<DTLSHandler> dtls) {
  std::lock_guard<std::mutex> lock(refs_mutex_);
  refs_generation_.fetch_add(1, std::memory_order_release);
  // The previous DTLS handler is handed back, so the caller decides where its last reference is
  // dropped.
  return std::exchange(dtls_, std::move(dtls));
}

void UDPNetwork::refresh_refs(refs_snapshot& refs) const {
  // An unchanged generation means the snapshot is current, so no lock is taken. For example, a
  // snapshot loaded at generation 4 is reused until a store moves the generation to 5, and then it
  // is copied again under the lock.
  if (refs.loaded && refs.generation == refs_generation_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(refs_mutex_);
  refs.generation = refs_generation_.load(std::memory_order_relaxed);
  refs.handler = handler_;
  refs.acceptor = acceptor_;
  refs.dtls = dtls_;
  refs.loaded = true;
}
