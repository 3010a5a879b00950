/*
 * Forwards each queued packet's payload as one UDP datagram to a fixed target. When a file prefix
 * is given, it also appends the payload to a local .ts file, replaced by a fresh one after
 * file_limit_ bytes. The constructor opens the file, picks the helper that measures the payload
 * header, then opens, binds and connects the socket. A failing socket step is only logged and the
 * object stays usable as a value. insert strips the header, sends and writes; read never yields a
 * packet, so this queue only passes data on.
 */
#include "core/client/ts_proxy_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <boost/asio/ip/multicast.hpp>

#include "core/common/logging.h"

namespace {

// Names of one minute beyond the first get -1 to -kMaxNumbered.
constexpr int kMaxNumbered = 999;

}  // namespace

ts_proxy_queue::ts_proxy_queue(boost::asio::io_context& service, boost::asio::ip::udp::endpoint target,
                               std::string local_address, std::string file_prefix, bool payload_header, bool mmt)
    : target_(std::move(target)),
      payload_header_(payload_header),
      mmt_(mmt),
      socket_(service),
      file_prefix_(std::move(file_prefix)),
      local_address_(std::move(local_address)) {
  PELK_LOG(2, 0) << "ts_proxy_queue::ts_proxy_queue - end=" << target_.address().to_string() << ":"
                 << target_.port() << " local=" << local_address_ << " file=" << file_prefix_
                 << " new=" << payload_header_;
  if (!file_prefix_.empty()) new_file();
  if (mmt_) {
    // The helper is consulted only when payload_header is set; otherwise the fixed legacy header
    // size is stripped.
    helper_ = std::make_unique<mmt_ts_proxy_queue_helper>();
  } else {
    helper_ = std::make_unique<pelk_ts_proxy_queue_helper>();
  }
  open_socket();
}

void ts_proxy_queue::open_socket() {
  boost::system::error_code ec;
  // The socket takes the target's family, and binds to the any address of
  // that family when no local address is set.
  socket_.open(target_.protocol(), ec);
  boost::asio::ip::address local;
  if (!local_address_.empty()) {
    // A local address that does not parse returns before bind and connect.
    local = boost::asio::ip::make_address(local_address_, ec);
    if (ec) {
      PELK_LOG(4, 0) << "ts_proxy_queue::ts_proxy_queue - addr from string error; " << ec.message();
      return;
    }
  } else if (target_.address().is_v6()) {
    local = boost::asio::ip::address_v6::any();
  } else {
    local = boost::asio::ip::address_v4::any();
  }
  // Port 0 lets the system choose the source port.
  socket_.bind(boost::asio::ip::udp::endpoint(local, 0), ec);
  if (ec) {
    PELK_LOG(4, 0) << "ts_proxy_queue::ts_proxy_queue - bind error; " << ec.message();
    return;
  }
  // Connecting fixes the destination, so insert can use send rather than send_to.
  socket_.connect(target_, ec);
  if (ec) {
    PELK_LOG(4, 0) << "ts_proxy_queue::ts_proxy_queue - connect error; " << ec.message();
    return;
  }
  if (target_.address().is_multicast()) {
    multicast_ = true;
    // A hop limit of 1 keeps multicast datagrams on the local segment.
    socket_.set_option(boost::asio::ip::multicast::hops(1), ec);
    if (ec) PELK_LOG(4, 0) << "ts_proxy_queue::ts_proxy_queue - set_option(hops) error; " << ec.message();
  }
}

ts_proxy_queue::~ts_proxy_queue() {
  if (file_ != nullptr) std::fclose(file_);
  boost::system::error_code ec;
  // Errors go into ec and are ignored, so the destructor cannot throw.
  socket_.shutdown(boost::asio::ip::udp::socket::shutdown_both, ec);
  socket_.close(ec);
}

int ts_proxy_queue::insert(delayed_buffer const& d) {
  if (d.packet == nullptr) return 0;
  // For example, a header size of 12 and a 1328-byte payload send 1316 bytes.
  const int offset = payload_header_ ? helper_->get_header_size(d.packet) : kLegacyHeaderSize;
  const uint32_t size = d.packet.payload_size();
  if (offset < 0 || static_cast<uint32_t>(offset) > size) return 0;  // shorter than its header
  const unsigned char* bytes = d.packet.data() + offset;
  const size_t n = size - static_cast<uint32_t>(offset);
  boost::system::error_code ec;
  socket_.send(boost::asio::buffer(bytes, n), 0, ec);
  if (ec) PELK_LOG(4, 0) << "ts_proxy_queue::insert - m_socket.send error; " << ec.message();
  if (file_ != nullptr) {
    const size_t written = std::fwrite(bytes, 1, n, file_);
    // Counts the bytes fwrite reports, so a short write adds only what reached the file.
    bytes_written_ += static_cast<int64_t>(written);
    // The rollover happens after the write that crosses the limit, so a file can exceed the limit
    // by up to one packet.
    if (bytes_written_ > file_limit_) new_file();
  }
  // Always 0, whether or not the send or the write failed.
  return 0;
}

std::pair<bool, delayed_buffer> ts_proxy_queue::read(int* remaining) {
  // Always reports no packet and nothing remaining.
  if (remaining != nullptr) *remaining = 0;
  return {false, delayed_buffer()};
}

void ts_proxy_queue::new_file() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  bytes_written_ = 0;
  file_name_.clear();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = {0};
  // Without a timestamp, no file is opened and file_ stays null, so later inserts only send.
  if (localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof(stamp), "-%d.%m.%y-%H.%M", &local) == 0)
    return;
  const std::string base = file_prefix_ + stamp;
  // A name already taken (an earlier file of this minute) gets a number;
  // an existing file is never opened, truncated or followed as a link.
  for (int i = 0; i <= kMaxNumbered; ++i) {
    const std::string name = i == 0 ? base + ".ts" : base + "-" + std::to_string(i) + ".ts";
    // O_CREAT with O_EXCL fails with EEXIST on a name already taken, which moves on to the next
    // number; any other error gives up with no file.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;
    }
    // fdopen gives the descriptor to the stream. If fdopen fails, the descriptor is closed here
    // instead.
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
      ::close(fd);
      return;
    }
    file_name_ = name;
    return;
  }
}
