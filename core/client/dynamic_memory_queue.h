#pragma once

#include "core/client/progressive_queue.h"

// A progressive store that keeps one 1452-byte packet buffer per used slot
// and hands those buffers out themselves (no read buffers, no copy on read).
// No lock: see progressive_queue.
class dynamic_memory_queue : public progressive_queue {
 public:
  explicit dynamic_memory_queue(int capacity_bytes, progressive_queue_provider* provider = nullptr);
  ~dynamic_memory_queue() override;

  // The slot's own buffer (not a copy), or null.
  buffer_ptr at(int index) override;

 protected:
  bool write(unsigned slot, unsigned char* data, int len) override;
  int read(unsigned slot, unsigned char* dst, int len) override;
};
