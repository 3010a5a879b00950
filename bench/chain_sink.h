#pragma once

// The owner of a bare receive chain in a benchmark: counts what the chain
// releases and takes every request. One thread.
#include <cstdint>

#include "core/common/buffer_ptr.h"
#include "core/recovery/qos_filter_handler.h"
#include "core/recovery/recovery_filter_handler.h"

namespace bench {

class chain_sink final : public qos_filter_handler, public recovery_filter_handler {
 public:
  bool qos_packet_ready(buffer_ptr const&, unsigned) override {
    ++released;
    return true;
  }
  void stuff_null_packet() override {}
  bool send_recovery_request(buffer_ptr const&) override { return true; }
  uint64_t released = 0;
};

}  // namespace bench
