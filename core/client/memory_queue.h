#pragma once

#include <memory>

#include "core/client/progressive_queue.h"

// A progressive store whose slots live in one memory block: one lent by the
// caller (kept, not freed) or one of its own (zeroed, freed with the store).
// No lock: see progressive_queue.
class memory_queue : public progressive_queue {
 public:
  // memory, when given, must hold capacity_bytes and outlive the store.
  memory_queue(int capacity_bytes, progressive_queue_provider* provider, unsigned char* memory = nullptr);
  ~memory_queue() override;

 protected:
  bool write(unsigned slot, unsigned char* data, int len) override;
  int read(unsigned slot, unsigned char* dst, int len) override;

 private:
  std::unique_ptr<unsigned char[]> owned_;
  unsigned char* block_;
};
