/*
 * Runs a deterministic test server for the pull protocol and its MMT mode on one UDP socket. The
 * constructor derives a per-channel configuration for each served channel and seeds one impairment
 * generator per packet class. start() wires the network callbacks, binds the socket and launches
 * loop(). Incoming datagrams reach the acceptor (a new client: open_session) or the network
 * callbacks (a reconnecting client, a client that is already encrypted, or MMT), and every session
 * sends through send_data, which applies the bandwidth cap, the impairment, the statistics and an
 * immediate or delayed send. Sessions, the delay queue and the token bucket belong to the loop
 * thread, while the statistics go through update() and are read under their own lock.
 */
#include "tools/broadcaster/broadcaster.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/common/logging.h"
#include "core/network/MMTP_v1.h"
#include "core/common/payload_types.h"
#include "core/network/encrypted_control_packet.h"
#include "core/network/message_types.h"
#include "core/network/sendrecv_logic.h"
#include "tools/broadcaster/broadcaster_crypto.h"

namespace {

// The network tick and the DTLS counters are refreshed at most every 20 ms, and with nothing due
// the loop sleeps at most 5 ms.
constexpr int kDtlsTickMs = 20;
constexpr int64_t kIdleWaitUs = 5000;

// Little-endian read, so the bytes 01 02 03 04 give 0x04030201. p[3] is widened to uint32_t before
// its 24-bit shift so that a byte of 0x80 or more never shifts into an int's sign bit.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// Three generators independent of each other, one per packet class.
uint64_t class_seed(uint64_t seed, packet_class c) {
  return link_impairment::derive_seed(seed, static_cast<uint64_t>(c));
}

}  // namespace

// Used in the drop log lines; "?" covers a value outside the three classes.
const char* to_string(packet_class c) {
  switch (c) {
    case packet_class::first_send:
      return "first";
    case packet_class::retransmission:
      return "retransmission";
    case packet_class::fec:
      return "fec";
  }
  return "?";
}

// send_data indexes impairments_ by the class's integer value, so these three entries must stay in
// the class order.
broadcaster::broadcaster(broadcaster_config config)
    : config_(std::move(config)),
      impairments_{link_impairment(config_.first, class_seed(config_.seed, packet_class::first_send)),
                   link_impairment(config_.retransmission, class_seed(config_.seed, packet_class::retransmission)),
                   link_impairment(config_.fec, class_seed(config_.seed, packet_class::fec))},
      random_(config_.seed) {
  // Made before the channel copies below so that every channel configuration shares this one
  // store, and adopt_encrypted can always dereference keys.
  if (!config_.keys) config_.keys = std::make_shared<protocol_key_store>();
  // Each channel's configuration is this one with the channel's stream in
  // place of this one's, copied without this one's stream and channels.
  std::vector<unsigned char> own_ts = std::move(config_.ts);
  std::shared_ptr<const mapped_file> own_file = std::move(config_.ts_file);
  std::vector<served_channel> channels = std::move(config_.channels);
  for (const served_channel& c : channels) {
    // With ts_file moved out, each copy's ts_size and ts_read fall back to the channel's own ts.
    broadcaster_config one = config_;
    one.ts = c.ts;
    one.packet_rate = c.packet_rate;
    one.channel = c.name;
    channel_configs_.push_back(std::move(one));
  }
  config_.ts = std::move(own_ts);
  config_.ts_file = std::move(own_file);
  config_.channels = std::move(channels);
}

broadcaster::~broadcaster() { stop(); }

int64_t broadcaster::now_us() { return peer_now_us(); }

// Does nothing while running. The callbacks are installed before network_->start so that the first
// datagrams already find them.
bool broadcaster::start() {
  if (running_.load()) return true;
  worker_ = std::make_shared<worker_thread>(true, 100, false, nullptr, "broadcaster");
  broadcaster_network::dtls_files files;
  if (config_.dtls) files = {config_.certificate_file, config_.key_file};
  network_ = std::make_shared<broadcaster_network>(*worker_, files);
  // The no-op deleter keeps this shared_ptr from ever deleting the broadcaster, and stop() drops
  // it.
  acceptor_handle_ = std::shared_ptr<UDPAcceptorHandler>(this, [](UDPAcceptorHandler*) {});
  acceptor_ = std::make_shared<UDPAcceptor>(worker_->io_service(), acceptor_handle_, network_);
  acceptor_->start();
  network_->set_unknown_encrypted(
      [this](const buffer_ptr& packet, const endpoint& from) { return adopt_encrypted(packet, from); });
  network_->set_known_peer(
      [this](const buffer_ptr& packet, const endpoint& from) { return open_replacing_session(packet, from); });
  if (config_.mmt.enabled) {
    network_->set_unknown_mmt([this](const buffer_ptr& packet, const endpoint& from) { return adopt_mmt(packet, from); });
  }
  if (!network_->start(config_.address.c_str(), config_.port, config_.address.c_str(), "", 0)) {
    PELK_LOG(4, 0) << "broadcaster::start - cannot open " << config_.address << ":" << config_.port;
    network_->stop();
    return false;
  }
  port_ = network_->getPort(0);
  std::printf("broadcaster %s:%u seed %llu (replay with PELK_TEST_SEED=%llu)%s\n", config_.address.c_str(), port_,
              static_cast<unsigned long long>(config_.seed), static_cast<unsigned long long>(config_.seed),
              config_.dtls ? " dtls" : "");
  std::fflush(stdout);
  // Set before the thread starts, because loop() exits as soon as it reads false.
  running_.store(true);
  thread_ = std::thread([this] { loop(); });
  return true;
}

void broadcaster::stop() {
  // The exchange lets only the first call proceed (the destructor calls it too). The join comes
  // first so the loop thread no longer touches sessions_ or delayed_ while they are cleared.
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
  for (auto& [peer, session] : sessions_) {
    session->stop();
    session->link()->stop();
  }
  sessions_.clear();
  for (auto& [peer, session] : mmt_sessions_) session->stop();
  mmt_sessions_.clear();
  delayed_.clear();
  if (acceptor_) acceptor_->stop();
  if (network_) network_->stop();
  acceptor_handle_.reset();
  acceptor_.reset();
  network_.reset();
  worker_.reset();
}

broadcaster_stats broadcaster::stats() const { return stats_.snapshot(); }

bool broadcaster::wait_until(const std::function<bool(const broadcaster_stats&)>& done, int timeout_ms) const {
  return stats_.wait_until(done, timeout_ms);
}

std::shared_ptr<broadcaster_session> broadcaster::make_session(const endpoint& peer) {
  auto link = std::make_shared<broadcaster_link>(worker_->io_service(), network_, peer);
  auto session = std::make_shared<broadcaster_session>(*this, link);
  // The link holds its owner only weakly: the session holds the link.
  link->start(std::make_shared<weak_session_handler>(session));
  // An aliasing pointer: it shares the link's ownership while pointing at its UDPNetworkHandler
  // base. The sessions_ assignment replaces any earlier entry for this peer.
  network_->addHandler(peer, std::shared_ptr<UDPNetworkHandler>(link, static_cast<UDPNetworkHandler*>(link.get())));
  sessions_[peer] = session;
  return session;
}

bool broadcaster::open_replacing_session(const buffer_ptr& packet, const endpoint& from) {
  constexpr size_t kTypeAt = sendrecv_logic::kHeaderSize + 8;  // magic and length, then the type
  const size_t size = packet ? packet.payload_size() : 0;
  // The packet must reach past the four type bytes at kTypeAt and carry the plain payload type.
  // Anything else goes on to the other handlers.
  if (size < kTypeAt + 4 || PAYLOAD_TYPES::payload_type(packet.data()) != sendrecv_logic::kPlainType) return false;
  const unsigned char* p = packet.data();
  const uint32_t type = le32(p + kTypeAt);
  if (type != V2_KEY_EXCHANGE && type != V2_PULL_SOURCE_2 && type != V2_PULL_SOURCE) return false;
  auto known = sessions_.find(from);
  // A repeat of the session's own opening request is left to the link, which answers it from the
  // bytes stored by addReply.
  if (known == sessions_.end() || known->second->is_opening_request(packet)) return false;
  PELK_LOG(2, 0) << "broadcaster::open_replacing_session - a new session from " << from << " (request " << type
                 << ") replaces the one running";
  update([](broadcaster_stats& s) { ++s.replaced_sessions; });
  end_session(from);
  buffer_ptr reply = open_session(packet, from);
  // p still points into packet, which is unaffected by ending the old session. A delivery class of
  // zero in bytes 2 and 3 gets no reply sent from here.
  const unsigned delivery_class = static_cast<unsigned>(p[2] | p[3] << 8);
  if (!reply || delivery_class == 0) return true;
  sendrecv_logic::write_header(reply.data(), sendrecv_logic::kPlainType, 3, le32(p + 4) & 0x7FFFFFFFu, le32(p + 8));
  // This callback returns only a bool, so the reply is sent directly instead of being handed back
  // to the acceptor.
  network_->send(from, 0, reply, buffer_ptr(), buffer_ptr());
  return true;
}

void broadcaster::end_session(const endpoint& peer) {
  auto known = sessions_.find(peer);
  if (known != sessions_.end()) {
    known->second->stop();
    known->second->link()->stop();
    sessions_.erase(known);
  }
  network_->removeHandler(peer);
  auto mmt = mmt_sessions_.find(peer);
  if (mmt != mmt_sessions_.end()) {
    mmt->second->stop();
    mmt_sessions_.erase(mmt);
  }
}

buffer_ptr broadcaster::on_udp_acceptor_message(const buffer_ptr& packet, const endpoint& from, unsigned, bool,
                                                bool&) {
  // A datagram that reached the acceptor while its peer's first request
  // still waited there (a keepalive a reconnecting client sends at once)
  // belongs to the session that request opened: a second session would
  // replace it and end its stream.
  auto known = sessions_.find(from);
  // Returning an empty buffer makes the acceptor send nothing for this datagram.
  if (known != sessions_.end()) {
    known->second->link()->handleReceive(boost::system::error_code(), packet.payload_size(), packet, false,
                                         std::nullopt);
    return buffer_ptr();
  }
  // The first request of a new client (plain: a key exchange, a pull or an older pull).
  return open_session(packet, from);
}

buffer_ptr broadcaster::open_session(const buffer_ptr& packet, const endpoint& from) {
  std::shared_ptr<broadcaster_session> session = make_session(from);
  session->set_opening_request(packet);
  buffer_ptr reply = session->answer(packet);
  // With no reply the session stays registered, but no repeat answer is stored on its link.
  if (!reply) return reply;
  // Repeats of this request reach the link from now on: it answers them from
  // the same bytes, in the clear, before any key is in use.
  session->link()->set_ssrc(le32(packet.data() + 8));
  // The reply is stored before the protocol key is set, so that repeats of the request are
  // answered in the clear as the comment above requires.
  session->link()->addReply(packet, reply);
  std::vector<unsigned char> key = session->take_pending_key();
  if (!key.empty()) session->link()->set_protocol_key(key);
  return reply;
}

bool broadcaster::adopt_encrypted(const buffer_ptr& packet, const endpoint& from) {
  // A client that kept its protocol key (after a redirect) speaks encrypted
  // from its first packet: find the key among those handed out.
  for (const std::vector<unsigned char>& key : config_.keys->keys()) {
    // Every key handed out so far is tried in order, and the first one that opens the packet wins.
    // The trial opens a clone, so the untouched original is what the new link receives.
    std::unique_ptr<encryption> cipher = broadcaster_crypto::control_cipher(key);
    if (!cipher) continue;
    buffer_ptr copy = packet.clone();
    bool drop = false;
    if (!encrypted_control_packet::open(copy, cipher.get(), drop) || drop) continue;
    std::shared_ptr<broadcaster_session> session = make_session(from);
    session->link()->set_protocol_key(key);
    session->link()->handleReceive(boost::system::error_code(), packet.payload_size(), packet, false, std::nullopt);
    return true;
  }
  return false;
}

bool broadcaster::adopt_mmt(const buffer_ptr& packet, const endpoint& from) {
  const unsigned char* p = packet.data();
  const size_t size = packet.payload_size();
  // A datagram that does not parse as MMTP is declined, leaving it to whatever the network does
  // with unknown packets.
  if (MMTP_v1::get_size(p, size) <= 0) return false;
  auto known = mmt_sessions_.find(from);
  if (known != mmt_sessions_.end()) {
    known->second->handleReceive(boost::system::error_code(), size, packet, false, std::nullopt);
    return true;
  }
  // The session is keyed by peer and takes the packet id of this first packet.
  auto session = std::make_shared<broadcaster_mmt_session>(*this, from, MMTP_v1::get_packet_id(p, size));
  mmt_sessions_[from] = session;
  update([](broadcaster_stats& s) { ++s.mmt_sessions; });
  session->handleReceive(boost::system::error_code(), size, packet, false, std::nullopt);
  return true;
}

void broadcaster::send_data(const endpoint& to, const buffer_ptr& packet, packet_class cls, uint16_t sequence,
                            uint64_t index, bool unimpaired) {
  link_impairment::verdict v;
  // The cap is checked before any impairment draw, so a capped packet consumes no random number. A
  // capped first send still counts in first_sent.
  if (!within_bandwidth(packet.payload_size())) {
    update([&](broadcaster_stats& s) {
      ++s.capped;
      if (cls == packet_class::first_send) ++s.first_sent;
    });
    if (config_.log_drops) std::printf("broadcaster: capped %s seq=%u\n", to_string(cls), sequence);
    return;
  }
  if (!unimpaired) {
    link_impairment& link = impairments_[static_cast<int>(cls)];
    v = link.judge();
    // The draw is made all the same: the later decisions keep their sequence.
    const std::vector<uint64_t>& listed = link.model().drop;
    // A configured drop list forces the drop after the draw, so the generator's later decisions
    // stay the same with or without the list.
    if (std::find(listed.begin(), listed.end(), index) != listed.end()) v.copies = 0;
  } else {
    // Unimpaired packets still get the class's fixed delay, but no judgement is drawn.
    v.delay_us[0] = int64_t{impairments_[static_cast<int>(cls)].model().delay_ms} * 1000;
  }
  update([&](broadcaster_stats& s) {
    switch (cls) {
      case packet_class::first_send:
        ++s.first_sent;
        s.first_dropped += v.copies == 0 ? 1 : 0;
        break;
      case packet_class::retransmission:
        ++s.retransmitted;
        s.retransmit_dropped += v.copies == 0 ? 1 : 0;
        break;
      case packet_class::fec:
        ++s.fec_sent;
        s.fec_dropped += v.copies == 0 ? 1 : 0;
        break;
    }
    if (v.copies == 0) s.drops.push_back(drop_record{cls, sequence, index, v.burst});
    if (v.copies > 1) s.duplicates += static_cast<uint64_t>(v.copies - 1);
  });
  if (v.copies == 0) {
    if (config_.log_drops) {
      std::printf("broadcaster: dropped %s seq=%u index=%llu%s\n", to_string(cls), sequence,
                  static_cast<unsigned long long>(index), v.burst ? " burst" : "");
    }
    return;
  }
  const int64_t now = now_us();
  for (int i = 0; i < v.copies; ++i) {
    // While anything waits in delayed_, even an undelayed copy is queued (due now) so it cannot
    // overtake packets held back earlier. The multimap keeps equal due times in insertion order.
    if (v.delay_us[i] <= 0 && delayed_.empty()) {
      network_->send(to, 0, packet, buffer_ptr(), buffer_ptr());
    } else {
      delayed_.emplace(now + v.delay_us[i], delayed_send{to, packet});
    }
  }
}

const served_channel* broadcaster::find_channel(const std::string& name) const {
  for (const served_channel& c : config_.channels) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const broadcaster_config* broadcaster::channel_config(const std::string& name) const {
  for (size_t i = 0; i < config_.channels.size(); ++i) {
    // channel_configs_ was built in the same order as config_.channels, so the index carries over.
    // An unknown name gets this broadcaster's own configuration.
    if (config_.channels[i].name == name) return &channel_configs_[i];
  }
  return &config_;
}

// A token bucket holding 100 ms of the limit. At 8,000,000 bit/s the depth is 100,000 bytes and it
// refills 1 byte per µs, so a gap of 500 µs adds 500 bytes. A refused packet takes no tokens.
bool broadcaster::within_bandwidth(size_t bytes) {
  const uint64_t limit = bandwidth_limit_.load();
  if (limit == 0) {
    // Clearing the time means that when a limit is set again, the bucket starts full.
    bucket_time_us_ = 0;
    return true;
  }
  const int64_t now = now_us();
  const double depth = static_cast<double>(limit) / 8 / 10;  // 100 ms of the limit
  if (bucket_time_us_ == 0) {
    bucket_bytes_ = depth;
  } else {
    bucket_bytes_ = std::min(depth, bucket_bytes_ + static_cast<double>(now - bucket_time_us_) * limit / 8e6);
  }
  bucket_time_us_ = now;
  if (bucket_bytes_ < static_cast<double>(bytes)) return false;
  bucket_bytes_ -= static_cast<double>(bytes);
  return true;
}

// The index is clamped to the last entry, so the outcomes [a, b] give a, b, b, b and so on. An
// empty list gives a default outcome.
pull_outcome broadcaster::next_outcome() {
  if (config_.outcomes.empty()) return pull_outcome{};
  const size_t i = std::min(outcome_index_, config_.outcomes.size() - 1);
  ++outcome_index_;
  return config_.outcomes[i];
}

// Draws again whenever the low 16 bits are zero.
uint32_t broadcaster::new_ssrc() {
  for (;;) {
    const uint32_t ssrc = static_cast<uint32_t>(random_());
    if ((ssrc & 0xFFFF) != 0) return ssrc;
  }
}

// Each pass ticks the sessions, flushes due delayed sends, receives and runs handlers, and then
// sleeps until the earliest due time or a readable socket.
void broadcaster::loop() {
  int64_t last_dtls_tick = 0;
  const int fd = network_->sock0().native_handle();
  while (running_.load()) {
    const int64_t now = now_us();
    int64_t next = now + kIdleWaitUs;
    for (auto& [peer, session] : sessions_) {
      const int64_t due = session->tick(now);
      // A tick returning 0 has nothing scheduled, and next never moves past now plus kIdleWaitUs.
      if (due != 0) next = std::min(next, due);
    }
    for (auto& [peer, session] : mmt_sessions_) {
      const int64_t due = session->tick(now);
      if (due != 0) next = std::min(next, due);
    }
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      delayed_send d = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
      network_->send(d.to, 0, d.packet, buffer_ptr(), buffer_ptr());
    }
    if (!delayed_.empty()) next = std::min(next, delayed_.begin()->first);
    network_->simple_receive(0);
    worker_->io_service().poll();
    if (now - last_dtls_tick >= kDtlsTickMs * 1000) {
      last_dtls_tick = now;
      network_->tick();
      dtls_done_.store(network_->dtls_sessions_done());
      update([&](broadcaster_stats& s) { s.plain_dropped_in_dtls = network_->plain_dropped(); });
    }
    // Measured against a fresh clock so that time spent in this pass shortens the sleep.
    const int64_t wait_us = next - now_us();
    if (wait_us > 0) {
      pollfd p{fd, POLLIN, 0};
      // For example, 2,500 µs becomes 0 s and 2,500,000 ns.
      const timespec wait{static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
      ::ppoll(&p, 1, &wait, nullptr);
    }
  }
}
