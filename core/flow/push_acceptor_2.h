#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/network/fec_info.h"
#include "core/network/push_messages.h"
#include "core/flow/acceptors_interface_handler.h"
#include "core/flow/network_source_status_handler.h"
#include "core/flow/push_acceptor_handler.h"
#include "core/flow/source_handlers.h"

class UDPSendRecv;

// Decides on a stream that a remote feeder pushes to this system: reads the
// push message and its stream description, asks the owner, answers with a
// push reply (accept, reject or redirect), agrees a key by Diffie-Hellman
// when the network runs no DTLS, negotiates FEC, makes the per-peer link and
// the push source, starts it and hands it to the owner. Stops a source it
// made when that source reports a fatal error.
//
// Threads: the listener's worker thread, one datagram at a time; the sources
// it makes run on the provider's io_context. No lock: nothing mutable after
// fec_cap, and no reference kept to a source once handed over.
class push_acceptor_2 : public acceptors_interface_handler, public network_source_status_handler {
 public:
  push_acceptor_2(push_acceptor_handler* handler, io_service_provider* provider, bool no_qos_timer);
  ~push_acceptor_2() override = default;

  // The FEC limits granted to every feeder; once, before the first push.
  void fec_cap(fec_info const& limits);

  bool on_udp_message(buffer_ptr const& message, buffer_ptr& reply, std::shared_ptr<UDPNetwork> network,
                      boost::asio::ip::udp::endpoint remote, unsigned socket_index, bool& short_lived,
                      std::vector<unsigned char> const& protocol_key) override;
  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override;

  static constexpr int kPacketHeader = 12;

 private:
  // One push request and what the steps answering it decide on the way.
  struct push_request;

  // The FEC settings granted for a request, within max_latency and the limits.
  fec_info negotiate_fec(push_message const& request, int max_latency) const;

  // The steps of on_udp_message, in order. screen_request, agree_key and
  // append_p2p_target return false to end the answer; the refusals,
  // accept_push and start_source return what on_udp_message returns.
  static bool screen_request(push_request& request);
  static bool describe_stream(push_request& request);
  void ask_owner(push_request& request, bool described);
  static void apply_bonded_rules(push_request& request);
  static bool refuse_with_redirect(push_request const& request, buffer_ptr& reply);
  static bool refuse(push_request const& request, buffer_ptr& reply);
  static bool reject(push_request const& request, buffer_ptr& reply, uint32_t result, const char* line);
  bool accept_push(push_request& request, buffer_ptr& reply);
  static void set_receive_settings(push_request& request);
  static void choose_ssrc(push_request& request);
  static void prepare_accept_reply(push_request& request);
  static bool agree_key(push_request& request);
  void negotiate_reply_fec(push_request& request) const;
  static bool append_p2p_target(push_request const& request, buffer_ptr& reply);
  bool start_source(push_request& request, buffer_ptr& reply);
  static void find_local_socket(push_request& request);
  std::shared_ptr<push_source> create_source(push_request const& request, boost::asio::io_context& io);
  static void configure_source(push_request const& request, push_source& source);
  static std::shared_ptr<UDPSendRecv> create_link(push_request const& request, boost::asio::io_context& io,
                                                  buffer_ptr const& reply);

  push_acceptor_handler* m_accept_handler;
  io_service_provider* m_io_provider;
  std::optional<fec_info> m_fec_limits;
  bool m_no_qos_timer;
};
