#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/buffer_ptr.h"
#include "core/network/UDPAcceptorHandler.h"
#include "core/network/UDPNetwork.h"
#include "core/network/UDPNetworkAcceptor.h"

// The identity of one request: requester, its ssrc, the socket it came in
// on, its message counter. Ordered by ssrc, socket, counter, then endpoint.
struct UDPAcceptorReplyID {
  boost::asio::ip::udp::endpoint endpoint;
  uint32_t ssrc = 0;
  uint32_t socket = 0;
  uint32_t counter = 0;

  bool operator<(const UDPAcceptorReplyID& o) const {
    return std::tie(ssrc, socket, counter, endpoint) < std::tie(o.ssrc, o.socket, o.counter, o.endpoint);
  }
  bool operator==(const UDPAcceptorReplyID& o) const {
    return ssrc == o.ssrc && socket == o.socket && counter == o.counter && endpoint == o.endpoint;
  }
};

// One cached reply, sent again to a repeated request.
struct UDPAcceptorReply {
  boost::asio::ip::udp::endpoint endpoint;
  uint32_t socket = 0;
  buffer_ptr first;
  buffer_ptr second;
  std::shared_ptr<DTLSHolder> holder;
  uint64_t serial = 0;  // which expiry timer owns the entry
  std::weak_ptr<boost::asio::steady_timer> timer;  // the entry's expiry timer
};

// Answers the first control requests that reach a listening network from
// peers it does not serve yet: checks that a datagram is a plain control
// request (payload type 96, or an MMT signalling packet, of class 0 to 2),
// asks its handler for the reply, completes the reply's header (type 96,
// class 3, the request's counter and ssrc) and sends it back on the socket
// the request came in on. Class-1 and class-2 replies are kept 3 s (150 ms
// when the handler asks), so a repeated request gets the same bytes without
// a second handler call.
// Threads: handleReceive runs in the network's receive job; the handling,
// resends and expiry timers on the io_context's thread (both the
// connection's worker). The acceptor lock guards the handler reference, the
// cache and the in-progress set; it is released while the handler builds a
// reply. Owned by a shared_ptr; posted handling and timers hold a reference,
// while the network (which holds the acceptor) and the handler are held
// weakly, so work that outlives either finds it gone instead of freed.
class UDPAcceptor : public UDPNetworkAcceptor, public std::enable_shared_from_this<UDPAcceptor> {
 public:
  static constexpr unsigned kPlainType = 96;
  static constexpr unsigned kEncryptedType = 99;
  static constexpr size_t kMinRequestSize = 24;
  static constexpr int kReplyKeepMs = 3000;
  static constexpr int kShortLivedKeepMs = 150;

  // handler and network are held weakly: once either is gone, requests are
  // dropped and replies are no longer sent.
  UDPAcceptor(boost::asio::io_context& io, std::weak_ptr<UDPAcceptorHandler> handler,
              std::weak_ptr<UDPNetwork> network);
  ~UDPAcceptor() override;
  UDPAcceptor(const UDPAcceptor&) = delete;
  UDPAcceptor& operator=(const UDPAcceptor&) = delete;

  // Installs the acceptor in the network; does nothing when started.
  void start();
  // Forgets the handler; the acceptor stays installed and drops what comes.
  void stop();
  void handleReceive(const boost::system::error_code& error, unsigned long length, const buffer_ptr& datagram,
                     unsigned socket_index, boost::asio::ip::udp::endpoint from, std::optional<unsigned> tag,
                     std::shared_ptr<DTLSHolder> holder) override;

  size_t cached_reply_count() const;
  // Ends the keep time of every cached reply now: their expiry timers
  // complete at the io_context's next poll and remove them. For drivers
  // that age the cache faster than the clock (fuzzers).
  void expire_cached_replies();

 private:
  void handleReceiveImpl(buffer_ptr packet, unsigned socket_index, boost::asio::ip::udp::endpoint from,
                         std::shared_ptr<DTLSHolder> holder);
  void resendReply(const UDPAcceptorReply& reply);  // lock held
  bool saveReply(const UDPAcceptorReplyID& id, const buffer_ptr& reply, unsigned socket_index,
                 const std::shared_ptr<DTLSHolder>& holder, bool short_lived);  // lock held
  void clearReplyHandler(const boost::system::error_code& ec, const UDPAcceptorReplyID& id, uint64_t serial);
  void clearReply(const UDPAcceptorReplyID& id, uint64_t serial);

  mutable std::mutex lock_;
  std::weak_ptr<UDPAcceptorHandler> handler_;
  const std::weak_ptr<UDPNetwork> network_;
  boost::asio::io_context& io_;
  std::atomic<bool> started_{false};
  uint64_t next_serial_ = 0;
  std::map<UDPAcceptorReplyID, UDPAcceptorReply> replies_;
  std::set<UDPAcceptorReplyID> in_progress_;
};
