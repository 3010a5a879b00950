#pragma once

#include "core/common/buffer_ptr.h"

// The length of the header the transport-stream proxy output strips from a
// released packet before it sends the rest: the native payload header
// (pelk_ts_proxy_queue_helper) or the MMT generic-file-delivery header
// (mmt_ts_proxy_queue_helper). Stateless; any thread.
class ts_proxy_queue_helper {
 public:
  virtual ~ts_proxy_queue_helper() = default;
  // -1 when the bytes that tell it are not at hand.
  virtual int get_header_size(buffer_ptr const& packet) = 0;
};

class pelk_ts_proxy_queue_helper : public ts_proxy_queue_helper {
 public:
  int get_header_size(buffer_ptr const& packet) override;
};

class mmt_ts_proxy_queue_helper : public ts_proxy_queue_helper {
 public:
  int get_header_size(buffer_ptr const& packet) override;
};
