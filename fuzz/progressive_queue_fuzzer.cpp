// The progressive store fed arbitrary packets and operations: stored packets
// come back through the read path (memory block, cache file, per-slot
// buffers) and every returned packet must hold exactly what was stored for
// its index. Input: a store-kind byte, then records of an operation byte,
// a little-endian u16 index, a little-endian u16 length (up to 2047, so
// oversized writes occur) and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "core/client/dynamic_memory_queue.h"
#include "core/client/file_queue.h"
#include "core/client/memory_queue.h"
#include "core/common/chunked_buffer_pool.h"
#include "fuzz/fuzz_input.h"

namespace {

struct provider : progressive_queue_provider {
  provider() : pool(std::make_shared<chunked_buffer_pool>(progressive_queue::kSlotBytes, 8, false)) {
    pool->set_size(8, 0);
  }
  buffer_ptr get_read_buffer() override { return pool->GetBuffer(); }
  std::shared_ptr<chunked_buffer_pool> pool;
};

constexpr int kCapacity = 16 * progressive_queue::kSlotBytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  const uint8_t* kind = nullptr;
  if (!in.take(1, kind)) return 0;
  provider lender;
  std::unique_ptr<progressive_queue> q;
  switch (kind[0] % 3) {
    case 0:
      q = std::make_unique<memory_queue>(kCapacity, &lender);
      break;
    case 1:
      q = file_queue::create(std::filesystem::temp_directory_path().string(), kCapacity, &lender);
      if (!q) return 0;
      break;
    default:
      q = std::make_unique<dynamic_memory_queue>(kCapacity);
      break;
  }
  std::map<int, std::vector<unsigned char>> stored;  // what the store should hold per index
  const uint8_t* head = nullptr;
  while (in.take(5, head)) {
    const int index = head[1] | head[2] << 8;
    const size_t n = static_cast<size_t>(head[3] | head[4] << 8) & 0x7FF;
    std::vector<unsigned char> bytes(n);
    in.fill(bytes.data(), n);
    switch (head[0] % 7) {
      case 0:
      case 1: {
        buffer_ptr p(new buffer_impl(static_cast<unsigned>(n + 1)));
        if (n > 0) std::memcpy(p.data(), bytes.data(), n);
        p.set_payload_size(static_cast<unsigned>(n));
        const int before = q->first();
        const bool overwrite = head[0] % 7 == 1;
        // A free slot reads back as nothing; its time cannot tell, since a
        // packet may be stored with no start time (-1).
        const bool fresh = overwrite || !q->at(index);
        if (q->insert(index, head[0] % 3 == 0 ? -1 : index * 40, index * 40 + 40, p, overwrite) && fresh &&
            index >= q->first() && n > 0) {
          stored[index] = bytes;
        }
        if (q->first() < before) stored.clear();
        break;
      }
      case 2:
      case 3: {
        int got = -1;
        buffer_ptr p = q->pop(&got);
        if (p) {
          fuzz::touch(p);
          if (p.payload_size() > static_cast<uint32_t>(progressive_queue::kSlotBytes)) std::abort();
          auto it = stored.find(got);
          if (it != stored.end() &&
              (it->second.size() != p.payload_size() || std::memcmp(it->second.data(), p.data(), p.payload_size()) != 0)) {
            std::abort();
          }
          stored.erase(got);
        }
        break;
      }
      case 4: {
        buffer_ptr p = q->at(index);
        if (p) fuzz::touch(p);
        break;
      }
      case 5: {
        double speed = 0;
        q->get_speed(speed);
        unsigned duration = 0;
        double window = 0;
        int last = 0;
        q->buffer_fullness(duration, &window, &last);
        break;
      }
      default:
        q->clear();
        stored.clear();
        q->set_expected(index % 5 == 0 ? -1 : index);
        break;
    }
  }
  return 0;
}
