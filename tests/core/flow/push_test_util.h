/*
 * Builds feeder push datagrams, moves bytes in and out of buffer_ptr for the push tests, and
 * provides an owner of push acceptors that records what it is asked and returns set answers.
 * feeder_push fills in a push message, push_body appends the stream description, the live block
 * and an optional RTMP block, and push_datagram wraps the result in a control packet.
 * recording_owner answers from its answer fields, keeps every accepted source and stops them all
 * when it is destroyed.
 */
#pragma once

// Push messages as a feeder sends them, and an owner of a push acceptor that
// records what it is asked and handed.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/network/push_messages.h"
#include "core/network/stream_info_messages.h"
#include "core/flow/push_acceptor_handler.h"
#include "core/flow/push_source.h"
#include "core/flow/source_handlers.h"
#include "tests/core/flow/network_source_rig.h"

namespace pelk_test {

// A push message as a feeder of build `build` writes it, with a live stream
// description, a live block and, when given, an RTMP output block.
inline push_message feeder_push(int type = V2_PUSH, uint16_t build = 30334) {
  push_message m(type);
  m.header.build = build;
  m.application_type = 0x0A06;
  m.node = node_guid(std::string("feeder-node"));
  m.session = session_guid(std::string("feeder-session"));
  m.stream_name = "pushed";
  m.brand = "feeder";
  m.version.major_version = 1;
  m.version.minor_version = 9;
  m.version.build = 20000;
  return m;
}

// With with_description false only the written message is returned, and any RTMP block is dropped
// as well; otherwise the stream_info, a default live_info and then the RTMP block follow the
// message.
inline bytes push_body(push_message const& m, std::optional<rtmp_out_info> const& rtmp = std::nullopt,
                       bool with_description = true) {
  bytes out = written(m);
  if (!with_description) return out;
  stream_info si;
  si.flags = kInfoLive;
  si.max_packet_rate = 1000;
  si.packet_rate_16 = 1000;
  si.payload_size = 1316;
  si.bitrate_word = 5000000;
  si.key = {1, 2, 3, 4};
  bytes info = written(si);
  live_info live;
  bytes live_bytes = written(live);
  out.insert(out.end(), info.begin(), info.end());
  out.insert(out.end(), live_bytes.begin(), live_bytes.end());
  if (rtmp) {
    bytes r = written(*rtmp);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// The whole datagram: packet header (plain control type, ssrc) + message.
inline bytes push_datagram(push_message const& m, uint32_t header_ssrc = 0,
                           std::optional<rtmp_out_info> const& rtmp = std::nullopt, bool with_description = true) {
  return control_packet(push_body(m, rtmp, with_description), 2, 1, header_ssrc);
}

// Allocates room bytes, or b's size when b is larger, and sets the payload size to b's length; an
// empty input gives a zero payload with nothing copied.
inline buffer_ptr to_buffer(bytes const& b, unsigned room = 1500) {
  buffer_ptr p(new buffer_impl(std::max<unsigned>(room, static_cast<unsigned>(b.size())), 0));
  if (!b.empty()) std::memcpy(p.data(), b.data(), b.size());
  p.set_payload_size(static_cast<unsigned>(b.size()));
  return p;
}

// A null buffer gives empty bytes; otherwise only payload_size bytes are copied, not the whole
// capacity.
inline bytes from_buffer(buffer_ptr const& b) {
  if (!b) return bytes();
  return bytes(b.data(), b.data() + b.payload_size());
}

class recording_owner : public push_acceptor_handler, public io_service_provider {
 public:
  // Records each question and returns answer with answer_config written into config, so a test
  // sets those fields before the push arrives.
  data_error on_push_can_accept(boost::asio::ip::udp::endpoint const&, push_message const& message, unsigned bitrate,
                                std::optional<rtmp_out_info> const& rtmp, std::string const& brand,
                                push_accept_config& config) override {
    ++asked;
    last_bitrate = bitrate;
    last_brand = brand;
    last_stream = message.stream_name;
    last_rtmp = rtmp;
    config = answer_config;
    return answer;
  }
  // Every accepted source is kept, whatever keep says; keep is only the return value.
  bool on_push_accepted(std::shared_ptr<push_source> source) override {
    sources.push_back(source);
    return keep;
  }
  boost::asio::io_context& get_io_service_for_new_source() override { return io; }

  // Stops every kept source, then restarts and polls io so its ready handlers run; io, declared
  // before sources, is destroyed after them.
  ~recording_owner() {
    for (auto& s : sources) s->stop();
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  data_error answer = data_error_none;
  push_accept_config answer_config;
  bool keep = true;
  int asked = 0;
  unsigned last_bitrate = 0;
  std::string last_brand;
  std::string last_stream;
  std::optional<rtmp_out_info> last_rtmp;
  std::vector<std::shared_ptr<push_source>> sources;
};

}  // namespace pelk_test
