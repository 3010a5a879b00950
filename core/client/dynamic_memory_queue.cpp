/*
 * Keeps each used slot's packet in its own buffer, made on first write. write fills that buffer in
 * place, at hands the same buffer out, and read copies nothing.
 */
#include "core/client/dynamic_memory_queue.h"

#include <cstring>
#include <new>

dynamic_memory_queue::dynamic_memory_queue(int capacity_bytes, progressive_queue_provider* provider)
    : progressive_queue(capacity_bytes, provider) {}

dynamic_memory_queue::~dynamic_memory_queue() = default;

buffer_ptr dynamic_memory_queue::at(int index) {
  if (index < 0 || size() <= 0) return {};
  slot& s = slot_of(index);
  // A slot whose recorded size is 0 or less gives null, as does an empty store.
  if (s.size <= 0) return {};
  return s.packet;
}

bool dynamic_memory_queue::write(unsigned n, unsigned char* data, int len) {
  if (!length_fits("write", n, len) || n >= slots_.size()) return false;
  slot& s = slots_[n];
  // The buffer is made once and reused, so bytes handed out by at are overwritten by the next
  // write to that slot.
  if (!s.packet) {
    auto* b = new (std::nothrow) buffer_impl(kSlotBytes);
    if (!b) return false;
    s.packet = buffer_ptr(b);
  }
  s.packet.set_offset(0);
  std::memmove(s.packet.data(), data, static_cast<size_t>(len));
  s.packet.set_payload_size(static_cast<unsigned>(len));
  return true;
}

int dynamic_memory_queue::read(unsigned, unsigned char*, int) { return 0; }
