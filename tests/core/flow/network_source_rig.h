#pragma once

// A network source on a fake link and a simulated clock, with recording
// handlers and builders for the packets and control messages a server sends.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/common/buffer_impl.h"
#include "core/network/message_header.h"
#include "core/network/reply_header.h"
#include "core/network/stream_info_messages.h"
#include "core/flow/network_source.h"
#include "tests/support/fake_link.h"
#include "tests/support/loss_sim.h"

namespace pelk_test {

using bytes = std::vector<uint8_t>;

// A concrete source that lets a test set what the pull and push sources set.
class test_network_source : public network_source {
 public:
  using network_source::network_source;
  int get_type() override { return 24; }
  void set_v2(bool v2) { m_v2_protocol = v2; }
  void set_connected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = data_status_connected;
  }
  void set_session_key(std::vector<unsigned char> key) { m_session_key = std::move(key); }
  void set_stop_on_drop(bool enabled) { m_stop_on_drop_enabled = enabled; }
  std::vector<unsigned char> const& stream_key() const { return m_stream_key; }
  // Claims every free buffer of the source's own pool.
  std::vector<buffer_ptr> hold_pool() {
    std::vector<buffer_ptr> held;
    while (buffer_ptr b = m_pool->GetBuffer()) held.push_back(b);
    return held;
  }
  std::optional<unsigned> const& pending_last() const { return m_pending_last_sequence; }
  int seek_counter() const { return m_seek_counter; }
  std::map<unsigned, std::shared_ptr<demultiplexed_source>> const& demultiplexed() const { return m_demultiplexed; }
};

struct delivered {
  bytes payload;
  int sequence = 0;
  unsigned timestamp = 0;
  bool random_access = false;
  bool discontinuity = false;
  bool timed = false;
};

class recording_data : public data_source_data_handler {
 public:
  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int sequence, unsigned timestamp,
                               bool random_access, std::optional<long long> due, std::optional<long long>) override {
    if (!payload) {
      ++ticks;
      return true;
    }
    if (refuse > 0) {
      --refuse;
      return false;
    }
    delivered d;
    d.payload.assign(payload.data(), payload.data() + payload.payload_size());
    d.sequence = sequence;
    d.timestamp = timestamp;
    d.random_access = random_access;
    d.discontinuity = payload.discontinuity();
    d.timed = due.has_value();
    out.push_back(std::move(d));
    return true;
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const& info) override {
    infos.push_back(info);
    return true;
  }
  bool on_data_source_custom_message(std::shared_ptr<data_source> source, unsigned type,
                                     std::vector<unsigned char> const& payload) override {
    customs.push_back({source.get(), type, payload});
    return true;
  }
  void on_data_source_first_put() override { ++first_puts; }
  void on_data_source_last_sequence(unsigned sequence) override { last_sequences.push_back(sequence); }
  void on_data_source_migrate_done(bool ok, int a, unsigned b, int c) override { migrations.push_back({ok, a, b, c}); }

  struct custom {
    data_source* source;
    unsigned type;
    std::vector<unsigned char> payload;
  };
  struct migration {
    bool ok;
    int a;
    unsigned b;
    int c;
  };
  std::vector<delivered> out;
  std::vector<std::optional<data_source_info>> infos;
  std::vector<custom> customs;
  std::vector<unsigned> last_sequences;
  std::vector<migration> migrations;
  int first_puts = 0;
  int ticks = 0;
  int refuse = 0;
};

class recording_status : public network_source_status_handler {
 public:
  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override {
    ++fatal;
    last_error = source->last_error();
  }
  void on_network_source_bitrate(unsigned bitrate, bool gaps) override { bitrates.push_back({bitrate, gaps}); }
  bool on_demultiplexed_source(std::shared_ptr<data_source> source) override {
    demuxed.push_back(source);
    return true;
  }
  int fatal = 0;
  data_error last_error = data_error_none;
  std::vector<std::pair<unsigned, bool>> bitrates;
  std::vector<std::shared_ptr<data_source>> demuxed;
};

inline void put_le(bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_le32(bytes const& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A native data packet of the newer layout (type 112): sequence, 31-bit
// timestamp, 16-bit ssrc, flow; a two-byte payload header (flags, then the
// multiplex index in bits 3..5) and payload bytes carrying the index.
inline bytes native_packet(uint32_t index, uint16_t sequence, uint32_t ts, uint16_t ssrc, unsigned payload = 32,
                           bool key_frame = false, unsigned mux = 0, uint8_t type = 112) {
  bytes p(12 + 2 + payload, 0);
  p[1] = type;
  put_le(p, 2, sequence, 2);
  put_le(p, 4, ts & 0x7FFFFFFF, 4);
  put_le(p, 8, ssrc, 2);
  p[12] = static_cast<uint8_t>(1 | (key_frame ? 0x04 : 0));
  p[13] = static_cast<uint8_t>((mux & 7) << 3);
  put_le(p, 14, index, 4);
  for (unsigned i = 4; i < payload; ++i) p[14 + i] = static_cast<uint8_t>(index * 7 + i);
  return p;
}

// An MMTP data packet (version 01, an MPU fragment without its payload
// header's fields set): packet id, 32-bit sequence and timestamp in
// 1/65536 s, big-endian; payload bytes carrying the index after the
// 14-byte header.
inline bytes mmt_packet(uint32_t index, uint32_t sequence, uint32_t ts, uint16_t packet_id, unsigned payload = 32) {
  bytes p(14 + payload, 0);
  p[0] = 0x40;
  for (int i = 0; i < 2; ++i) p[2 + i] = static_cast<uint8_t>(packet_id >> (8 * (1 - i)));
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<uint8_t>(ts >> (8 * (3 - i)));
    p[8 + i] = static_cast<uint8_t>(sequence >> (8 * (3 - i)));
  }
  put_le(p, 14, index, 4);
  for (unsigned i = 4; i < payload; ++i) p[14 + i] = static_cast<uint8_t>(index * 7 + i);
  return p;
}

// The retransmission of a native packet: payload type 88 with the 32-bit ssrc.
inline bytes retransmission_of(bytes p, uint32_t ssrc) {
  p[1] = 88;
  put_le(p, 8, ssrc, 4);
  return p;
}

// A control packet: header (plain type 96, class, counter, ssrc) + message.
inline bytes control_packet(bytes const& message, unsigned delivery_class, uint32_t counter, uint32_t ssrc) {
  bytes p(12 + message.size(), 0);
  sendrecv_logic::write_header(p.data(), sendrecv_logic::kPlainType, delivery_class, counter, ssrc);
  std::memcpy(p.data() + 12, message.data(), message.size());
  return p;
}

// A record written with its bufferize into a byte vector.
template <class R>
bytes written(R const& record, size_t space = 1400) {
  bytes out(space, 0);
  const int n = record.bufferize(out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The message type of a sent control packet (u32 at message offset 8), or
// 0 for a data-less or foreign datagram.
inline uint32_t sent_type(bytes const& d) { return d.size() >= 24 && d[1] == 96 ? get_le32(d, 20) : 0; }

// A source update (message 204), with or without stream information: a
// live stream of 1316-byte packets at 1000 packets/s whose first sequence
// is next_seq, with the wrapped stream key and IV given.
inline bytes source_update(bool with_info, uint32_t next_seq, std::vector<unsigned char> const& wrapped_key = {},
                           std::vector<unsigned char> const& iv = {}) {
  stream_message m;
  m.flags = with_info ? 1 : 0;
  bytes msg = written(m);
  if (with_info) {
    stream_info_run run;
    run.info.flags = kInfoLive;
    run.info.packet_rate_16 = 1000;
    run.info.payload_size = 1316;
    run.info.key = wrapped_key;
    run.info.iv = iv;
    run.live.flags = 1;
    run.live.next_seq = next_seq;
    bytes blocks(600, 0);
    const int n = run.bufferize(blocks.data(), blocks.size(), false);
    msg.insert(msg.end(), blocks.begin(), blocks.begin() + n);
  }
  return msg;
}

struct source_rig {
  explicit source_rig(bool mmt = false, bool v2 = true, uint16_t ssrc = 0x1234) : ssrc(ssrc) {
    link = std::make_shared<fake_link>(io, mmt);
    source = std::make_shared<test_network_source>(&status, &data, "rig", io, 0, mmt, false);
    source->set_clocks(&clock, [this] { return clock.now() / 90; });
    source->set_v2(v2);
    source->init_network(ssrc, link);
  }
  ~source_rig() {
    source->stop();
    io.restart();
    io.poll();  // cancelled waits let go of the source
  }

  void init(unsigned rate = 1000, int latency = 500, bool nulls = false, int expected = -1, int interval = 40) {
    QoSSettings settings;
    settings.max_latency = latency;
    settings.recovery_delay = latency;
    settings.latency_mode = 2;
    settings.retransmission_interval = interval;
    settings.stuff_null_on_unrecovered = nulls;
    source->init_qos(settings, rate, false, expected, 0, false, 0, chain_pool, false);
  }
  void start() {
    source->start(std::nullopt);
    source->set_connected();
  }
  // Advances the clocks by ms and runs one chain tick.
  void tick(int ms = 1) {
    clock.advance_ms(ms);
    source->check_qos_buffers(boost::system::error_code());
  }
  // The control messages of one type the source sent.
  std::vector<bytes> sent_of(uint32_t type) const {
    std::vector<bytes> out;
    for (auto const& d : link->sent)
      if (sent_type(d) == type) out.push_back(d);
    return out;
  }
  // Injects a server message with a fresh counter; returns the counter.
  uint32_t send_message(bytes const& message, unsigned delivery_class = 2) {
    const uint32_t counter = ++server_counter;
    link->inject(control_packet(message, delivery_class, counter, ssrc));
    return counter;
  }
  // Answers the source's last sent message of a type with a reply body.
  void reply_to(uint32_t type, bytes const& reply) {
    auto sent = sent_of(type);
    ASSERT_FALSE(sent.empty()) << "nothing of type " << type << " sent";
    const uint32_t counter = get_le32(sent.back(), 4) & 0x7FFFFFFF;
    const unsigned cls = sent.back()[2] == 1 ? 3 : 4;
    link->inject(control_packet(reply, cls, counter, ssrc));
  }

  boost::asio::io_context io;
  sim_clock clock;
  recording_data data;
  recording_status status;
  std::shared_ptr<fake_link> link;
  std::shared_ptr<test_network_source> source;
  std::shared_ptr<chunked_buffer_pool> chain_pool = std::make_shared<chunked_buffer_pool>(1500, 64, true);
  uint16_t ssrc;
  uint32_t server_counter = 0;
};

}  // namespace pelk_test
