/*
 * Keeps the progressive slots in one flat block, slot n at n x kSlotBytes. write and read copy
 * into and out of it after checking the length and the slot index.
 */
#include "core/client/memory_queue.h"

#include <cstring>

memory_queue::memory_queue(int capacity_bytes, progressive_queue_provider* provider, unsigned char* memory)
    : progressive_queue(capacity_bytes, provider), block_(memory) {
  if (!block_) {
    // Sized as size() slots of kSlotBytes each, so every slot below size() lies inside the block.
    owned_ = std::make_unique<unsigned char[]>(static_cast<size_t>(size()) * kSlotBytes);  // zeroed
    block_ = owned_.get();
  }
}

memory_queue::~memory_queue() = default;

bool memory_queue::write(unsigned slot, unsigned char* data, int len) {
  if (!length_fits("write", slot, len) || slot >= static_cast<unsigned>(size())) return false;
  std::memmove(block_ + static_cast<size_t>(slot) * kSlotBytes, data, static_cast<size_t>(len));
  return true;
}

int memory_queue::read(unsigned slot, unsigned char* dst, int len) {
  if (!length_fits("read", slot, len) || slot >= static_cast<unsigned>(size())) return 0;
  std::memmove(dst, block_ + static_cast<size_t>(slot) * kSlotBytes, static_cast<size_t>(len));
  // A refused slot or length gives 0 bytes, not an error code.
  return len;
}
