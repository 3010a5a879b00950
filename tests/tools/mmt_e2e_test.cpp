// The MMT flavour end to end on loopback: the broadcaster's MMT mode serves
// the ffmpeg-made samples (tests/data/mmt) as MPUs over MMTP with AL-FEC to
// a network source in MMT mode; the MPU packets it delivers go to an MPU tool
// as the client session hands them on, and every frame that comes out must
// match ffprobe's list (size, key flag, presentation time) at 0 % and at 5 %
// loss, with the client's counts agreeing with the broadcaster's drop log.
// The measurement configurations must come back as reports. One run makes
// the pull client connect in MMT mode (native key exchange and pull, then
// MMTP) instead of setting the network source up directly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/client/client_session_helper.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/common/worker_thread.h"
#include "core/flow/MPU_tool.h"
#include "core/flow/network_source.h"
#include "core/flow/pull_source_2.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/network/UDPSendRecv.h"
#include "tests/core/flow/mpu_test_util.h"
#include "tests/support/run_on_worker.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster.h"
#include "tools/broadcaster/link_impairment.h"
#include "tools/broadcaster/mmt_programme.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

using steady = std::chrono::steady_clock;

const std::string kDir = std::string(PELK_TEST_DATA_DIR) + "/mmt/";
constexpr uint64_t kEpoch = mmt_programme::kEpoch;

// The network source as the pull client leaves it once connected, in MMT
// mode. Its first keep-alive report makes the broadcaster start the stream.
class mmt_source : public network_source {
 public:
  using network_source::network_source;
  int get_type() override { return 24; }
  void set_connected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = data_status_connected;
  }
};

struct frame {
  std::vector<uint8_t> bytes;
  long long pts;
};

// One MMT client: its worker, network, link and source (set up directly, or
// a pull client that connects itself); the MPU packets it delivers go to an
// MPU tool (the session's data path); the test's thread reads frames as the
// application's reader would.
class mmt_client : public network_source_status_handler, public data_source_data_handler {
 public:
  mmt_client(uint16_t ssrc, uint16_t port, bool pull) {
    worker_->start();
    network_ = std::make_shared<UDPNetworkSimple>(*worker_, pool_, false);
    if (pull) {
      connect_pull(port);
      return;
    }
    auto source = std::make_shared<mmt_source>(this, this, "mmt e2e", worker_->io_service(), 0, true, false);
    source_ = source;
    pelk_test::run_on_worker(*worker_, [&] {
      started_ = network_->start("127.0.0.1", 0, "127.0.0.1", "", 0);
      if (!started_) return;
      const boost::asio::ip::udp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
      auto link = std::make_shared<UDPSendRecv>(worker_->io_service(), network_, server, true, 0, false);
      link->set_ssrc(ssrc);
      source_->init_network(ssrc, link);
      QoSSettings qos;
      qos.max_latency = 1000;
      qos.recovery_delay = 1000;
      qos.retransmission_interval = 40;
      qos.latency_mode = 2;
      source_->init_qos(qos, 1000, false, -1, 'U', false, 0, chain_pool_, false);
      source_->start(std::nullopt);
      source->set_connected();
      network_->gogo();
    });
  }
  ~mmt_client() override {
    pelk_test::run_on_worker(*worker_, [this] { source_->stop(); });
    worker_->stop();
  }
  bool started() const { return started_; }
  bool fatal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fatal_;
  }

  void on_network_source_fatal_error(std::shared_ptr<network_source>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fatal_ = true;
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const&) override {
    return true;
  }
  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const& packet, int, unsigned, bool,
                               std::optional<long long>, std::optional<long long>) override {
    if (!packet || packet.payload_size() == 0) return true;  // a tick
    // What the session does: the MMTP header at the buffer's start tells an
    // MPU packet, whose view starts one byte before the MPU payload header.
    if (!helper_.is_mpu(packet.get()->data, packet.get()->payload_end)) return true;
    const bool ok = tool_.handle_mpu_packet(std::string(), packet, std::string());
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    return ok;
  }

  // Reads every frame that is ready (on the caller's thread), once both
  // tracks are described (audio frames take their ADTS headers from it).
  void drain() {
    if (!vinfo_ok_) vinfo_ok_ = tool_.get_file_info(&vinfo_, true);
    if (!ainfo_ok_) ainfo_ok_ = tool_.get_file_info(&ainfo_, false);
    if (!vinfo_ok_ || !ainfo_ok_) return;
    buffer_ptr f;
    bool is_video = false;
    long long pts = 0;
    while (tool_.get_next_frame(f, &is_video, vinfo_, ainfo_, &pts, source_)) {
      (is_video ? video : audio).push_back({std::vector<uint8_t>(f.data(), f.data() + f.payload_size()), pts});
    }
  }
  uint64_t delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  void recv_stats(network_recv_stats* n, arq_recv_stats* a, fec_recv_stats* f) {
    pelk_test::run_on_worker(*worker_, [this] { source_->gather_stats(); });
    source_->get_recv_stats(n, a, f);
  }
  bool connected() {
    bool yes = false;
    pelk_test::run_on_worker(*worker_, [&] { yes = source_->status() == data_status_connected; });
    return yes;
  }
  const PELK_MEDIA_INFO& video_info() const { return vinfo_; }
  const PELK_MEDIA_INFO& audio_info() const { return ainfo_; }

  std::vector<frame> video, audio;

 private:
  // As the client session connects: the pull client opens its own socket.
  void connect_pull(uint16_t port) {
    fec_info fec;
    fec.fec_type = 'U';
    auto source = std::make_shared<pull_source_2>(this, nullptr, "mmt e2e", "live", worker_->io_service(), pull_ssrc_,
                                                  fec, -1, 3, false, true);
    source->set_data_handler(this);
    source->set_extension_flag(true);
    QoSSettings qos;
    qos.max_latency = 1000;
    qos.latency_mode = 2;
    source->configure(node_guid(std::string("mmt e2e")), "mmt e2e", "", session_guid(std::string("mmt e2e")), qos,
                      false, "127.0.0.1", "", false, false, -1, 0, 0, 0, false, 1420, 0);
    source_ = source;
    pelk_test::run_on_worker(*worker_, [&] { started_ = source->start(network_, "127.0.0.1", port, false, 0, true, false); });
  }

  std::shared_ptr<worker_thread> worker_ = std::make_shared<worker_thread>(false, 1, true, nullptr, "mmt e2e");
  std::shared_ptr<chunked_buffer_pool> pool_ = std::make_shared<chunked_buffer_pool>(1452, 1024, true);
  std::shared_ptr<chunked_buffer_pool> chain_pool_ = std::make_shared<chunked_buffer_pool>(1500, 64, true);
  std::shared_ptr<UDPNetworkSimple> network_;
  std::shared_ptr<network_source> source_;
  unsigned pull_ssrc_ = 0;
  mmt_client_session_helper helper_;
  MPU_tool tool_{false, nullptr};
  PELK_MEDIA_INFO vinfo_{}, ainfo_{};
  bool vinfo_ok_ = false, ainfo_ok_ = false;
  bool started_ = false;
  std::mutex mutex_;
  uint64_t delivered_ = 0;
  bool fatal_ = false;
};

// The MPUs of both samples as the broadcaster program serves them: a video
// and an audio MPU in turn, then one more metadata each, which closes the
// last sample of each track.
std::vector<mmt_mpu> sample_mpus(const mpu_packager& video, const mpu_packager& audio,
                                 const mpu_packager::options& opt, size_t* payloads) {
  std::vector<mmt_mpu> out = mmt_programme::interleave({&video, &audio}, opt);
  *payloads = 0;
  for (const mmt_mpu& m : out) *payloads += m.payloads.size();
  return out;
}

struct run_result {
  std::vector<frame> video, audio;
  PELK_MEDIA_INFO vinfo{}, ainfo{};
  broadcaster_stats server;
  network_recv_stats network{};
  arq_recv_stats arq{};
  fec_recv_stats fec{};
};

// One run: how the broadcaster cuts and protects the samples, and the loss.
struct run_case {
  const char* name;
  mpu_packager::options chunking;
  bool al_fec;
  double loss;
  bool pull;  // the pull client connects itself
};

run_result serve(const std::vector<mmt_mpu>& mpus, size_t payloads, const run_case& rc, uint64_t seed,
                 const std::vector<mmt_measurement>& measurements) {
  broadcaster_config c;
  c.packet_rate = 500;
  c.seed = seed;
  c.first.loss = rc.loss;
  c.retransmission.loss = rc.loss;
  c.fec.loss = rc.loss;
  // The client notices a loss only from later packets: the stream's last
  // packets (more than the reorder filter holds) go out whole.
  c.unimpaired_head = 3;
  c.unimpaired_tail = 30;
  c.log_drops = true;
  c.mmt.enabled = true;
  c.mmt.mpus = mpus;
  c.mmt.first_sequence = 0xFFFFFF00u;  // the 32-bit numbers wrap during the stream
  c.mmt.al_fec = rc.al_fec;
  c.mmt.first_ss_id = 65536 - 40;      // AL-FEC blocks across SS_ID 65535
  c.mmt.source_symbols = 10;
  c.mmt.repair_symbols = 1;
  c.mmt.measurements = measurements;
  c.fec_type = 'U';  // the pull reply's FEC type
  broadcaster server(c);
  run_result r;
  if (!server.start()) {
    ADD_FAILURE() << "broadcaster did not start";
    return r;
  }
  mmt_client client(0x4D54, server.port(), rc.pull);
  if (!client.started()) {
    ADD_FAILURE() << "client network did not start";
    return r;
  }
  // The client's first report (its keep-alive) starts the stream; wait for
  // every MPU packet to arrive and the measurement reports to come back.
  const auto until = steady::now() + std::chrono::seconds(40);
  while (steady::now() < until) {
    client.drain();
    const broadcaster_stats s = server.stats();
    size_t reports = 0;
    for (const mmt_feedback& f : s.feedback) reports += f.id == 0x020A ? 1 : 0;
    if (client.delivered() >= payloads && reports >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  client.drain();
  r.video = std::move(client.video);
  r.audio = std::move(client.audio);
  r.vinfo = client.video_info();
  r.ainfo = client.audio_info();
  client.recv_stats(&r.network, &r.arq, &r.fec);
  r.server = server.stats();
  EXPECT_EQ(client.delivered(), payloads);
  EXPECT_FALSE(client.fatal());
  EXPECT_TRUE(client.connected());
  if (rc.pull) {
    EXPECT_EQ(r.server.key_exchanges, 1u);
    EXPECT_EQ(r.server.pulls, 1u);
  }
  return r;
}

void expect_ffprobe_frames(const run_result& r) {
  const auto vrefs = mpu_test::read_ffprobe_packets(kDir + "video.packets.csv");
  const auto arefs = mpu_test::read_ffprobe_packets(kDir + "audio.packets.csv");
  const auto vstream = mpu_test::read_ffprobe_streams(kDir + "video.streams.txt");
  const auto astream = mpu_test::read_ffprobe_streams(kDir + "audio.streams.txt");
  EXPECT_EQ(std::to_string(r.vinfo.width), vstream.at("width"));
  EXPECT_EQ(std::to_string(r.vinfo.height), vstream.at("height"));
  EXPECT_EQ(std::to_string(r.ainfo.sample_rate), astream.at("sample_rate"));
  EXPECT_EQ(std::to_string(r.ainfo.channels), astream.at("channels"));
  // Presentation times come from the package access messages (NTP) through
  // the network source, in 1/65536 s; within a millisecond of ffprobe's.
  struct kind {
    const std::vector<frame>& got;
    const std::vector<mpu_test::ffprobe_packet>& refs;
    double time_base;
    long long header;  // ADTS header added to audio frames
  };
  const kind kinds[] = {{r.video, vrefs, 12800.0, 0}, {r.audio, arefs, 48000.0, 7}};
  for (const kind& k : kinds) {
    ASSERT_EQ(k.got.size(), k.refs.size());
    for (size_t i = 0; i < k.got.size(); ++i) {
      EXPECT_EQ(static_cast<long long>(k.got[i].bytes.size()), k.refs[i].size + k.header) << i;
      if (k.header == 0) {
        EXPECT_EQ(mpu_test::has_idr(k.got[i].bytes), k.refs[i].key) << i;
      }
      const double ours = static_cast<double>(k.got[i].pts - static_cast<long long>(kEpoch)) * 90000.0 / 65536.0;
      EXPECT_NEAR(ours, static_cast<double>(k.refs[i].pts) * 90000.0 / k.time_base, 90.0) << i;
    }
  }
}

TEST(MmtE2e, EveryFrameMatchesFfprobeAtNoLossAndAtFivePercent) {
  const uint64_t seed = pelk_test::test_seed("MmtE2e");
  mpu_packager video, audio;
  for (auto [t, name] : {std::pair{&video, "video.mp4"}, std::pair{&audio, "audio.mp4"}}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(mpu_packager::read_file(kDir + name, bytes));
    ASSERT_TRUE(t->read(bytes)) << t->error();
  }
  // Mode 3 asks for a report at once; mode 0 measures one window, mode 1
  // every period from then on: each of the last two brings RQF and ARQF back.
  const std::vector<mmt_measurement> measurements = {{100, 3, 0, 0}, {300, 0, 0, 300}, {1000, 1, 300, 0}};
  // Aggregated data units, and fragments of at most 600 bytes.
  const run_case kCases[] = {
      {"clean", {1400, true}, true, 0.0, false},
      {"AL-FEC and ARQ", {600, false}, true, 0.05, false},
      {"ARQ alone", {1400, true}, false, 0.05, false},
      {"clean, pulled", {1400, true}, true, 0.0, true},
  };
  std::vector<frame> reference_video, reference_audio;
  for (const run_case& rc : kCases) {
    SCOPED_TRACE(rc.name);
    size_t payloads = 0;
    const std::vector<mmt_mpu> mpus = sample_mpus(video, audio, rc.chunking, &payloads);
    // About 60 of the stream's packets may be lost: at 5 % a seed drops none
    // of them about one time in twenty, and a lossy run must lose something,
    // so such a seed gives way to the next one (printed below).
    uint64_t case_seed = seed;
    run_result r = serve(mpus, payloads, rc, case_seed, measurements);
    for (int retry = 0; rc.loss > 0 && r.server.first_dropped == 0 && retry < 8; ++retry) {
      case_seed = link_impairment::derive_seed(case_seed, 1);
      r = serve(mpus, payloads, rc, case_seed, measurements);
    }
    const broadcaster_stats& s = r.server;
    std::printf("MmtE2e %s seed=%llu data=%llu dropped=%llu repair=%llu (%llu dropped) requested=%llu "
                "retransmitted=%llu (%llu dropped); client: gaps=%llu fec_rebuilt=%llu arq_recovered=%llu "
                "arq_requested=%llu\n",
                rc.name, static_cast<unsigned long long>(case_seed), static_cast<unsigned long long>(s.first_sent),
                static_cast<unsigned long long>(s.first_dropped), static_cast<unsigned long long>(s.fec_sent),
                static_cast<unsigned long long>(s.fec_dropped), static_cast<unsigned long long>(s.requested),
                static_cast<unsigned long long>(s.retransmitted), static_cast<unsigned long long>(s.retransmit_dropped),
                static_cast<unsigned long long>(r.network.gaps), static_cast<unsigned long long>(r.fec.fec_rebuilt),
                static_cast<unsigned long long>(r.arq.recovered), static_cast<unsigned long long>(r.arq.requested));
    expect_ffprobe_frames(r);
    if (reference_video.empty()) {
      reference_video = r.video;
      reference_audio = r.audio;
    } else {
      ASSERT_EQ(r.video.size(), reference_video.size());
      for (size_t i = 0; i < r.video.size(); ++i) EXPECT_EQ(r.video[i].bytes, reference_video[i].bytes) << i;
      ASSERT_EQ(r.audio.size(), reference_audio.size());
      for (size_t i = 0; i < r.audio.size(); ++i) EXPECT_EQ(r.audio[i].bytes, reference_audio[i].bytes) << i;
    }

    // The counts against the drop log: one record per dropped packet; every
    // data packet dropped on its first send was noticed, and rebuilt or
    // fetched again once; every number the client asked for reached the
    // broadcaster, which still held it.
    EXPECT_EQ(s.first_sent, payloads + 1) << "the MPU payloads and the end-of-file packet";
    uint64_t logged_first = 0;
    for (const drop_record& d : s.drops) logged_first += d.cls == packet_class::first_send ? 1 : 0;
    EXPECT_EQ(logged_first, s.first_dropped);
    if (rc.loss > 0) {
      EXPECT_GT(s.first_dropped, 0u);
    } else {
      EXPECT_EQ(s.drops.size(), 0u);
    }
    EXPECT_EQ(r.network.gaps, s.first_dropped);
    EXPECT_EQ(r.fec.fec_rebuilt + r.arq.recovered, s.first_dropped);
    EXPECT_EQ(r.arq.requested, s.requested);
    EXPECT_EQ(s.not_in_history, 0u);
    EXPECT_EQ(s.retransmitted, s.requested);
    if (!rc.al_fec) {
      EXPECT_EQ(r.arq.recovered, s.first_dropped);
    }

    // The measurement round trip: reports after each configuration.
    ASSERT_EQ(s.measurement_sent_ms.size(), 3u);
    int rqf_after_mode3 = 0, arqf_after_mode0 = 0, arqf_after_mode1 = 0;
    for (const mmt_feedback& f : s.feedback) {
      if (f.id == 0x0208 && f.at_ms >= s.measurement_sent_ms[0]) ++rqf_after_mode3;
      if (f.id == 0x020A && f.at_ms >= s.measurement_sent_ms[1]) ++arqf_after_mode0;
      if (f.id == 0x020A && f.at_ms >= s.measurement_sent_ms[2]) ++arqf_after_mode1;
    }
    EXPECT_GE(rqf_after_mode3, 1);
    EXPECT_GE(arqf_after_mode0, 3);
    EXPECT_GE(arqf_after_mode1, 2);
  }
}

}  // namespace
