/*
 * Runs a UDP network over the application's read and send callbacks instead of sockets. start only
 * flips the running flag. gogo empties whatever the read callback already holds, then registers a
 * permanent worker job that calls simple_receive. Each cycle reads one datagram per pool buffer
 * until the callback returns nothing or fails, or the cycle cap is reached. Received datagrams go
 * to the handler set by addHandler, or to the acceptor while none is set, and sends join up to
 * three buffers into one callback call. The handler is kept here behind handler_mutex_, apart from
 * the base class's handler slot.
 */
#include "core/network/UDPNetworkExternal.h"

#include <array>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"

// The base is always made blocking, and the callbacks, their contexts and the user value are taken
// from params once, here.
UDPNetworkExternal::UDPNetworkExternal(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool,
                                       const custom_io_params& params)
    : UDPNetwork(worker.io_service(), std::move(pool), true),
      worker_(worker),
      read_function_(params.read_function),
      send_function_(params.send_function),
      read_context_(params.read_context),
      send_context_(params.send_context),
      user_(params.user) {
  PELK_LOG(1, 0) << "UDPNetworkExternal::UDPNetworkExternal";
}

UDPNetworkExternal::~UDPNetworkExternal() {
  PELK_LOG(1, 0) << "UDPNetworkExternal::~UDPNetworkExternal";
  // old is declared before the lock, so it is destroyed after the lock is released: the last
  // reference to the handler is dropped outside handler_mutex_.
  receive_buffer_.reset();
  std::shared_ptr<UDPNetworkHandler> old;
  std::lock_guard<std::mutex> lock(handler_mutex_);
  old = std::move(handler_);
}

// No sockets are opened, so the records only set how many flags come back; an empty list still
// marks the network running and returns an empty vector.
std::vector<bool> UDPNetworkExternal::start(const std::vector<port_config>& ports) {
  PELK_LOG(1, 0) << "UDPNetworkExternal::start";
  if (!finished_.load()) return std::vector<bool>(ports.size(), false);
  finished_.store(false);
  return std::vector<bool>(ports.size(), true);
}

void UDPNetworkExternal::gogo() {
  // Datagrams queued before the receive job exists are read into a scratch buffer and thrown away;
  // the loop ends at the first read returning 0 or less, or after kMaxDrained reads.
  if (read_function_) {
    std::array<char, kDrainBufferSize> scratch;
    int drained = 0;
    for (;;) {
      sockaddr_in from{};
      if (read_function_(user_, scratch.data(), static_cast<int>(scratch.size()), &from, read_context_) <= 0) break;
      if (++drained >= kMaxDrained) {
        PELK_LOG(3, 0) << "UDPNetworkExternal::gogo - read function never ran dry; stopped draining after "
                       << drained;
        break;
      }
    }
  }
  // weak_from_this fails when the object is not held by a shared_ptr, and then no job is added and
  // nothing is ever received; the job captures a strong pointer, so the network lives as long as
  // the worker keeps the job.
  std::shared_ptr<UDPNetwork> base = weak_from_this().lock();
  if (!base) {
    PELK_LOG(4, 0) << "UDPNetworkExternal::gogo - not owned by a shared_ptr; not receiving";
    return;
  }
  std::shared_ptr<UDPNetworkExternal> self = std::static_pointer_cast<UDPNetworkExternal>(base);
  worker_.add_permanent_job([self]() { return self->simple_receive(0); });
}

void UDPNetworkExternal::stop() {
  PELK_LOG(1, 0) << "UDPNetworkExternal::stop";
  finished_.store(true);
  UDPNetwork::stop();
  receive_buffer_.reset();
}

void UDPNetworkExternal::addHandler(const endpoint&, std::shared_ptr<UDPNetworkHandler> handler) {
  // As in the destructor, the replaced handler is released after the lock is dropped.
  std::shared_ptr<UDPNetworkHandler> old;
  std::lock_guard<std::mutex> lock(handler_mutex_);
  old = std::exchange(handler_, std::move(handler));
}

void UDPNetworkExternal::removeHandler(const endpoint&) { addHandler(endpoint(), nullptr); }

void UDPNetworkExternal::setAcceptor(std::shared_ptr<UDPNetworkAcceptor> acceptor) {
  store_acceptor(std::move(acceptor));
}

std::shared_ptr<UDPNetworkHandler> UDPNetworkExternal::own_handler() const {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  return handler_;
}

int UDPNetworkExternal::simple_receive(unsigned) {
  PELK_LOG(1, 0) << "UDPNetworkExternal::simple_receive";
  if (finished_.load()) return 0;
  int count = 0;
  for (;;) {
    // A buffer is taken from the pool only when none is held, so a buffer that was not handed on
    // is reused on the next pass.
    if (!receive_buffer_ && pool_) receive_buffer_ = pool_->GetBuffer();
    if (!receive_buffer_) {
      PELK_LOG(4, 0) << "UDPNetworkExternal::receive - NO BUFFERS";
      return count;
    }
    if (!read_function_) return count;
    const uint32_t offset = static_cast<uint32_t>(receive_buffer_.offset());
    // room is the bytes past the buffer's offset, or 0 when the offset is at or past its end.
    const uint32_t room = receive_buffer_.size() > offset ? receive_buffer_.size() - offset : 0;
    sockaddr_in from{};
    PELK_LOG(1, 0) << "UDPNetworkExternal::simple_receive - calling read function";
    const int n = read_function_(user_, reinterpret_cast<char*>(receive_buffer_.data()), static_cast<int>(room),
                                 &from, read_context_);
    // A stop during the read drops the datagram; the buffer stays held.
    if (finished_.load()) return count;
    if (n == 0) return count;
    // A negative return reports receive_failed to the handler only; an acceptor is not told, and
    // the cycle ends.
    if (n < 0) {
      PELK_LOG(4, 0) << "UDPNetworkExternal::receive - ERROR. receive returned " << n;
      if (std::shared_ptr<UDPNetworkHandler> handler = own_handler()) {
        handler->handleReceive(boost::system::error_code(), 0, buffer_ptr(), true, std::nullopt);
      }
      return count;
    }
    PELK_LOG(1, 0) << "UDPNetworkExternal::simple_receive - got " << n << " bytes";
    // An oversized claim keeps receive_buffer_ for the next pass and still counts toward the
    // cycle.
    if (static_cast<uint32_t>(n) > room) {
      // The read function claims more than it was allowed to write: the
      // bytes past the buffer were never received here.
      PELK_LOG(4, 0) << "UDPNetworkExternal::simple_receive - read function returned more than the buffer holds. got="
                     << n << " capacity=" << room;
    } else {
      // The buffer leaves receive_buffer_ before it is handed on, so the next pass takes a fresh
      // one from the pool.
      buffer_ptr buffer = std::move(receive_buffer_);
      receive_buffer_.reset();
      buffer.set_payload_size(static_cast<unsigned>(n));
      if (std::shared_ptr<UDPNetworkHandler> handler = own_handler()) {
        handler->handleReceive(boost::system::error_code(), static_cast<unsigned long>(n), buffer, false,
                               std::nullopt);
      } else if (std::shared_ptr<UDPNetworkAcceptor> acceptor = load_acceptor()) {
        // The sender is rebuilt from the sockaddr_in in host byte order, so only IPv4 senders can
        // be given; socket index 0 and no DTLS holder are passed. With neither handler nor
        // acceptor the datagram is dropped.
        const endpoint sender(boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
        acceptor->handleReceive(boost::system::error_code(), static_cast<unsigned long>(n), buffer, 0, sender,
                                std::nullopt, nullptr);
      }
    }
    ++count;
    // Oversized reads count too, so one cycle takes at most kMaxDatagramsPerCycle reads and cannot
    // hold the worker.
    if (count >= kMaxDatagramsPerCycle || finished_.load()) return count;
  }
}

bool UDPNetworkExternal::send(const endpoint& to, unsigned socket_index, const buffer_ptr& first,
                              const buffer_ptr& second, const buffer_ptr& third) {
  // A lone first buffer goes out as it is, without a copy; a missing first buffer is refused by
  // simple_async_send's null check, here and on the next line.
  if (!second && !third) return simple_async_send(to, socket_index, first, 0);
  if (!first) return simple_async_send(to, socket_index, first, 0);  // logs the missing buffer
  // No DTLS here: parts are joined in the clear. Example: payloads of 1200, 1000 and 500 bytes
  // give one 2700-byte datagram; 2000 and 1200 total 3200 and are refused.
  size_t total = 0;
  for (const buffer_ptr* part : {&first, &second, &third}) {
    if (*part) total += part->payload_size();
  }
  if (total > kJoinedBufferSize) {
    PELK_LOG(4, 0) << "UDPNetworkExternal::send - joined datagram too big. bytes=" << total
                   << " limit=" << kJoinedBufferSize;
    return false;
  }
  // A fresh 3000-byte buffer each call; empty parts are skipped and add nothing.
  buffer_ptr joined(new buffer_impl(kJoinedBufferSize));
  size_t at = 0;
  for (const buffer_ptr* part : {&first, &second, &third}) {
    if (!*part || part->payload_size() == 0) continue;
    std::memcpy(joined.data() + at, part->data(), part->payload_size());
    at += part->payload_size();
  }
  joined.set_payload_size(static_cast<unsigned>(at));
  return simple_async_send(to, socket_index, joined, 0);
}

// The socket index is ignored, and the endpoint's native address is passed as a sockaddr_in.
// Example: a 500-byte payload with offset 20 asks for 480 bytes and succeeds only when the
// callback returns 480.
bool UDPNetworkExternal::simple_async_send(endpoint to, unsigned, const buffer_ptr& datagram, int offset) {
  if (!datagram) {
    PELK_LOG(4, 0) << "UDPNetworkExternal::simple_async_send - failed due to NULL buffer in parameter.";
    return false;
  }
  const uint32_t size = datagram.payload_size();
  if (offset < 0 || static_cast<uint32_t>(offset) > size || !send_function_) {
    PELK_LOG(4, 0) << "UDPNetworkExternal::simple_async_send - bad offset or no send function. offset=" << offset
                   << " size=" << size;
    return false;
  }
  const int length = static_cast<int>(size - static_cast<uint32_t>(offset));
  PELK_LOG(1, 0) << "UDPNetworkExternal::simple_async_send - calling send function, bytes=" << length;
  const int sent = send_function_(user_, reinterpret_cast<char*>(datagram.data() + offset), length,
                                  reinterpret_cast<sockaddr_in*>(to.data()), send_context_);
  if (sent == length) return true;
  PELK_LOG(1, 0) << "UDPNetworkExternal::simple_async_send - send function failed. retrun=" << sent;
  return false;
}

// With no sockets, the port and interface getters answer 0 or empty for any index.
unsigned short UDPNetworkExternal::getPort(int) { return 0; }

std::string UDPNetworkExternal::get_local_device(int) { return std::string(); }

std::string UDPNetworkExternal::get_local_interface(int) { return std::string(); }

unsigned short UDPNetworkExternal::get_local_port(int) { return 0; }

bool UDPNetworkExternal::disable_fast_send() { return true; }
