// The network source fed outside bytes: data packets, server messages and
// replies through its link, MMT signalling, with chain ticks and connection
// checks in between. Input: a flags byte (bit 0 MMT, bit 1 newer protocol,
// bit 2 multiplex of 3 streams, bit 3 FEC, bit 4 file transfer, bit 5
// progressive), then records of a kind byte, a u16 length
// and that many bytes.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/flow/network_source.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/fake_link.h"

namespace {

class fuzz_source final : public network_source {
 public:
  using network_source::network_source;
  int get_type() override { return 24; }
  void set_v2(bool v2) { m_v2_protocol = v2; }
  void set_connected() { m_status = data_status_connected; }
};

class sink final : public data_source_data_handler, public network_source_status_handler {
 public:
  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int, unsigned, bool,
                               std::optional<long long>, std::optional<long long>) override {
    if (payload) fuzz::touch(payload);
    return true;
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const&) override {
    return true;
  }
  void on_network_source_fatal_error(std::shared_ptr<network_source>) override {}
};

class step_clock final : public chain_clock {
 public:
  int64_t query_ms() const override { return now / 90; }
  int64_t query_90khz() const override { return now; }
  uint32_t tick_count() const override { return static_cast<uint32_t>(now / 90); }
  int64_t now = int64_t{1765700000} * 90000;
};

buffer_ptr buffer_of(const uint8_t* p, size_t n) {
  // Exactly the bytes at hand, so a read one past them is caught.
  buffer_ptr b(new buffer_impl(static_cast<unsigned>(n ? n : 1), 0));
  if (n) std::memcpy(b.data(), p, n);
  b.set_payload_size(static_cast<unsigned>(n));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_no_logging();
  fuzz::input in{data, size};
  const uint8_t* flags = nullptr;
  if (!in.take(1, flags)) return 0;
  const bool mmt = (*flags & 1) != 0;
  boost::asio::io_context io;
  step_clock clock;
  sink handler;
  auto link = std::make_shared<pelk_test::fake_link>(io, mmt);
  link->record = false;
  auto source = std::make_shared<fuzz_source>(&handler, &handler, "fuzz", io, 0, mmt, false);
  source->set_clocks(&clock, [&clock] { return clock.now / 90; });
  source->set_v2((*flags & 2) != 0);
  source->init_network(0x1234, link);
  source->set_file_transfer((*flags & 0x10) != 0);
  QoSSettings settings;
  settings.max_latency = 200;
  settings.recovery_delay = 200;
  settings.stuff_null_on_unrecovered = true;
  auto pool = std::make_shared<chunked_buffer_pool>(1500, 16, true);
  source->init_qos(settings, 1000, (*flags & 0x20) != 0, -1, (*flags & 8) ? 'T' : 0, false, 20, pool, false);
  if (*flags & 4) {
    source->start(3u);
  } else {
    source->start(std::nullopt);
  }
  source->set_connected();
  uint8_t kind = 0;
  const uint8_t* body = nullptr;
  size_t n = 0;
  while (in.take_record(kind, body, n)) {
    switch (kind % 6) {
      case 0:
      case 1:
        link->handle_new_packet(buffer_of(body, n));
        break;
      case 2:
        source->on_Tarn_reply(buffer_of(body, n));
        break;
      case 3:
        source->on_mmt_reply(buffer_of(body, n));
        break;
      case 4:
        clock.now += 90 * (1 + n);
        source->check_qos_buffers(boost::system::error_code());
        break;
      default:
        clock.now += 90000;
        source->check_connection_status(boost::system::error_code());
        break;
    }
  }
  source->stop();
  io.restart();
  io.poll();
  return 0;
}
