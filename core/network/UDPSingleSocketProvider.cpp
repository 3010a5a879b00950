#include "core/network/UDPSingleSocketProvider.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "core/common/logging.h"

namespace {

namespace ip = boost::asio::ip;

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The remote address, when one is given and not empty; IPv4 any otherwise.
// False, logged, when it is not a numeric address.
bool parse_remote_address(const std::string& remote_text, ip::address& remote_addr) {
  remote_addr = ip::address_v4::any();
  if (remote_text.empty()) return true;
  boost::system::error_code ec;
  remote_addr = ip::make_address(remote_text, ec);
  if (ec) {
    PELK_LOG(4, 0) << "UDPSingleSocketProvider::Create: remote ip provided but parsing failed. remote_ip: "
                   << remote_text << " error: " << ec.message();
    return false;
  }
  return true;
}

// The local address to bind: a wildcard or loopback of the remote's family
// when none or "Localhost" is given, else the given text. False, logged,
// when that text is not a numeric address.
bool choose_local_address(const char* local_ip, const std::string& local_text, const char* remote_ip,
                          const ip::address& remote_addr, ip::address& local_addr) {
  if (local_ip == nullptr) {
    if (remote_ip == nullptr) {
      local_addr = ip::address_v6::any();
    } else {
      local_addr = remote_addr.is_v6() ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
    }
  } else if (local_text == "Localhost") {
    local_addr = remote_addr.is_v6() ? ip::address(ip::address_v6::loopback())
                                     : ip::address(ip::address_v4::loopback());
  } else if (local_text.empty()) {
    local_addr = ip::address_v6::any();
  } else {
    boost::system::error_code ec;
    local_addr = ip::make_address(local_text, ec);
    if (ec) {
      PELK_LOG(4, 0) << "UDPSingleSocketProvider::Create:  failed to parse localIP: " << local_text
                     << " error: " << ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace

UDPSingleSocketProvider::UDPSingleSocketProvider(boost::asio::io_context& io, bool blocking)
    : socket_(io), blocking_(blocking), bound_(boost::asio::ip::address_v4::any(), 0) {}

UDPSingleSocketProvider::~UDPSingleSocketProvider() {
  PELK_LOG(1, 0) << "UDPSingleSocketProvider::~UDPSingleSocketProvider()";
  Close();
}

bool UDPSingleSocketProvider::Create_socket(const char* remote_ip, unsigned short port, const char* local_ip,
                                            bool multicast, unsigned short hops, int receive_buffer_size, bool,
                                            int send_buffer_size, const std::string& device, unsigned char tos) {
  const std::string local_text = local_ip ? local_ip : "";
  const std::string remote_text = remote_ip ? remote_ip : "";
  PELK_LOG(1, 0) << "UDPSingleSocketProvider::Create_socket local_ip=" << local_text << " remote_ip=" << remote_text
                 << " device=" << device << " local_port=" << port;

  ip::address remote_addr;
  if (!parse_remote_address(remote_text, remote_addr)) return false;
  ip::address local_addr;
  if (!choose_local_address(local_ip, local_text, remote_ip, remote_addr, local_addr)) return false;
  ip::udp::endpoint local_ep(local_addr, port);

  open_socket(local_ep, local_text, remote_text, remote_addr);
  set_buffer_sizes(send_buffer_size, receive_buffer_size);
  set_reuse_and_tos(tos);
  if (!blocking_) {
    boost::system::error_code opt;
    socket_.non_blocking(true, opt);
  }
  if (!bind_socket(local_ep)) return false;
  set_hops(hops, multicast);
  bound_ = local_ep;
  return true;
}

// Opens the socket for the local endpoint's family, IPv6 carrying IPv4 too.
// When an IPv6 wildcard or loopback cannot be opened, falls back to its IPv4
// twin in local_ep. A socket that stays closed fails at the bind.
void UDPSingleSocketProvider::open_socket(boost::asio::ip::udp::endpoint& local_ep, const std::string& local_text,
                                          const std::string& remote_text, const boost::asio::ip::address& remote_addr) {
  boost::system::error_code ec;
  socket_.open(local_ep.protocol(), ec);
  if (!ec) {
    PELK_LOG(2, 0) << "UDPSingleSocketProvider::Create open ok, local_ip=" << local_text
                   << " local_endpoint=" << endpoint_text(local_ep) << " remote_ip=" << remote_text
                   << " remote_addr=" << remote_addr.to_string();
    if (local_ep.address().is_v6()) {
      boost::system::error_code v6ec;
      socket_.set_option(ip::v6_only(false), v6ec);
      if (v6ec) {
        PELK_LOG(3, 0) << "UDPSingleSocketProvider::Create: disable ipv6 only failed - ec = " << v6ec.message();
      }
    }
    return;
  }
  PELK_LOG(4, 0) << "UDPSingleSocketProvider::Create open failed, error_code=" << ec.message()
                 << " local_ip=" << local_text << " local_endpoint=" << endpoint_text(local_ep)
                 << " remote_ip=" << remote_text << " remote_addr=" << remote_addr.to_string();
  const ip::address local_addr = local_ep.address();
  if (local_addr.is_v6() && local_addr.to_v6().scope_id() == 0 &&
      (local_addr.to_v6() == ip::address_v6::any() || local_addr.to_v6() == ip::address_v6::loopback())) {
    PELK_LOG(3, 0) << "UDPSingleSocketProvider::Create: m_sock.open v6 - ec = " << ec.message();
    const bool loopback = local_addr.to_v6() == ip::address_v6::loopback();
    local_ep = ip::udp::endpoint(
        loopback ? ip::address(ip::address_v4::loopback()) : ip::address(ip::address_v4::any()), local_ep.port());
    socket_.open(ip::udp::v4(), ec);
    if (ec) {
      PELK_LOG(3, 0) << "UDPSingleSocketProvider::Create: m_sock.open v4 - ec = " << ec.message();
    }
  }
}

// Send and receive buffer sizes, each read back and logged.
void UDPSingleSocketProvider::set_buffer_sizes(int send_buffer_size, int receive_buffer_size) {
  boost::system::error_code opt;
  socket_.set_option(boost::asio::socket_base::send_buffer_size(send_buffer_size), opt);
  if (opt) {
    PELK_LOG(3, 0) << "UDPSingleSocketProvider::Create: m_sock.set_option(send_buffer_size=4096) - ec = "
                   << opt.message();
  }
  boost::asio::socket_base::send_buffer_size send_size;
  socket_.get_option(send_size, opt);
  PELK_LOG(2, 0) << "UDPSingleSocketProvider::Create - set_send=" << send_buffer_size
                 << " send_size=" << send_size.value() << " err=" << opt.message();

  socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer_size), opt);
  if (opt) {
    PELK_LOG(3, 0) << "UDPSingleSocketProvider::Create: m_sock.set_option(receive_buffer_size=1M) - ec = "
                   << opt.message();
  }
  boost::asio::socket_base::receive_buffer_size recv_size;
  socket_.get_option(recv_size, opt);
  PELK_LOG(2, 0) << "UDPSingleSocketProvider::Create - set=" << receive_buffer_size
                 << " recv size=" << recv_size.value() << " err=" << opt.message();
}

void UDPSingleSocketProvider::set_reuse_and_tos(unsigned char tos) {
  // No port is shared with another socket: a fixed one fails at the bind when
  // taken, and a system-chosen one must be the socket's own (with address
  // reuse on, Linux hands two such sockets the same port, and datagrams meant
  // for one of them reach the other).
  boost::system::error_code opt;
  socket_.set_option(boost::asio::socket_base::reuse_address(false), opt);
  if (opt) {
    PELK_LOG(3, 0) << "UDPSingleSocketProvider::Create: m_sock.set_option(reuse) - ec = " << opt.message();
  }

  if (socket_.is_open()) {
    const int value = tos;
    if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_TOS, &value, sizeof(value)) != 0) {
      const boost::system::error_code tos_ec(errno, boost::system::system_category());
      PELK_LOG(3, 0) << "UDPSingleSocketProvider::Create: m_sock.set_option(tos=" << static_cast<int>(tos)
                     << ") - ec = " << tos_ec.message();
    }
  }
}

// False, logged, when the bind fails (also on a socket that never opened).
bool UDPSingleSocketProvider::bind_socket(const boost::asio::ip::udp::endpoint& local_ep) {
  boost::system::error_code ec;
  socket_.bind(local_ep, ec);
  if (ec) {
    PELK_LOG(4, 0) << "UDPSingleSocketProvider::Create: m_sock.bind(" << local_ep.port()
                   << ") - ec = " << ec.message();
    return false;
  }
  PELK_LOG(2, 0) << "UDPSingleSocketProvider::Create bind ok, local_endpoint=" << endpoint_text(local_ep);
  return true;
}

// The multicast or unicast hop limit, when hops is not 0.
void UDPSingleSocketProvider::set_hops(unsigned short hops, bool multicast) {
  if (hops == 0) return;
  boost::system::error_code opt;
  if (multicast) {
    socket_.set_option(ip::multicast::hops(hops), opt);
  } else {
    socket_.set_option(ip::unicast::hops(hops), opt);
  }
  if (opt) {
    PELK_LOG(3, 0) << "UDPSingleSocketProvider::Create - set ttl=" << hops << " error=" << opt.message();
  }
}

boost::asio::ip::udp::socket& UDPSingleSocketProvider::GetSocket(int* socket_number) {
  if (socket_number) *socket_number = 0;
  return socket_;
}

boost::asio::ip::udp::socket& UDPSingleSocketProvider::GetSocket(int) { return socket_; }

unsigned short UDPSingleSocketProvider::getPort(int) {
  boost::system::error_code ec;
  const boost::asio::ip::udp::endpoint ep = socket_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void UDPSingleSocketProvider::Close() {
  boost::system::error_code ec;
  // Not open, or (on Linux) not connected: nothing to report.
  socket_.shutdown(boost::asio::socket_base::shutdown_both, ec);
  socket_.close(ec);
}

void UDPSingleSocketProvider::get_remote_ep(boost::asio::ip::udp::endpoint& out) { out = bound_; }
