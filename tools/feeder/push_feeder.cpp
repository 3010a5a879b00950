/*
 * Drives a push to a receiver over one or more UDP paths. loop first sends the push message on
 * path 0. on_reply then accepts the answer or follows a redirect, and for a bonded push it pushes
 * the other paths. Once every path has answered and path 0 was accepted, start_stream builds the
 * broadcaster_stream. On each turn, loop sends the data packets that have fallen due, round-robin
 * over live paths, through each path's link_impairment and the delayed_ queue. It also polls the
 * sockets and the worker's io_service, where keep-alives and retransmission requests reach
 * on_request and on_packet; outcomes are published through stats_, which other threads read and
 * wait on.
 */
#include "tools/feeder/push_feeder.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/common/time_utils.h"
#include "core/network/keepalive_messages.h"
#include "core/network/message_types.h"
#include "core/network/protocol_errors.h"
#include "core/network/pull_messages.h"
#include "core/network/push_messages.h"
#include "core/network/reply_header.h"
#include "tools/broadcaster/retransmission_request.h"
#include "tools/feeder/feeder_push_message.h"

namespace {

// Message buffers keep this room at their start and count it in their size; the control message
// follows it.
constexpr size_t kReserved = 12;  // the packet header the link writes
// Caps every message buffer and each concatenated send of the stream link.
constexpr size_t kRoom = 1500;
// The longest sleep of one loop turn, so a disconnect asked from another thread is seen within 5
// ms.
constexpr int64_t kIdleWaitUs = 5000;
constexpr int64_t kStreamDelayUs = 20000;  // after the last answer, so the source is up first
// Written at byte 1 of a bonded header: 101 before a data datagram, 102 before the bonded stream's
// own control messages, which on_packet also recognises on the way in.
constexpr unsigned kBondedData = 101;
constexpr unsigned kBondedOther = 102;
// The index handed to the bonded stream's link in place of a path number; next_live_path also
// returns it when no path is live.
constexpr size_t kStreamLink = static_cast<size_t>(-1);
constexpr int kBondedPush = 217;  // the first path of a bonded push
constexpr int kBondedLink = 218;  // a further path

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A zeroed 1500-byte buffer whose size already counts the 12 header bytes, so a message written
// after them only extends the size.
buffer_ptr message_buffer() {
  buffer_ptr b(new buffer_impl(kRoom));
  std::memset(b.data(), 0, kRoom);
  b.set_payload_size(kReserved);
  return b;
}

// An empty buffer when bufferize writes nothing or fails; callers check for that before sending.
template <class R>
buffer_ptr framed(const R& record) {
  buffer_ptr b = message_buffer();
  const int n = record.bufferize(b.data() + kReserved, kRoom - kReserved);
  if (n <= 0) return buffer_ptr();
  b.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(n)));
  return b;
}

// The bytes of the basic push reply (up to and including the key), beyond
// which the extended part begins.
size_t basic_reply_size(const push_reply& reply) { return 16 + 2 + 128 + 4 + 1 + 2 + reply.public_key.size(); }

// "host:port" of a redirect; false when the text is not one.
bool split_target(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  unsigned long value = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    if (value > 65535) return false;
  }
  // The value is checked against 65535 after each digit, so a long digit string cannot overflow;
  // port 0 is refused as well.
  if (value == 0) return false;
  host = text.substr(0, colon);
  port = static_cast<uint16_t>(value);
  return true;
}

// Maps the kind value to a word for drop log lines: 0 first, 1 retransmission, anything else fec.
const char* kind_name(int k) {
  switch (k) {
    case 0:
      return "first";
    case 1:
      return "retransmission";
    default:
      return "fec";
  }
}

}  // namespace

// Hands a link's calls to the feeder, naming the path (or the bonded
// stream's own link). The feeder outlives its links' delivery: the loop that
// polls them ends first.
class push_feeder::handler : public sendrecv_handler {
 public:
  handler(push_feeder& feeder, size_t index) : feeder_(feeder), index_(index) {}
  void on_message(buffer_ptr const& packet) override { feeder_.on_packet(index_, packet); }
  buffer_ptr on_Tarn_message(buffer_ptr const& packet) override { return feeder_.on_request(index_, packet); }
  void on_Tarn_reply(buffer_ptr const& packet) override { feeder_.on_reply(index_, packet); }
  void on_mmt_reply(buffer_ptr const&) override {}
  // A failed send is reported as an unanswered push; on_unanswered ignores it once the path has
  // answered.
  void on_send_failed(buffer_ptr const&, SR_SendError) override { feeder_.on_unanswered(index_); }
  void on_dtls_report_status(bool, bool) override {}
  void on_recv_failed(SR_SendError) override {}

 private:
  push_feeder& feeder_;
  size_t index_;
};

// The request/reply layer of a bonded stream (the bonded source's own
// control messages and the answers to them): what it sends goes out behind
// a 102 bonded header on the first live path.
class push_feeder::stream_link : public sendrecv_logic {
 public:
  stream_link(boost::asio::io_context& io, push_feeder& feeder) : sendrecv_logic(io, false, false), feeder_(feeder) {}
  bool send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool) override {
    // Pieces are joined in order into one datagram; if they would pass 1500 bytes, nothing is sent
    // and false is returned.
    if (!is_running() || !first) return false;
    buffer_ptr whole(new buffer_impl(kRoom));
    size_t at = 0;
    for (const buffer_ptr* b : {&first, &second, &third}) {
      if (!*b) continue;
      if (at + b->payload_size() > kRoom) return false;
      std::memcpy(whole.data() + at, b->data(), b->payload_size());
      at += b->payload_size();
    }
    whole.set_payload_size(static_cast<unsigned>(at));
    // Each send takes the next live path in turn; with no live path, the message is not sent.
    const size_t index = feeder_.next_live_path();
    if (index == kStreamLink) return false;
    feeder_.send_now(index, feeder_.bonded_header(index, false), whole);
    return true;
  }

 private:
  push_feeder& feeder_;
};

struct push_feeder::path {
  // Each path has two impairment streams seeded from inputs 2i and 2i+1, so first sends and
  // retransmissions are judged apart, and a run replays from one seed.
  path(const feeder_path_config& c, uint64_t seed, size_t index)
      : config(c),
        first(c.first, link_impairment::derive_seed(seed, 2 * index)),
        retransmission(c.retransmission, link_impairment::derive_seed(seed, 2 * index + 1)) {}

  feeder_path_config config;
  link_impairment first;
  link_impairment retransmission;
  std::shared_ptr<broadcaster_network> network;
  std::shared_ptr<broadcaster_link> link;
  // Wraps at 65536, like the receiver's 16-bit numbering.
  uint16_t next_sequence = 0;  // the path's own numbering of bonded data
  uint32_t ssrc = 0;
  // answered is set once a final reply (not a redirect) arrives; accepted and removed decide
  // whether next_live_path may use the path.
  bool answered = false;
  bool accepted = false;
  bool removed = false;
  // Counts headers and payloads as they leave, for the byte total in keep-alive replies.
  uint64_t bytes_sent = 0;
  round_trip_meter round_trips;  // from the receiver's keep-alives on this path
};

// A push has at least one path, and a push that is not bonded uses only the first configured path.
push_feeder::push_feeder(push_feeder_config config) : config_(std::move(config)) {
  if (config_.paths.empty()) config_.paths.resize(1);
  if (!config_.bonded) config_.paths.resize(1);
  update([&](push_feeder_stats& s) { s.paths.resize(config_.paths.size()); });
}

push_feeder::~push_feeder() { stop(); }

bool push_feeder::start() {
  // A second start does nothing and reports success.
  if (running_.load()) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(config_.host, ec);
  if (ec) {
    PELK_LOG(4, 0) << "push_feeder::start - not an address: " << config_.host;
    return false;
  }
  target_ = endpoint(address, config_.port);
  worker_ = std::make_shared<worker_thread>(true, 100, false, nullptr, "feeder");
  for (size_t i = 0; i < config_.paths.size(); ++i) {
    auto p = std::make_unique<path>(config_.paths[i], config_.seed, i);
    p->network = std::make_shared<broadcaster_network>(*worker_, broadcaster_network::dtls_files{});
    // A failure here stops every network opened so far and leaves the feeder unstarted, so start
    // can be called again.
    if (!p->network->start(config_.local_address.c_str(), 0, config_.local_address.c_str(), "", 0)) {
      PELK_LOG(4, 0) << "push_feeder::start - cannot open a socket on " << config_.local_address;
      p->network->stop();
      for (auto& q : paths_) q->network->stop();
      paths_.clear();
      worker_.reset();
      return false;
    }
    p->link = std::make_shared<broadcaster_link>(worker_->io_service(), p->network, target_);
    p->link->start(std::make_shared<handler>(*this, i));
    // The aliasing constructor shares ownership of the link while pointing at its
    // UDPNetworkHandler base.
    p->network->addHandler(target_, std::shared_ptr<UDPNetworkHandler>(p->link, static_cast<UDPNetworkHandler*>(p->link.get())));
    paths_.push_back(std::move(p));
  }
  // Only a bonded push has a stream link; its handler reports under index kStreamLink.
  if (config_.bonded) {
    stream_link_ = std::make_shared<stream_link>(worker_->io_service(), *this);
    stream_link_->start(std::make_shared<handler>(*this, kStreamLink));
  }
  std::printf("feeder to %s:%u, %zu path(s), seed %llu (replay with PELK_TEST_SEED=%llu)\n", config_.host.c_str(),
              config_.port, paths_.size(), static_cast<unsigned long long>(config_.seed),
              static_cast<unsigned long long>(config_.seed));
  std::fflush(stdout);
  // running_ is set before the thread starts, so loop does not exit on its first test.
  running_.store(true);
  thread_ = std::thread([this] { loop(); });
  return true;
}

void push_feeder::stop() {
  const bool was_running = running_.exchange(false);
  // The loop thread is joined before anything it uses is torn down.
  if (thread_.joinable()) thread_.join();
  // After an earlier stop or a failed start, there is nothing left to release.
  if (!was_running && paths_.empty()) return;
  if (stream_link_) stream_link_->stop();
  for (auto& p : paths_) {
    p->link->stop();
    p->network->stop();
  }
  // Sends still waiting in delayed_ are dropped.
  delayed_.clear();
  stream_link_.reset();
  paths_.clear();
  worker_.reset();
}

// Only sets flags; the loop's next turn sends the disconnects.
void push_feeder::disconnect(uint32_t reason) {
  disconnect_reason_.store(reason);
  disconnect_asked_.store(true);
}

push_feeder_stats push_feeder::stats() const { return stats_.snapshot(); }

bool push_feeder::wait_until(const std::function<bool(const push_feeder_stats&)>& done, int timeout_ms) const {
  return stats_.wait_until(done, timeout_ms);
}

void push_feeder::push(size_t index) {
  path& p = *paths_[index];
  // With links_only, path 0 also pushes as a further path (218) rather than as the first of a
  // bonded push (217).
  const bool first_of_bonded = index == 0 && !config_.links_only;
  const int type = !config_.bonded ? static_cast<int>(V2_PUSH) : (first_of_bonded ? kBondedPush : kBondedLink);
  std::vector<unsigned char> key;
  // A key pair is made for path 0 only, and only with key agreement; on_reply uses it once and
  // releases it.
  if (index == 0 && config_.key_agreement) {
    dh_ = std::make_unique<openssl_dh_key_pair>(DH_Keys_interface::DH_256);
    key = dh_->get_public_key();
  }
  const std::vector<unsigned char> request = feeder_push_request(config_, type, index, key);
  // feeder_push_request returns empty when the message does not fit in 1400 bytes.
  if (request.empty()) {
    fail("the push message cannot be made");
    return;
  }
  buffer_ptr b = message_buffer();
  std::memcpy(b.data() + kReserved, request.data(), request.size());
  b.set_payload_size(static_cast<unsigned>(kReserved + request.size()));
  PELK_LOG(2, 0) << "push_feeder::push - path=" << index << " type=" << type << " stream=" << config_.stream_name;
  p.link->send_Tarn_message(b, true, true, false);
}

void push_feeder::on_reply(size_t index, const buffer_ptr& packet) {
  if (index == kStreamLink || index >= paths_.size()) return;
  path& p = *paths_[index];
  const size_t size = packet ? packet.payload_size() : 0;
  // Too short for a reply header, or a second reply to a path that already took one: ignored.
  if (size < kReserved + 16 || p.answered) return;
  const unsigned char* m = packet.data() + kReserved;
  const size_t n = size - kReserved;
  push_reply reply(m, n);
  if (reply.header.type != V2_PUSH) return;  // an answer to something else
  const size_t declared = std::min<size_t>(reply.header.length, n);
  // A reply is extended when its declared length, limited to the bytes at hand, passes the basic
  // part. Example: a 32-byte key makes the basic part 16 + 2 + 128 + 4 + 1 + 2 + 32 = 185 bytes.
  const bool extended = declared > basic_reply_size(reply);
  const uint32_t result = reply.header.result;
  std::string fault;
  // Builds from push_reply::kExtendedFromBuild on expect the extended part; older builds must not
  // get it. A mismatch is recorded, not failed.
  if (result == PROTOCOL_OK && extended != (config_.build >= push_reply::kExtendedFromBuild)) {
    fault = extended ? "extended part sent to an older build" : "extended part missing";
  }
  update([&](push_feeder_stats& s) {
    s.result = result;
    if (index == 0) s.extended_reply = extended;
    if (!fault.empty()) s.reply_fault = fault;
  });
  if (result == PROTOCOL_REDIRECT_ERROR) {
    size_t offset = 0;
    std::string target;
    if (blocks_after(reply.header.length, n, offset)) target = redirect_info(m + offset, n - offset).host;
    update([&](push_feeder_stats& s) { s.redirects.push_back(target); });
    std::string host;
    uint16_t port = 0;
    boost::system::error_code ec;
    // The count already includes this redirect. With max_redirects 2, the third redirect makes 3 >
    // 2 and fails the push. Only path 0 follows redirects.
    if (index == 0 && static_cast<int>(stats().redirects.size()) <= config_.max_redirects &&
        split_target(target, host, port)) {
      const auto address = boost::asio::ip::make_address(host, ec);
      if (!ec) {
        std::printf("feeder: redirected to %s\n", target.c_str());
        // Every path goes to the new target; the push starts again there.
        const endpoint old = target_;
        target_ = endpoint(address, port);
        for (size_t i = 0; i < paths_.size(); ++i) {
          path& q = *paths_[i];
          q.link->stop();
          q.network->removeHandler(old);
          // Only the links are replaced; each path keeps its network and socket, so the
          // descriptors loop polls stay valid.
          q.link = std::make_shared<broadcaster_link>(worker_->io_service(), q.network, target_);
          q.link->start(std::make_shared<handler>(*this, i));
          q.network->addHandler(target_, std::shared_ptr<UDPNetworkHandler>(q.link, static_cast<UDPNetworkHandler*>(q.link.get())));
        }
        // The path stays unanswered, so the reply to this new push is taken.
        push(0);
        return;
      }
    }
    PELK_LOG(3, 0) << "push_feeder::on_reply - redirect not followed; target=" << target;
    fail("the receiver redirected the push to '" + target + "', which was not followed (more than " +
         std::to_string(config_.max_redirects) + " redirects, or not an address and port)");
    return;
  }
  p.answered = true;
  ++answered_;
  if (result != PROTOCOL_OK) {
    PELK_LOG(3, 0) << "push_feeder::on_reply - push refused; path=" << index << " result=" << result;
    // A refused path is never used for data. On path 0 the push is over: the function returns
    // before start_stream can run.
    p.removed = true;
    update([&](push_feeder_stats& s) {
      s.paths[index].removed = true;
      if (index == 0) s.state = push_feeder_stats::refused;
    });
    if (index == 0) return;
  } else {
    p.accepted = true;
    p.ssrc = reply.ssrc;
    p.link->set_ssrc(reply.ssrc);
    std::vector<unsigned char> secret;
    if (index == 0) {
      if (dh_ && !reply.public_key.empty() &&
          dh_->calculate_shared_key(reply.public_key.data(), static_cast<int>(reply.public_key.size()))) {
        secret = dh_->get_shared_key();
      }
      // The key pair is dropped whether or not a shared key was derived; secret stays empty when
      // none was.
      dh_.reset();
    }
    update([&](push_feeder_stats& s) {
      s.paths[index].accepted = true;
      s.paths[index].ssrc = reply.ssrc;
      if (index == 0) {
        s.secret = secret;
        s.fec = reply.fec;
      }
    });
    PELK_LOG(2, 0) << "push_feeder::on_reply - accepted; path=" << index << " ssrc=" << reply.ssrc
                   << " fec=" << reply.fec.enabled << " overhead=" << reply.fec.fec_overhead
                   << " block=" << reply.fec.fec_block_ms << " type=" << reply.fec.fec_type;
    // The other paths of a bonded push are pushed only after path 0 has been accepted.
    if (config_.bonded && index == 0) {
      for (size_t i = 1; i < paths_.size(); ++i) push(i);
    }
  }
  // Refused further paths still count as answered, so the stream starts as long as path 0 was
  // accepted.
  if (answered_ == paths_.size() && paths_[0]->accepted) start_stream();
}

void push_feeder::on_unanswered(size_t index) {
  // A timeout after the path has answered is not a failure.
  if (index == kStreamLink || index >= paths_.size() || paths_[index]->answered) return;
  PELK_LOG(3, 0) << "push_feeder::on_unanswered - no answer to the push; path=" << index;
  const std::string target = target_.address().to_string() + ":" + std::to_string(target_.port());
  update([](push_feeder_stats& s) { s.unanswered = true; });
  fail("no answer from " + target + " within " + std::to_string(sendrecv_logic::kDefaultTimeoutMs / 1000) + " s");
}

void push_feeder::fail(const std::string& why) {
  update([&](push_feeder_stats& s) {
    // The first failure's reason is kept; later ones are ignored.
    if (s.state == push_feeder_stats::failed) return;
    s.state = push_feeder_stats::failed;
    s.failure = why;
  });
}

void push_feeder::start_stream() {
  // Runs once per feeder; later replies cannot restart the stream.
  if (stream_) return;
  // The FEC granted is the one path 0's reply recorded.
  const fec_info granted = stats().fec;
  const bool fec = granted.enabled && granted.fec_overhead > 0;
  stream_config_.packet_rate = std::max<uint32_t>(config_.packet_rate, 1);
  stream_config_.ts = config_.ts;
  // Trailing time becomes datagram slots, each holding seven 188-byte null packets. Example: 500
  // ms at 1000 packets a second gives 500 slots, or 3500 null packets.
  const size_t trailing = static_cast<size_t>(std::max(config_.trailing_ms, 0)) * stream_config_.packet_rate / 1000;
  for (size_t i = 0; i < trailing * 7; ++i) {
    const unsigned char null_packet[4] = {0x47, 0x1F, 0xFF, 0x10};  // PID 0x1FFF, payload only
    stream_config_.ts.insert(stream_config_.ts.end(), null_packet, null_packet + 4);
    stream_config_.ts.insert(stream_config_.ts.end(), 184, 0xFF);
  }
  stream_config_.packet_rate = std::max<uint32_t>(config_.packet_rate, 1);
  stream_config_.loop = false;
  stream_config_.latency_ms = config_.latency_ms;
  stream_config_.first_sequence = config_.first_sequence;
  stream_config_.fec_type = fec ? static_cast<unsigned char>(granted.fec_type) : 0;
  stream_config_.fec_overhead = granted.fec_overhead;
  // Block length in packets, at least 1. Example: 100 ms at 1000 packets a second gives blocks of
  // 100.
  stream_config_.fec_block =
      std::max(1, static_cast<int>(int64_t{granted.fec_block_ms} * stream_config_.packet_rate / 1000));
  // Bonded pushes, and adaptive FEC of any type but 'U', use the newer packet headers.
  const bool new_headers = config_.bonded || (fec && granted.mode2 && granted.fec_type != 'U');
  // Bonded data goes out with ssrc 0; each path's own ssrc travels in its bonded header instead.
  const uint32_t ssrc = config_.bonded ? 0 : paths_[0]->ssrc;
  std::vector<unsigned char> payload_key = config_.payload_key;
  // A configured payload key wins; otherwise the key agreed with the receiver is used, and its
  // absence fails the push.
  if (payload_key.empty() && config_.encrypt_with_agreed_key) {
    payload_key = stats().secret;
    if (payload_key.empty()) {
      PELK_LOG(4, 0) << "push_feeder::start_stream - no agreed key to encrypt with";
      fail("the receiver agreed no key to encrypt with");
      return;
    }
  }
  stream_ = std::make_unique<broadcaster_stream>(stream_config_, ssrc, new_headers, payload_key,
                                                 stream_config_.fec_type);
  // Packet n is due n / rate seconds after start_us_.
  start_us_ = peer_now_us() + kStreamDelayUs;
  next_index_ = 0;
  // Counted from the file alone, rounding up, so trailing null packets never count as file
  // packets.
  const uint64_t file_packets = (config_.ts.size() + broadcaster_stream::kPayloadBytes - 1) / broadcaster_stream::kPayloadBytes;
  update([&](push_feeder_stats& s) {
    s.state = push_feeder_stats::streaming;
    s.new_headers = new_headers;
    s.file_packets = file_packets;
  });
  PELK_LOG(2, 0) << "push_feeder::start_stream - packets=" << stream_->packet_count()
                 << " fec=" << static_cast<int>(stream_config_.fec_type) << " new_headers=" << new_headers;
}

size_t push_feeder::next_live_path() {
  for (size_t tried = 0; tried < paths_.size(); ++tried) {
    // round_robin_ advances on every try, so successive calls spread over the live paths and skip
    // those not accepted or removed.
    const size_t i = round_robin_++ % paths_.size();
    if (paths_[i]->accepted && !paths_[i]->removed) return i;
  }
  return kStreamLink;
}

// Bonded header layout: byte 1 is the type (101 or 102), bytes 2-3 the path's data sequence (data
// only), bytes 4-7 the 31-bit 90 kHz clock, and bytes 8-9 the low 16 bits of the path's ssrc, all
// little-endian.
buffer_ptr push_feeder::bonded_header(size_t index, bool data) {
  path& p = *paths_[index];
  buffer_ptr h(new buffer_impl(kReserved));
  unsigned char* b = h.data();
  std::memset(b, 0, kReserved);
  b[1] = static_cast<unsigned char>(data ? kBondedData : kBondedOther);
  if (data) {
    const uint16_t sequence = p.next_sequence++;
    b[2] = static_cast<unsigned char>(sequence);
    b[3] = static_cast<unsigned char>(sequence >> 8);
  }
  const uint32_t clock = static_cast<uint32_t>(Utils::TimeUtils::queryPerformance90Khz()) & 0x7FFFFFFF;
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(clock >> (8 * i));
  b[8] = static_cast<unsigned char>(p.ssrc);
  b[9] = static_cast<unsigned char>(p.ssrc >> 8);
  h.set_payload_size(kReserved);
  return h;
}

void push_feeder::send_now(size_t index, const buffer_ptr& first, const buffer_ptr& second) {
  path& p = *paths_[index];
  // Counts both pieces, header included.
  p.bytes_sent += first.payload_size() + (second ? second.payload_size() : 0);
  p.network->send(target_, 0, first, second, buffer_ptr());
}

void push_feeder::send_data(size_t index, const buffer_ptr& packet, kind k, uint16_t sequence,
                            uint64_t index_in_stream, bool unimpaired) {
  path& p = *paths_[index];
  // FEC packets share the first-send impairment; only retransmissions have their own.
  link_impairment& impairment = k == kind::retransmission ? p.retransmission : p.first;
  // A bonded path numbers every data datagram, lost ones included: its
  // chain sees the gap as the receiver's would.
  buffer_ptr header = config_.bonded ? bonded_header(index, true) : buffer_ptr();
  link_impairment::verdict v;
  // An unimpaired packet skips the random judgment and keeps only the model's fixed delay.
  if (!unimpaired) {
    v = impairment.judge();
  } else {
    v.delay_us[0] = int64_t{impairment.model().delay_ms} * 1000;
  }
  const bool dropped = v.copies == 0;
  update([&](push_feeder_stats& s) {
    feeder_path_stats& ps = s.paths[index];
    switch (k) {
      case kind::first:
        ++ps.first_sent;
        if (dropped) {
          ++ps.first_dropped;
          ps.dropped.push_back(index_in_stream);
          // Only file packets can be left unrepaired; a lost trailing null packet is not tracked.
          if (index_in_stream < s.file_packets) s.unrepaired.insert(index_in_stream);
        }
        break;
      case kind::retransmission:
        ++ps.retransmitted;
        ps.retransmit_dropped += dropped ? 1 : 0;
        // A retransmission that got through repairs the packet, even if an earlier one was
        // dropped.
        if (!dropped) s.unrepaired.erase(index_in_stream);
        break;
      case kind::fec:
        ++ps.fec_sent;
        ps.fec_dropped += dropped ? 1 : 0;
        break;
    }
  });
  if (dropped) {
    if (config_.log_drops) {
      std::printf("feeder: dropped path=%zu %s seq=%u index=%llu%s\n", index, kind_name(static_cast<int>(k)),
                  sequence, static_cast<unsigned long long>(index_in_stream), v.burst ? " burst" : "");
    }
    return;
  }
  // With a bonded header, the header goes first and the packet second; otherwise the packet is
  // sent alone.
  const buffer_ptr& first = header ? header : packet;
  const buffer_ptr second = header ? packet : buffer_ptr();
  const int64_t now = peer_now_us();
  for (int i = 0; i < v.copies; ++i) {
    // While anything waits in delayed_, even an undelayed copy is queued; loop sends it once it is
    // due.
    if (v.delay_us[i] <= 0 && delayed_.empty()) {
      send_now(index, first, second);
    } else {
      delayed_.emplace(now + v.delay_us[i], delayed_send{index, first, second});
    }
  }
}

void push_feeder::remove_path(size_t index, uint32_t reason) {
  path& p = *paths_[index];
  if (p.removed) return;
  p.removed = true;
  buffer_ptr b = framed(disconnect_message(static_cast<data_error>(reason)));
  // Only an accepted path is told that it is leaving; the removal is recorded either way.
  if (b && p.accepted) p.link->send_Tarn_message(b, false, false, false);
  update([&](push_feeder_stats& s) { s.paths[index].removed = true; });
}

void push_feeder::send_due(int64_t now) {
  const uint32_t rate = stream_config_.packet_rate;
  while (!stream_->done(next_index_)) {
    // Example: at 1000 packets a second, packet 250 is due 250000 us after start_us_.
    const int64_t due = start_us_ + static_cast<int64_t>(next_index_ * 1000000 / rate);
    if (due > now) return;
    for (size_t i = 0; i < paths_.size(); ++i) {
      const int64_t at = paths_[i]->config.remove_at;
      // A path configured with remove_at is given up once the stream reaches that packet index.
      if (at >= 0 && next_index_ >= static_cast<uint64_t>(at) && !paths_[i]->removed) {
        remove_path(i, data_error_stopped);
        // Said of a path given up mid-stream only: the disconnect that ends
        // a push leaves every path too.
        std::printf("feeder: path %zu given up (reason %u)\n", i, static_cast<unsigned>(data_error_stopped));
        std::fflush(stdout);
      }
    }
    const size_t index = next_live_path();
    if (index == kStreamLink) {
      fail("every path was given up");
      return;
    }
    const uint32_t ts = static_cast<uint32_t>(Utils::TimeUtils::queryPerformance90Khz()) & 0x7FFFFFFF;
    buffer_ptr packet = stream_->make_packet(next_index_, ts);
    // With no packet made, sending stops for this turn and loop tries again on the next.
    if (!packet) return;
    const uint64_t count = stream_->packet_count();
    // The first unimpaired_head packets and the last unimpaired_tail ones are sent unimpaired.
    // Example: with a tail of 3 and 100 packets, indices 97 to 99 are.
    const bool unimpaired =
        next_index_ < static_cast<uint64_t>(std::max(config_.unimpaired_head, 0)) ||
        next_index_ + static_cast<uint64_t>(std::max(config_.unimpaired_tail, 0)) >= count;
    send_data(index, packet, kind::first, stream_->sequence_of(next_index_), next_index_, unimpaired);
    const unsigned block = stream_->fec_block_of(next_index_);
    // FEC packets follow on the same path; their sequence comes from bytes 2-3, and their index
    // field holds the FEC block number.
    for (const buffer_ptr& f : stream_->fec_after(next_index_)) {
      send_data(index, f, kind::fec, static_cast<uint16_t>(f.data()[2] | f.data()[3] << 8), block, unimpaired);
    }
    ++next_index_;
    update([](push_feeder_stats& s) { ++s.data_sent; });
  }
  // Reached only once every packet has gone out.
  if (!stats().stream_done) update([](push_feeder_stats& s) { s.stream_done = true; });
}

buffer_ptr push_feeder::keepalive_answer(const feeder_path_stats& s, uint64_t bytes, uint32_t rtt_ms) {
  keepalive_reply reply;
  reply.network.rtt = rtt_ms;
  reply.network.packets = s.first_sent;
  reply.network.bytes = bytes;
  reply.network.counter_3 = s.retransmitted;
  reply.network.counter_4 = s.fec_sent;
  reply.arq.counter_1 = s.requested;
  reply.arq.counter_2 = s.retransmitted;
  reply.fec.counter_1 = s.fec_sent;
  return framed(reply);
}

buffer_ptr push_feeder::on_request(size_t index, const buffer_ptr& packet) {
  const size_t size = packet ? packet.payload_size() : 0;
  if (size < kReserved + 12) return buffer_ptr();
  const unsigned char* m = packet.data() + kReserved;
  // The message type is the little-endian word at bytes 8-11 after the link header.
  const uint32_t type = le32(m + 8);
  if (type == V2_KEEP_ALIVE_2) {
    feeder_path_stats totals;
    update([&](push_feeder_stats& s) {
      // The bonded stream's keep-alive is answered with totals over every path.
      if (index == kStreamLink) {
        ++s.stream_keepalives;
        for (const auto& ps : s.paths) {
          totals.first_sent += ps.first_sent;
          totals.retransmitted += ps.retransmitted;
          totals.fec_sent += ps.fec_sent;
          totals.requested += ps.requested;
        }
      } else if (index < s.paths.size()) {
        ++s.paths[index].keepalives_answered;
        totals = s.paths[index];
      }
    });
    uint64_t bytes = 0;
    if (index == kStreamLink) {
      for (const auto& p : paths_) bytes += p->bytes_sent;
    } else if (index < paths_.size()) {
      bytes = paths_[index]->bytes_sent;
    }
    // The round trip this path measures, reported as the broadcaster does:
    // the receiver waits that long before it asks for a loss again.
    if (index != kStreamLink && index >= paths_.size()) return keepalive_answer(totals, bytes, 0);
    // The bonded stream and each path measure round trips separately.
    round_trip_meter& meter = index == kStreamLink ? stream_round_trips_ : paths_[index]->round_trips;
    const keepalive_message request(m, size - kReserved);
    meter.sample(request.network.packets, request.clock,
                 static_cast<uint32_t>(Utils::TimeUtils::queryPerformance90Khz()) & 0x7FFFFFFF);
    // Until a round trip is measured, the reply states twice the path's configured first-send
    // delay (0 for the stream link). Example: a 40 ms delay gives 80 ms.
    const int delay_ms = index == kStreamLink ? 0 : std::max(paths_[index]->config.first.delay_ms, 0);
    const uint32_t rtt = meter.rtt_ms(static_cast<uint32_t>(delay_ms * 2));
    // Only measured values are recorded in the stats.
    if (meter.measured()) {
      update([&](push_feeder_stats& s) {
        if (index == kStreamLink) {
          s.stream_reported_rtt_ms.push_back(rtt);
        } else if (index < s.paths.size()) {
          s.paths[index].reported_rtt_ms.push_back(rtt);
        }
      });
    }
    return keepalive_answer(totals, bytes, rtt);
  }
  // Any other request is answered with an OK reply header of its own type.
  reply_header h(static_cast<int>(type));
  h.result = PROTOCOL_OK;
  return framed(h);
}

void push_feeder::on_packet(size_t index, const buffer_ptr& packet) {
  if (index == kStreamLink || index >= paths_.size() || !packet) return;
  const size_t size = packet.payload_size();
  if (size < kReserved) return;
  const unsigned type = PAYLOAD_TYPES::payload_type(packet.data());
  if (config_.bonded && type == kBondedOther) {
    // The bonded stream's own control messages, on every path.
    buffer_ptr inner = packet;
    // Moving the offset past the 12-byte bonded header hands the inner control message to the
    // stream link.
    inner.set_offset(inner.offset() + static_cast<int>(kReserved));
    if (stream_link_ && inner.payload_size() >= kReserved) stream_link_->handle_new_packet(inner);
    return;
  }
  std::vector<uint16_t> sequences;
  size_t declared = 0;
  if (!read_retransmission_request(packet, sequences, declared)) {
    PELK_LOG(1, 0) << "push_feeder::on_packet - not a retransmission request; path=" << index << " size=" << size;
    return;
  }
  update([&](push_feeder_stats& s) {
    ++s.paths[index].request_packets;
    s.paths[index].requested += sequences.size();
  });
  // Requests are counted even when they cannot be answered, whether before the stream starts or on
  // a removed path.
  if (!stream_ || paths_[index]->removed) return;
  for (const uint16_t sequence : sequences) {
    uint64_t at = 0;
    // Fills at with the packet's stream index; a sequence with nothing kept gives an empty buffer
    // and is skipped.
    buffer_ptr again = stream_->retransmission(sequence, at);
    if (again) send_data(index, again, kind::retransmission, sequence, at);
  }
}

void push_feeder::loop() {
  // The push goes out from the loop thread, before the first receive.
  push(0);
  std::vector<pollfd> fds;
  // Built once: redirects replace links but keep each path's network, so these descriptors stay
  // valid.
  for (auto& p : paths_) fds.push_back(pollfd{p->network->sock0().native_handle(), POLLIN, 0});
  while (running_.load()) {
    const int64_t now = peer_now_us();
    int64_t next = now + kIdleWaitUs;
    // exchange handles each disconnect request once.
    if (disconnect_asked_.exchange(false)) {
      for (size_t i = 0; i < paths_.size(); ++i) remove_path(i, disconnect_reason_.load());
    }
    if (stream_) {
      send_due(now);
      if (!stream_->done(next_index_)) {
        next = std::min(next, start_us_ + static_cast<int64_t>(next_index_ * 1000000 / stream_config_.packet_rate));
      }
    }
    // Delayed sends go out in order of their due times.
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      delayed_send d = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
      send_now(d.path, d.first, d.second);
    }
    if (!delayed_.empty()) next = std::min(next, delayed_.begin()->first);
    for (auto& p : paths_) p->network->simple_receive(0);
    worker_->io_service().poll();
    // Measured again after this turn's work, so a busy turn shortens the wait rather than adding
    // to it.
    const int64_t wait_us = next - peer_now_us();
    if (wait_us > 0) {
      for (auto& f : fds) f.revents = 0;
      // ppoll sleeps until a socket is readable or the next due time, whichever comes first.
      const timespec wait{static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
      ::ppoll(fds.data(), fds.size(), &wait, nullptr);
    }
  }
}
