/*
 * Receives UDP datagrams from a multicast group (any-source or source-specific) or from a unicast
 * address, and hands each one to a UDPNetworkHandler. start stores the settings and calls
 * add_socket, which resolves the addresses, opens and tunes a socket, binds it, joins the group
 * and posts several asynchronous reads into pooled buffers. Each completed read first reposts
 * itself, then records the socket's last-data time in socket_health, stamps the ssrc into the
 * datagram and passes it on. With a source set, a heartbeat timer restarts any socket silent for
 * kSilenceMs in its own slot. m_multicast_sockets, socket_health and memberships_ are parallel
 * vectors indexed by socket number, and reads and timers hold a shared_ptr from weak_from_this, so
 * the object must be owned by a shared_ptr for them to run.
 */
#include "core/network/MulticastNetwork.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <strings.h>

#include <boost/asio/ip/multicast.hpp>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/common/time_utils.h"

namespace {

using boost::asio::ip::address;
using boost::asio::ip::udp;

// The wildcard and loopback addresses of a family.
address any_address(bool v6) {
  // Bound by multicast sockets and used when no local address is given.
  return v6 ? address(boost::asio::ip::address_v6::any()) : address(boost::asio::ip::address_v4::any());
}
address loopback_address(bool v6) {
  return v6 ? address(boost::asio::ip::address_v6::loopback()) : address(boost::asio::ip::address_v4::loopback());
}

// The size check comes first, so "LocalHost" matches but "localhost." does not.
bool is_localhost(const std::string& text) { return text.size() == 9 && ::strcasecmp(text.c_str(), "localhost") == 0; }

// Reads errno, so it must be called straight after the failing setsockopt, before any other call
// can change errno.
boost::system::error_code last_error() { return boost::system::error_code(errno, boost::system::system_category()); }

in_addr in4(const address& a) {
  in_addr out{};
  out.s_addr = htonl(a.to_v4().to_uint());
  return out;
}

// A sockaddr_in6 in a sockaddr_storage, set field by field.
void put_v6(sockaddr_storage& out, const address& a) {
  // Zeroes the whole storage, so the bytes past the sockaddr_in6 are zero too.
  std::memset(&out, 0, sizeof(out));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = 0;
  const boost::asio::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
  std::memcpy(sa.sin6_addr.s6_addr, bytes.data(), bytes.size());
  // The scope id is carried over so a link-local address keeps its interface.
  sa.sin6_scope_id = a.to_v6().scope_id();
  std::memcpy(&out, &sa, sizeof(sa));
}

// Source-specific membership change. The structures' layout differs between
// platforms, so they are filled field by field.
bool source_membership(int fd, bool join, const address& group, const address& source, const address& local,
                       unsigned interface_index, boost::system::error_code& ec) {
  // IPv4 names the interface by the local address in ip_mreq_source; IPv6 uses group_source_req,
  // which names it by index. join selects add or drop; on failure ec holds errno.
  int result = 0;
  if (group.is_v4()) {
    ip_mreq_source m{};
    m.imr_multiaddr = in4(group);
    m.imr_sourceaddr = in4(source);
    m.imr_interface = in4(local);
    result = ::setsockopt(fd, IPPROTO_IP, join ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &m, sizeof(m));
  } else {
    group_source_req r{};
    r.gsr_interface = interface_index;
    put_v6(r.gsr_group, group);
    put_v6(r.gsr_source, source);
    result = ::setsockopt(fd, IPPROTO_IPV6, join ? MCAST_JOIN_SOURCE_GROUP : MCAST_LEAVE_SOURCE_GROUP, &r, sizeof(r));
  }
  ec = result == 0 ? boost::system::error_code() : last_error();
  return result == 0;
}

}  // namespace

MulticastNetwork::MulticastNetwork(boost::asio::io_context& io, std::shared_ptr<UDPNetworkHandler> handler,
                                   std::shared_ptr<chunked_buffer_pool> pool, uint32_t headroom)
    : io_(io), pool_(std::move(pool)), handler_(std::move(handler)), headroom_(headroom) {
  PELK_LOG(1, 0) << "MulticastNetwork::MulticastNetwork";
}

MulticastNetwork::~MulticastNetwork() { PELK_LOG(1, 0) << "MulticastNetwork::~MulticastNetwork"; }

void MulticastNetwork::setHandler(std::shared_ptr<UDPNetworkHandler> handler) {
  PELK_LOG(1, 0) << "MulticastNetwork::setHandler";
  handler_ = std::move(handler);
}

// An ssrc of 0 turns stamping off (see stamp_ssrc).
void MulticastNetwork::set_ssrc(uint32_t ssrc) { ssrc_ = ssrc; }

// -1 for an index past the end, an emptied slot or a closed socket.
int MulticastNetwork::native_socket(size_t i) const {
  if (i >= m_multicast_sockets.size() || !m_multicast_sockets[i] || !m_multicast_sockets[i]->is_open()) return -1;
  return m_multicast_sockets[i]->native_handle();
}

bool MulticastNetwork::start(const std::string& group, uint16_t port, const std::string& source,
                             const std::string& local, uint16_t hops, const std::string& interface_name,
                             uint8_t tos) {
  // start works again only after stop has set stopped_.
  if (!stopped_) {
    PELK_LOG(1, 0) << "MulticastNetwork::start - already started.";
    return false;
  }
  // Cleared before add_socket, because receive posts nothing while stopped_ is set.
  stopped_ = false;
  // Kept so that the heartbeat can rebuild a socket with the same settings.
  settings_ = {group, port, source, local, hops, interface_name, tos};
  // Health checks run only for source-specific reception with a handler.
  if (!source.empty() && handler_) schedule_ssm_heartbeat();
  // -1 appends the socket as a new slot.
  return add_socket(settings_, -1);
}

bool MulticastNetwork::add_socket(const socket_settings& settings, int number) {
  // On any failure below, the shared_ptr is dropped and the socket with it.
  auto s = std::make_shared<udp::socket>(io_);

  socket_addresses a;
  if (!resolve_addresses(settings, a)) return false;
  if (!open_socket(*s, a.v6)) return false;
  set_socket_options(*s, settings.tos);
  // if_nametoindex gives 0 for an unknown name, which is then treated as no interface named.
  const unsigned interface_index =
      settings.interface_name.empty() ? 0u : ::if_nametoindex(settings.interface_name.c_str());

  // A multicast socket binds the wildcard and joins the group on the local
  // address; any other binds the local address itself.
  membership m;
  const address bind_address = a.multicast ? any_address(a.v6) : a.local;
  if (!bind_socket(*s, udp::endpoint(bind_address, settings.port))) return false;
  if (a.multicast) {
    // Without a handler nothing is received, so no group is joined and m stays unjoined.
    if (handler_ && !join(*s, settings, a, interface_index, m)) return false;
    // Closing the socket on a failure below leaves any group it joined.
    if (!set_outbound_interface(*s, a, interface_index)) return false;
    if (!set_multicast_hops(*s, a.v6, settings.hops)) return false;
  }

  const size_t n = register_socket(s, m, number);
  if (handler_) {
    // Several reads are kept pending per socket so datagrams can arrive while one is being
    // handled.
    for (int i = 0; i < kReadsPerSocket; ++i) receive(n);
  }
  return true;
}

// The family follows the group, or the local address when there is no
// group; "localhost" and the empty text stand for the family's loopback and
// wildcard. False, logged, on an unreadable or conflicting address.
bool MulticastNetwork::resolve_addresses(const socket_settings& settings, socket_addresses& a) {
  boost::system::error_code ec;
  bool has_group = false;
  if (!settings.group.empty()) {
    a.group = boost::asio::ip::make_address(settings.group, ec);
    if (ec) {
      PELK_LOG(4, 0) << "MulticastNetwork::start - bad multicast address provided (" << settings.group
                     << "), ec = " << ec.message();
      return false;
    }
    has_group = true;
    // With no group, a.v6 keeps the value socket_addresses starts with until a literal local
    // address decides it.
    a.v6 = a.group.is_v6();
  }
  if (is_localhost(settings.local)) {
    // Loopback of the family already chosen: ::1 for an IPv6 group.
    a.local = loopback_address(a.v6);
  } else if (settings.local.empty()) {
    a.local = any_address(a.v6);
  } else {
    a.local = boost::asio::ip::make_address(settings.local, ec);
    if (ec) {
      PELK_LOG(4, 0) << "MulticastNetwork::start - bad local ip provided (" << settings.local
                     << "), ec = " << ec.message();
      return false;
    }
    if (!has_group) {
      a.v6 = a.local.is_v6();
    } else if (a.local.is_v6() != a.v6) {
      PELK_LOG(4, 0) << "MulticastNetwork::start - conflicting address settings " << settings.group << "@"
                     << settings.local;
      return false;
    }
  }
  // A unicast group address binds the local address and joins nothing.
  a.multicast = has_group && a.group.is_multicast();
  return true;
}

bool MulticastNetwork::open_socket(udp::socket& s, bool v6) {
  boost::system::error_code ec;
  s.open(v6 ? udp::v6() : udp::v4(), ec);
  if (ec) {
    PELK_LOG(4, 0) << "MulticastNetwork::start - s->open - ec = " << ec.message();
    return false;
  }
  return true;
}

// Options whose failure only costs quality: each is logged and the set-up
// goes on.
void MulticastNetwork::set_socket_options(udp::socket& s, uint8_t tos) const {
  boost::system::error_code ec;
  s.set_option(boost::asio::socket_base::send_buffer_size(kSendBufferSize), ec);
  if (ec) {
    PELK_LOG(3, 0) << "MulticastNetwork::start s->set_option(send_buffer_size=65536) - ec = " << ec.message();
  }
  if (handler_) {
    // The larger receive buffer is asked for only on receiving sockets.
    s.set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBufferSize), ec);
    if (ec) {
      PELK_LOG(3, 0) << "MulticastNetwork::start s->set_option(send_buffer_size=8*65536) - ec = " << ec.message();
    }
  }
  s.non_blocking(true, ec);
  if (ec) {
    PELK_LOG(3, 0) << "MulticastNetwork::start s->io_control(non_blocking_io=1) - ec = " << ec.message();
  }
  // Lets a restarted socket, or several sockets, bind the same port.
  s.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) {
    PELK_LOG(3, 0) << "MulticastNetwork::start s->set_option(reuse_address=true) - ec = " << ec.message();
  }
  const int tos_value = tos;
  // Set by a raw setsockopt at the IPv4 level with an int value; a failure is only logged.
  if (::setsockopt(s.native_handle(), IPPROTO_IP, IP_TOS, &tos_value, sizeof(tos_value)) != 0) {
    PELK_LOG(3, 0) << "MulticastNetwork::start s->set_option(tos=" << tos_value
                   << ") - ec = " << last_error().message();
  }
}

bool MulticastNetwork::bind_socket(udp::socket& s, const udp::endpoint& ep) {
  boost::system::error_code ec;
  s.bind(ep, ec);
  if (ec) {
    PELK_LOG(4, 0) << "MulticastNetwork::start - s->bind() - ec = " << ec.message();
    return false;
  }
  return true;
}

// Joins the group, source-specifically when a source is given, and records
// in m how, for the leave.
bool MulticastNetwork::join(udp::socket& s, const socket_settings& settings, const socket_addresses& a,
                            unsigned interface_index, membership& m) {
  boost::system::error_code ec;
  // Filled before any join attempt, but joined is set only on success, so leave skips a failed
  // join.
  m.group = a.group;
  m.local = a.local;
  m.interface_index = interface_index;
  if (!settings.source.empty()) {
    m.source = boost::asio::ip::make_address(settings.source, ec);
    if (ec) {
      PELK_LOG(4, 0) << "MulticastNetwork::start - failed to convert string to multicast ip address "
                        "(multicast source) - ec = "
                     << ec.message();
      return false;
    }
    // The family check comes before the join, so a source of the wrong family fails instead of
    // being converted.
    if (m.source.is_v6() != a.v6) {
      // Never joined with an all-zero source: that would be any-source.
      PELK_LOG(4, 0) << "MulticastNetwork::start - failed to join SSM group. ec = "
                     << "source address family does not match the group (" << settings.source << " for "
                     << settings.group << ")";
      return false;
    }
    if (!source_membership(s.native_handle(), true, a.group, m.source, a.local, interface_index, ec)) {
      PELK_LOG(4, 0) << "MulticastNetwork::start - failed to join SSM group. ec = " << ec.message();
      return false;
    }
  } else {
    if (a.v6) {
      // A named interface wins; otherwise the group's own scope id, which is 0 when it carries
      // none.
      m.interface_index = interface_index > 0 ? interface_index : static_cast<unsigned>(a.group.to_v6().scope_id());
      s.set_option(boost::asio::ip::multicast::join_group(a.group.to_v6(), m.interface_index), ec);
    } else {
      // IPv4 joins on the local address; the wildcard leaves the choice of interface to the
      // kernel.
      s.set_option(boost::asio::ip::multicast::join_group(a.group.to_v4(), a.local.to_v4()), ec);
    }
    if (ec) {
      PELK_LOG(4, 0) << "MulticastNetwork::start - failed in s->set_option(multicast_group) - ec = " << ec.message();
      return false;
    }
  }
  // leave relies on this flag to know whether there is a membership to drop.
  m.joined = true;
  return true;
}

// The interface multicast leaves by, only when one is named or the local
// address is not the wildcard.
bool MulticastNetwork::set_outbound_interface(udp::socket& s, const socket_addresses& a, unsigned interface_index) {
  // Nothing to set: no interface named and a wildcard local address.
  if (interface_index == 0 && a.local.is_unspecified()) return true;
  boost::system::error_code ec;
  if (a.v6) {
    // IPv6 names the interface by index, IPv4 by the local address.
    s.set_option(boost::asio::ip::multicast::outbound_interface(interface_index), ec);
  } else {
    s.set_option(boost::asio::ip::multicast::outbound_interface(a.local.to_v4()), ec);
  }
  if (ec) {
    PELK_LOG(4, 0) << "MulticastNetwork::start - failed in s->set_option(local_nic) - ec = " << ec.message();
    return false;
  }
  return true;
}

bool MulticastNetwork::set_multicast_hops(udp::socket& s, bool v6, uint16_t hops) {
  // A value above 255 is only logged. IPv4 keeps its low byte (300 becomes 44); IPv6 passes the
  // full value, and if setsockopt refuses it, set-up fails.
  if (hops > 255) {
    PELK_LOG(3, 0) << "MulticastNetwork::start - multicast hops value out of range";
  }
  int result = 0;
  if (v6) {
    const int value = hops;
    result = ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, sizeof(value));
  } else {
    // IP_MULTICAST_TTL takes an unsigned char, IPV6_MULTICAST_HOPS an int.
    const unsigned char value = static_cast<unsigned char>(hops & 0xFF);
    result = ::setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value));
  }
  if (result != 0) {
    PELK_LOG(4, 0) << "MulticastNetwork::start - failed in s->set_option(max_hops) - ec = " << last_error().message();
    return false;
  }
  return true;
}

// Appends a new socket (number -1) or puts a restarted one in its slot, with
// its health reset and its membership; its number.
size_t MulticastNetwork::register_socket(const socket_ptr& s, const membership& m, int number) {
  // The three vectors grow together, so one index always names the same socket in each.
  if (number < 0) {
    m_multicast_sockets.push_back(s);
    socket_health.push_back(0);
    memberships_.push_back(m);
    return m_multicast_sockets.size() - 1;
  }
  const size_t n = static_cast<size_t>(number);
  // A slot number past the end grows all three vectors to reach it.
  if (n >= m_multicast_sockets.size()) {
    m_multicast_sockets.resize(n + 1);
    socket_health.resize(n + 1, 0);
    memberships_.resize(n + 1);
  }
  m_multicast_sockets[n] = s;
  // Health is the steady-clock millisecond of the last datagram; 0 marks that none has arrived in
  // this slot yet.
  socket_health[n] = 0;
  memberships_[n] = m;
  return n;
}

void MulticastNetwork::receive(size_t n) {
  if (stopped_) return;
  // Without a pool, each read gets its own buffer of kPoolessBufferSize.
  buffer_ptr buffer = pool_ ? pool_->GetBuffer() : buffer_ptr(new buffer_impl(kPoolessBufferSize));
  if (!buffer) {
    PELK_LOG(4, 0) << "MulticastNetwork::receive - No buffers available";
    // The read is retried after one second rather than dropped from the socket's reads.
    receive_restart(n);
    return;
  }
  // A missing or closed socket ends this chain of reads for the slot.
  if (n >= m_multicast_sockets.size() || !m_multicast_sockets[n] || !m_multicast_sockets[n]->is_open()) {
    PELK_LOG(4, 0) << "MulticastNetwork::receive - ERROR (socket closed)";
    return;
  }
  // A buffer no bigger than the headroom ends this chain of reads with no retry.
  if (buffer.size() <= headroom_) {
    PELK_LOG(4, 0) << "MulticastNetwork::receive - buffer smaller than the headroom. size=" << buffer.size()
                   << " headroom=" << headroom_;
    return;
  }
  // Data lands after headroom_ bytes, which stay free in front of the payload.
  buffer.set_offset(static_cast<int>(headroom_));
  const size_t room = buffer.size() - headroom_;
  socket_ptr socket = m_multicast_sockets[n];
  auto sender = std::make_shared<udp::endpoint>();
  // The shared_ptr captured below keeps the object alive until the read completes.
  std::shared_ptr<MulticastNetwork> self = weak_from_this().lock();
  if (!self) {
    PELK_LOG(4, 0) << "MulticastNetwork::receive - not owned by a shared_ptr; no read posted";
    return;
  }
  // MSG_TRUNC: the completion reports the datagram's real length, so one
  // that did not fit is recognised instead of handed on cut short.
  socket->async_receive_from(boost::asio::buffer(buffer.data(), room), *sender, MSG_TRUNC,
                             [self, buffer, n, socket, sender](const boost::system::error_code& ec, std::size_t length) {
                               self->handleReceive(ec, length, buffer, n, socket);
                             });
}

void MulticastNetwork::receive_restart(size_t n) {
  if (stopped_) return;
  // The lambda holds the timer, which keeps it alive until it fires.
  auto timer = std::make_shared<boost::asio::steady_timer>(io_);
  std::shared_ptr<MulticastNetwork> self = weak_from_this().lock();
  if (!self) return;
  timer->expires_after(std::chrono::seconds(1));
  timer->async_wait([self, timer, n](const boost::system::error_code& ec) {
    // A cancelled wait, or one ending after stop, posts no read.
    if (!ec && !self->stopped_) self->receive(n);
  });
}

void MulticastNetwork::handleReceive(const boost::system::error_code& ec, std::size_t length, const buffer_ptr& buffer,
                                     size_t n, const socket_ptr& socket) {
  if (stopped_) return;
  // Reads cancelled by closing the socket end here silently.
  if (ec == boost::asio::error::operation_aborted) return;
  // A read of a socket since replaced by a restart ends here; the new socket
  // has reads of its own.
  if (n >= m_multicast_sockets.size() || m_multicast_sockets[n] != socket) return;
  // Reposted before anything else, so the slot keeps a read pending even when this one failed or
  // is dropped.
  receive(n);
  if (ec) {
    PELK_LOG(3, 0) << "MulticastNetwork::handleReceive - error = " << ec.message() << " size = " << length;
    return;
  }
  // Stamped before the size check, so an oversized datagram still marks the socket as live.
  socket_health[n] = Utils::TimeUtils::steady_ms();
  const size_t room = buffer.size() - headroom_;
  // With MSG_TRUNC, length is the full datagram size: with room 1500 a 2000-byte datagram reports
  // 2000 and is dropped and counted.
  if (length > room) {
    ++oversize_dropped_;
    PELK_LOG(3, 0) << "MulticastNetwork::handleReceive - dropped a datagram larger than the buffer. size=" << length
                   << " capacity=" << room << " dropped=" << oversize_dropped_;
    return;
  }
  buffer.set_payload_size(static_cast<unsigned>(length));
  stamp_ssrc(buffer, length);
  if (handler_) {
    handler_->handleReceive(boost::system::error_code(), length, buffer, false, std::nullopt);
  } else {
    PELK_LOG(1, 0) << "MulticastNetwork::handleReceive handler not set.";
  }
}

void MulticastNetwork::stamp_ssrc(const buffer_ptr& buffer, size_t length) const {
  // Fewer than 12 bytes cannot hold the field at bytes 8 to 11.
  if (ssrc_ == 0 || length < 12) return;
  unsigned char* p = buffer.data();
  // Written low byte first: ssrc 0x11223344 gives 0x44 at byte 8 and 0x33 at byte 9, and, unless
  // the payload type is new, 0x22 and 0x11 at bytes 10 and 11.
  p[8] = static_cast<unsigned char>(ssrc_);
  p[9] = static_cast<unsigned char>(ssrc_ >> 8);
  if (!PAYLOAD_TYPES::is_new(PAYLOAD_TYPES::payload_type(p))) {
    p[10] = static_cast<unsigned char>(ssrc_ >> 16);
    p[11] = static_cast<unsigned char>(ssrc_ >> 24);
  }
}

void MulticastNetwork::schedule_ssm_heartbeat() {
  if (stopped_) return;
  std::shared_ptr<MulticastNetwork> self = weak_from_this().lock();
  if (!self) return;
  // One timer is made once and reused for each period.
  if (!heartbeat_timer_) heartbeat_timer_ = std::make_shared<boost::asio::steady_timer>(io_);
  heartbeat_timer_->expires_after(std::chrono::milliseconds(kHeartbeatMs));
  heartbeat_timer_->async_wait([self](const boost::system::error_code& ec) { self->ssm_heart_beat(ec); });
}

void MulticastNetwork::ssm_heart_beat(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted || stopped_) return;
  // Rescheduled before the checks, so the heartbeat continues while sockets are restarted.
  schedule_ssm_heartbeat();
  const int64_t now = Utils::TimeUtils::steady_ms();
  for (size_t i = 0; i < socket_health.size(); ++i) {
    // Sockets that have had data within kSilenceMs are left alone.
    if (now - socket_health[i] < kSilenceMs) continue;
    PELK_LOG(2, 0) << "MulticastNetwork::ssm_heart_beat - restarting socket " << i << " " << settings_.group << ":"
                   << settings_.port << "@" << settings_.local << "#" << settings_.source;
    // Rebuilt in the same slot; reads still pending on the old socket are discarded in
    // handleReceive because the slot holds a new pointer.
    stop_socket(i);
    if (!add_socket(settings_, static_cast<int>(i))) {
      PELK_LOG(4, 0) << "MulticastNetwork::ssm_heart_beat - restarting socket " << i << " failed. " << settings_.group
                     << ":" << settings_.port << "@" << settings_.local << "#" << settings_.source;
      // A failed restart stops everything; stop empties the vectors, so the loop must end here.
      stop();
      return;
    }
  }
}

void MulticastNetwork::leave(size_t i) {
  // The membership as recorded at the join; an unspecified source means an any-source join.
  const membership& m = memberships_[i];
  if (!m.joined) return;
  const socket_ptr& s = m_multicast_sockets[i];
  boost::system::error_code ec;
  // The leave names the interface of the join, so the kernel finds the membership.
  if (!m.source.is_unspecified()) {
    if (!source_membership(s->native_handle(), false, m.group, m.source, m.local, m.interface_index, ec)) {
      PELK_LOG(3, 0) << "MulticastNetwork::stop_socket - m_multicast_sockets[" << i
                     << "]->set_option(ssm_leave) - ec = " << ec.message();
    }
    return;
  }
  if (m.group.is_v6()) {
    // The IPv6 leave uses the interface index recorded at the join, which may be the group's scope
    // id.
    s->set_option(boost::asio::ip::multicast::leave_group(m.group.to_v6(), m.interface_index), ec);
  } else {
    s->set_option(boost::asio::ip::multicast::leave_group(m.group.to_v4(), m.local.to_v4()), ec);
  }
  if (ec) {
    PELK_LOG(3, 0) << "MulticastNetwork::stop_socket - m_multicast_sockets[" << i
                   << "]->set_option(leave_group) - ec = " << ec.message();
  }
}

void MulticastNetwork::stop_socket(size_t i) {
  if (i >= m_multicast_sockets.size() || !m_multicast_sockets[i]) return;
  leave(i);
  boost::system::error_code ec;
  // Errors are ignored; closing cancels the pending reads, which then complete with
  // operation_aborted.
  m_multicast_sockets[i]->shutdown(udp::socket::shutdown_both, ec);
  m_multicast_sockets[i]->close(ec);
  // The slot is emptied but kept, so other sockets keep their numbers.
  m_multicast_sockets[i].reset();
  memberships_[i] = membership();
}

void MulticastNetwork::stop() {
  if (stopped_) {
    PELK_LOG(1, 0) << "MulticastNetwork::stop - already stopped.";
    return;
  }
  stopped_ = true;
  if (heartbeat_timer_) {
    // The pending wait completes with operation_aborted, which ssm_heart_beat ignores.
    heartbeat_timer_->cancel();
    heartbeat_timer_.reset();
  }
  for (size_t i = 0; i < m_multicast_sockets.size(); ++i) stop_socket(i);
  // After stop the vectors are empty, and a new start appends from slot 0.
  m_multicast_sockets.clear();
  socket_health.clear();
  memberships_.clear();
}
