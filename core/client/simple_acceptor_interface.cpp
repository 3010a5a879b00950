/*
 * Runs the UDP listening side for a handler. start opens the network for the given end points and
 * creates a UDPAcceptor that holds this object weakly; only after every end point has opened does
 * it let the network deliver. Messages then come back through on_udp_acceptor_message. That method
 * checks the magic and forwards to the handler set by set_handler. When the magic is wrong or the
 * handler declines, it overwrites the reply buffer with a header-only error reply. stop clears the
 * handler first and then tears down the acceptor and the network; the destructor calls stop.
 */
#include "core/client/simple_acceptor_interface.h"

#include <cstring>
#include <ios>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/network/UDPNetworkExternal.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/network/byte_reader.h"
#include "core/network/protocol_errors.h"
#include "core/network/reply_header.h"

simple_acceptor_interface::simple_acceptor_interface(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool)
    : m_worker(worker), m_pool(std::move(pool)) {}

simple_acceptor_interface::~simple_acceptor_interface() { stop(); }

bool simple_acceptor_interface::set_handler(acceptors_interface_handler* handler) {
  // A handler can be set only before start and only once. stop clears it, which makes it possible
  // to set another.
  if (m_started || m_handler) return false;
  m_handler = handler;
  return true;
}

bool simple_acceptor_interface::start(std::vector<end_point> const& end_points,
                                      std::shared_ptr<custom_io_params> const& custom_io) {
  // The flag is set before anything can fail, so an empty list counts as started; each failure
  // path below clears it again.
  m_started = true;
  if (end_points.empty()) return true;
  if (custom_io) {
    m_network = std::make_shared<UDPNetworkExternal>(m_worker, m_pool, *custom_io);
  } else {
    m_network = std::make_shared<UDPNetworkSimple>(m_worker, m_pool, false);
  }
  // The UDP acceptor holds this front end weakly.
  std::weak_ptr<UDPAcceptorHandler> self = weak_from_this();
  // weak_from_this is empty when no shared_ptr owns this object. The network is dropped then,
  // before any acceptor is made.
  if (self.expired()) {
    PELK_LOG(4, 0) << "simple_acceptor_interface::start - not owned by a shared_ptr";
    m_started = false;
    m_network.reset();
    return false;
  }
  m_acceptor = std::make_shared<UDPAcceptor>(m_worker.io_service(), self, m_network);
  m_acceptor->start();
  // The network returns one result per end point; any false, or a count that differs from the
  // list, fails the whole start.
  const std::vector<bool> opened = m_network->start(nullptr, end_points, kTypeOfService);
  for (bool ok : opened) {
    if (!ok) {
      m_started = false;
      return false;
    }
  }
  if (opened.size() != end_points.size()) {
    m_started = false;
    return false;
  }
  m_network->gogo();
  return true;
}

bool simple_acceptor_interface::stop() {
  // Clearing the handler first means a message that arrives during teardown gets the not-supported
  // error reply instead of reaching the handler.
  m_handler = nullptr;
  if (m_acceptor) {
    m_acceptor->stop();
    m_acceptor.reset();
  }
  if (m_network) {
    m_network->stop();
    m_network.reset();
  }
  m_started = false;
  return true;
}

unsigned short simple_acceptor_interface::port(int socket_index) const {
  return m_network ? m_network->getPort(socket_index) : 0;
}

buffer_ptr simple_acceptor_interface::error_reply(buffer_ptr reply, uint32_t type, uint32_t result) {
  reply_header header(static_cast<int>(type));
  header.result = result;
  // The 28 bytes are the 12-byte packet header, zeroed here, followed by 16 bytes of reply header.
  // A smaller buffer gives an empty pointer and no reply.
  if (reply.size() < kErrorReplySize) return buffer_ptr();
  std::memset(reply.data(), 0, kPacketHeader);
  header.bufferize(reply.data() + kPacketHeader, reply.size() - kPacketHeader);
  reply.set_payload_size(kErrorReplySize);
  return reply;
}

buffer_ptr simple_acceptor_interface::on_udp_acceptor_message(const buffer_ptr& request,
                                                              const boost::asio::ip::udp::endpoint& from,
                                                              unsigned socket, bool, bool& short_lived) {
  // Without a pool, the reply is a fresh 1500-byte buffer.
  buffer_ptr reply = m_pool ? m_pool->GetBuffer() : buffer_ptr(new buffer_impl(kReplyBufferSize));
  if (!reply) {
    PELK_LOG(4, 0) << "simple_acceptor_interface::on_udp_acceptor_message no reply buffer";
    return buffer_ptr();
  }
  // Magic at bytes 12-15, the type id at bytes 20-23; a request too short
  // for either reads as 0 there.
  uint32_t magic = 0;
  uint32_t type = 0;
  // When the read stops early, magic or type stays 0. A zero magic matches neither constant, so a
  // truncated request gets the protocol-id error reply.
  if (request && request.payload_size() > kPacketHeader) {
    byte_reader reader(request.data() + kPacketHeader, request.payload_size() - kPacketHeader);
    if (reader.u32le(magic) && reader.skip(4)) reader.u32le(type);
  }
  if (magic != kMagic && magic != kMagicAlternative) {
    PELK_LOG(3, 0) << "simple_acceptor_interface::on_udp_acceptor_message - protocol id error 0x" << std::hex
                   << magic << std::dec;
    return error_reply(reply, type, PROTOCOL_PID_ERROR);
  }
  // Read once into a local, so the null check and the call use the same pointer.
  acceptors_interface_handler* handler = m_handler;
  // A false from the handler is treated like a missing handler: whatever it wrote into reply is
  // replaced by the not-supported error reply.
  if (!handler || !handler->on_udp_message(request, reply, m_network, from, socket, short_lived, {})) {
    PELK_LOG(3, 0) << "simple_acceptor_interface::on_udp_acceptor_message - unknown message id " << type;
    return error_reply(reply, type, PROTOCOL_NOT_SUPPORTED_ERROR);
  }
  return reply;
}
