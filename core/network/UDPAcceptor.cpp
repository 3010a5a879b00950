/*
 * Answers control requests that arrive at a network with no registered handler. handleReceive
 * screens each datagram on the receive path (started, no error, size, payload type, delivery
 * class) and posts what passes to the io_context. handleReceiveImpl then keys the request by
 * endpoint, ssrc, socket and counter. A request already cached gets its stored reply again. A
 * request whose reply is still being built is dropped. Any other request is handed to the handler,
 * and the result is given its header, cached with an expiry timer and sent. Serial numbers tie
 * each timer to the cache entry it created.
 */
#include "core/network/UDPAcceptor.h"

#include <boost/asio/post.hpp>

#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/network/sendrecv_logic.h"

namespace {

// The value is read little-endian: bytes 01 00 00 00 give 1.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

UDPAcceptor::UDPAcceptor(boost::asio::io_context& io, std::weak_ptr<UDPAcceptorHandler> handler,
                         std::weak_ptr<UDPNetwork> network)
    : handler_(std::move(handler)), network_(std::move(network)), io_(io) {}

UDPAcceptor::~UDPAcceptor() = default;

void UDPAcceptor::start() {
  if (started_.load()) return;
  // Installing requires shared ownership, because the network keeps a shared_ptr to the acceptor.
  std::shared_ptr<UDPAcceptor> self = weak_from_this().lock();
  if (!self) {
    PELK_LOG(4, 0) << "UDPAcceptor::start - not owned by a shared_ptr; not started";
    return;
  }
  started_.store(true);
  // When the network is already gone, the acceptor counts as started but is installed nowhere.
  if (std::shared_ptr<UDPNetwork> network = network_.lock()) network->setAcceptor(self);
}

void UDPAcceptor::stop() {
  std::lock_guard<std::mutex> lock(lock_);
  // The handler is cleared under the lock, so a handleReceiveImpl already past its handler check
  // finishes with its own reference. Later requests find no handler.
  handler_.reset();
  started_.store(false);
}

size_t UDPAcceptor::cached_reply_count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return replies_.size();
}

void UDPAcceptor::expire_cached_replies() {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto& [id, reply] : replies_) {
    // A cancelled wait completes too, and its completion removes the entry.
    if (std::shared_ptr<boost::asio::steady_timer> timer = reply.timer.lock()) timer->cancel();
  }
}

void UDPAcceptor::handleReceive(const boost::system::error_code& error, unsigned long length,
                                const buffer_ptr& datagram, unsigned socket_index, boost::asio::ip::udp::endpoint from,
                                std::optional<unsigned>, std::shared_ptr<DTLSHolder> holder) {
  if (!started_.load()) return;
  const std::string address = from.address().to_string();
  if (error) {
    PELK_LOG(3, 0) << "UDPAcceptor::handleReceive - ERROR - value=" << error.value()
                   << " message=" << error.message() << " from=" << address << ":" << from.port();
    return;
  }
  // The bytes at hand: never more than the buffer's payload, whatever length says.
  const size_t have = datagram ? datagram.payload_size() : 0;
  // For example, length 30 with a 20-byte payload gives 20, which is below 24, so the datagram is
  // dropped.
  const size_t size = length < have ? length : have;
  if (size < kMinRequestSize) {
    PELK_LOG(2, 0) << "UDPAcceptor::handleReceive - error = packet too small, size= " << length << " from=" << address
                   << ":" << from.port();
    return;
  }
  // capacity is the room after the view's offset, or 0 when the offset reaches the end. A length
  // beyond it means the datagram did not fit and arrived cut short.
  const size_t capacity = datagram.size() > static_cast<uint32_t>(datagram.offset())
                              ? datagram.size() - static_cast<uint32_t>(datagram.offset())
                              : 0;
  if (length > capacity) {
    PELK_LOG(3, 0) << "UDPAcceptor::handleReceive - error = packet too big, size= " << length
                   << ", buffer=" << capacity << " from=" << address << ":" << from.port();
    return;
  }
  const unsigned char* p = datagram.data();
  // The payload type is the low 7 bits of byte 1; the top bit is masked off.
  const unsigned payload_type = p[1] & 0x7F;
  if (payload_type != kPlainType && payload_type != kEncryptedType && !PAYLOAD_TYPES::is_mmt_message(p)) {
    std::shared_ptr<UDPNetwork> network = network_.lock();
    const unsigned short port = network ? network->getPort(static_cast<int>(socket_index)) : 0;
    PELK_LOG(2, 0) << "UDPAcceptor::handleReceive - INCORRECT PAYLOAD TYPE - port " << port << " from=" << address
                   << ":" << from.port();
    return;
  }
  // Classes 0 to 2 are requests. Class 3 is what replies are written with, so class 3 and above
  // are refused.
  const unsigned delivery_class = static_cast<unsigned>(p[2] | p[3] << 8);
  PELK_LOG(1, 0) << "UDPAcceptor::handleReceive - from=" << address << ":" << from.port() << " via=" << socket_index
                 << " ssrc=" << le32(p + 8) << " size=" << length;
  if (delivery_class >= 3) {
    PELK_LOG(2, 0) << "UDPAcceptor::handleReceive - UNEXPECTED MSG TYPE " << delivery_class << " from=" << address
                   << ":" << from.port();
    return;
  }
  std::shared_ptr<UDPAcceptor> self = weak_from_this().lock();
  if (!self) return;  // started acceptors are always shared
  buffer_ptr packet = datagram;
  // The request is handled on the io_context thread. The lambda holds the acceptor and the buffer
  // until it runs.
  boost::asio::post(io_, [self, packet, socket_index, from, holder]() {
    self->handleReceiveImpl(packet, socket_index, from, holder);
  });
}

void UDPAcceptor::handleReceiveImpl(buffer_ptr packet, unsigned socket_index, boost::asio::ip::udp::endpoint from,
                                    std::shared_ptr<DTLSHolder> holder) {
  if (!started_.load()) return;
  std::unique_lock<std::mutex> lock(lock_);
  std::shared_ptr<UDPAcceptorHandler> handler = handler_.lock();
  if (!handler) return;

  // handleReceive checked that the request holds at least 24 bytes.
  const unsigned char* p = packet.data();
  UDPAcceptorReplyID id;
  id.endpoint = from;
  id.ssrc = le32(p + 8);
  id.socket = socket_index;
  // The counter's top bit is masked, so 0x80000005 and 5 name the same request.
  id.counter = le32(p + 4) & 0x7FFFFFFFu;
  const unsigned delivery_class = static_cast<unsigned>(p[2] | p[3] << 8);

  auto cached = replies_.find(id);
  if (cached != replies_.end()) {
    // A repeated request gets the cached bytes again without calling the handler.
    resendReply(cached->second);
    return;
  }
  // A copy that arrives while the handler is building its reply is dropped, so the handler runs at
  // most once per id at a time.
  if (in_progress_.count(id) != 0) return;  // its reply is being built
  in_progress_.insert(id);
  if ((p[1] & 0x7F) == kEncryptedType) {
    in_progress_.erase(id);
    PELK_LOG(2, 0) << "UDPAcceptor::handleReceive - error encrypted packet, no encryption";
    return;
  }

  // The lock is released while the handler runs, so a handler that calls back into the acceptor
  // (for example cached_reply_count) does not block on the lock this thread holds.
  lock.unlock();
  bool short_lived = false;
  buffer_ptr reply = handler->on_udp_acceptor_message(packet, from, socket_index, false, short_lived);
  lock.lock();

  // Class 0 requests get no reply, and their reply is not cached.
  if (!reply || delivery_class == 0) {
    in_progress_.erase(id);
    return;
  }
  if (reply.payload_size() < static_cast<uint32_t>(sendrecv_logic::kHeaderSize)) {
    in_progress_.erase(id);
    PELK_LOG(3, 0) << "UDPAcceptor::handleReceive - reply shorter than its header; not sent. size="
                   << reply.payload_size();
    return;
  }
  // The reply header gets type 96, class 3, the request's counter and its ssrc, so the requester
  // can match the reply.
  sendrecv_logic::write_header(reply.data(), kPlainType, 3, id.counter, id.ssrc);
  // A failed save is only logged; the reply is still sent once below.
  if (!saveReply(id, reply, socket_index, holder, short_lived)) {
    PELK_LOG(3, 0) << "UDPAcceptor::handleReceive - saveReply failed";
  }
  in_progress_.erase(id);
  // The lock is released before sending, so the socket write does not hold up other requests.
  lock.unlock();
  if (std::shared_ptr<UDPNetwork> network = network_.lock()) {
    network->send(from, socket_index, reply, buffer_ptr(), buffer_ptr());
  }
}

void UDPAcceptor::resendReply(const UDPAcceptorReply& reply) {
  if (std::shared_ptr<UDPNetwork> network = network_.lock()) {
    network->send(reply.endpoint, reply.socket, reply.first, reply.second, buffer_ptr());
  }
}

bool UDPAcceptor::saveReply(const UDPAcceptorReplyID& id, const buffer_ptr& reply, unsigned socket_index,
                            const std::shared_ptr<DTLSHolder>& holder, bool short_lived) {
  if (replies_.count(id) != 0) return false;
  UDPAcceptorReply entry;
  entry.endpoint = id.endpoint;
  entry.socket = socket_index;
  entry.first = reply;
  entry.holder = holder;
  // The serial ties this entry to its timer. If the entry expires and the same id is cached again
  // with serial 8, a late completion still carrying serial 7 leaves the new entry alone.
  entry.serial = ++next_serial_;
  const uint64_t serial = entry.serial;
  replies_.emplace(id, std::move(entry));

  std::shared_ptr<UDPAcceptor> self = weak_from_this().lock();
  // Without an owner no timer can hold the acceptor, so the entry stays until it is overwritten.
  if (!self) return true;  // kept without expiry; started acceptors are always shared
  auto timer = std::make_shared<boost::asio::steady_timer>(io_);
  replies_[id].timer = timer;
  timer->expires_after(std::chrono::milliseconds(short_lived ? kShortLivedKeepMs : kReplyKeepMs));
  // The lambda holds the timer itself, because the cache entry keeps only a weak reference to it.
  timer->async_wait([self, timer, id, serial](const boost::system::error_code& ec) {
    self->clearReplyHandler(ec, id, serial);
  });
  return true;
}

void UDPAcceptor::clearReplyHandler(const boost::system::error_code&, const UDPAcceptorReplyID& id,
                                    uint64_t serial) {
  clearReply(id, serial);
}

void UDPAcceptor::clearReply(const UDPAcceptorReplyID& id, uint64_t serial) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = replies_.find(id);
  // Only the entry created with this serial is removed; an entry re-created under the same id
  // survives.
  if (it != replies_.end() && it->second.serial == serial) replies_.erase(it);
}
