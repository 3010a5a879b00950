// Datagrams on the paths of a bonded push: the bonded header checks, inner
// packets into the stream's request/reply layer and chain, control messages
// refused on a path. Byte 0 is not read (the one path is the bonded
// source's first); the rest is one or more datagrams, each preceded by a
// one-byte length.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/flow/push_source_bonded.h"
#include "core/flow/push_source_bonded_link.h"
#include "tests/support/fake_link.h"

namespace {

struct quiet_status : network_source_status_handler {
  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override { source->stop(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  boost::asio::io_context io;
  quiet_status status;
  data_source_info info;
  info.stream.flags = kInfoLive;
  auto bonded = std::make_shared<push_source_bonded>(&status, io, info, "fuzz", std::vector<unsigned char>(), 0, "",
                                                     std::nullopt, 0, "", "", true);
  auto link = std::make_shared<pelk_test::fake_link>(io, false);
  link->record = false;
  QoSSettings settings;
  settings.max_latency = 200;
  settings.retransmission_interval = 20;
  bonded->start(node_guid(std::string("feeder")), pelk_guid<128, session_guid_t>(std::string("s")), link, 0x0102, settings, 1000,
                fec_info(), 0, false, {}, nullptr, std::nullopt);
  size_t pos = 1;
  while (pos < size) {
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    ++pos;
    link->inject(std::vector<uint8_t>(data + pos, data + pos + n));
    pos += n;
    bonded->check_qos_buffers(boost::system::error_code());
  }
  bonded->stop();
  io.poll();
  return 0;
}
