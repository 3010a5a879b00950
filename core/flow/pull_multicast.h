#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/network/MulticastNetwork.h"
#include "core/network/UDPNetworkHandler.h"

// The multicast side of a pull client: the receiver that a server's
// multicast announcement starts beside the unicast link, delivering into
// that link; the check that runs on the source's timer; the stop message
// the client sends when the group brought nothing; and the in-use flag.
// Both pull clients keep one, and log under their own names (who).
// Threads: the connection's worker thread, under the owning source's work
// lock (the check takes it too); no lock of its own.
class pull_multicast {
 public:
  // The message a client sends when multicast stopped delivering (118): 12
  // bytes whose length field says 16.
  static constexpr uint32_t kStopLength = 16;
  static constexpr size_t kStopSize = 12;
  static constexpr size_t kBufferHeader = 12;  // room left for the packet header

  // timer: the source's timer for the check, which this one arms.
  pull_multicast(std::string who, boost::asio::steady_timer& timer) : who_(std::move(who)), timer_(timer) {}

  // Replaces a running receiver with one on group:port (source "0.0.0.0" or
  // empty: any-source) that hands every datagram to link, stamped with ssrc.
  // False when the socket could not be opened or joined (the receiver is
  // kept all the same, and the check ends it).
  bool start(boost::asio::io_context& io, std::shared_ptr<UDPNetworkHandler> link,
             std::shared_ptr<chunked_buffer_pool> pool, unsigned ssrc, std::string const& group, uint16_t port,
             std::string const& source, std::string const& local);
  // After ms, check runs under work with keep holding the source, unless
  // end or another arm came first.
  void arm_check(int ms, std::shared_ptr<void> keep, std::recursive_mutex& work,
                 std::function<void(boost::system::error_code const&)> check);
  // Stops and drops the receiver (logged as the source's
  // stop_multicast_recv); the in-use flag stays as a record.
  void stop();
  // Cancels a pending check and stops the receiver.
  void end();
  // Sends the stop message in a buffer from get through send; false without
  // a buffer or when send fails.
  bool send_stop(const std::function<buffer_ptr()>& get, const std::function<bool(buffer_ptr const&)>& send) const;
  void set_ssrc(unsigned ssrc);
  bool receiving() const { return receiver_ != nullptr; }
  bool in_use() const { return in_use_; }

 private:
  void drop();

  std::string who_;
  boost::asio::steady_timer& timer_;
  uint64_t generation_ = 0;
  std::shared_ptr<MulticastNetwork> receiver_;
  bool in_use_ = false;
};
