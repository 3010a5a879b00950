// The pull client fed outside bytes: key-exchange and pull replies (the
// redirect, adaptive and stream-information blocks after them), server
// messages once connected, and raw datagrams through its link. Input:
// records of a kind byte, a u16 length and that many bytes (replies and
// messages get the 12-byte packet header put in front), 32 at most.
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/flow/pull_source_2.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/fake_link.h"

namespace {

class sink final : public data_source_data_handler, public network_source_status_handler, public pull_source_handler {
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
  void on_adaptive_info(std::vector<unsigned> const&) override {}
};

buffer_ptr framed(const uint8_t* p, size_t n) {
  buffer_ptr b(new buffer_impl(static_cast<unsigned>(n + 13), 0));
  std::memset(b.data(), 0, 12);
  if (n) std::memcpy(b.data() + 12, p, n);
  b.set_payload_size(static_cast<unsigned>(n + 12));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_no_logging();
  fuzz::input in{data, size};
  boost::asio::io_context io;
  sink handler;
  unsigned ssrc = 0;
  fec_info fec;
  fec.enabled = true;
  fec.mode2 = true;
  auto link = std::make_shared<pelk_test::fake_link>(io, false);
  link->record = false;
  auto source = std::make_shared<pull_source_2>(&handler, &handler, "fuzz", "live", io, ssrc, fec, -1, 3, false, false);
  source->set_data_handler(&handler);
  QoSSettings qos;
  qos.max_latency = 500;
  source->configure(node_guid(std::string("n")), "c", "", session_guid(std::string("s")), qos, false, "", "", false,
                    false, -1, 0, 0, 0, true, 1420, 0);
  source->init_network(0x1234, link);
  uint8_t kind = 0;
  const uint8_t* body = nullptr;
  size_t n = 0;
  // Every stream information or peer-to-peer target builds the receive
  // chain anew (a few MB of queues): past a few dozen records an input only
  // repeats that, so the rest of it is left unread.
  constexpr int kMaxRecords = 32;
  for (int records = 0; records < kMaxRecords && in.take_record(kind, body, n); ++records) {
    switch (kind % 3) {
      case 0:
        source->on_Tarn_reply(framed(body, n));
        break;
      case 1:
        source->on_Tarn_message(framed(body, n));
        break;
      default: {
        buffer_ptr b(new buffer_impl(static_cast<unsigned>(n + 1), 0));
        if (n) std::memcpy(b.data(), body, n);
        b.set_payload_size(static_cast<unsigned>(n));
        link->handle_new_packet(b);
        break;
      }
    }
    io.restart();
    io.poll();
  }
  source->stop();
  io.restart();
  io.poll();
  return 0;
}
