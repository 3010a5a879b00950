// The progressive ready queue over received packets of every framing (file
// transfer, progressive payload header, legacy header) with seeks by byte
// offset and percentage between them: stored packets are read back, cut and
// moved by the seeks, and handed to the reader. Input: a flags byte (bit 0
// file transfer, bit 1 payload header, bit 2 presentation times, bit 3
// dynamic store), then records of an operation byte, a little-endian u16
// value and, for a packet, a little-endian u16 length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/client/ready_queue_progressive.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  const uint8_t* flags = nullptr;
  if (!in.take(1, flags)) return 0;
  ready_queue_progressive q(100, nullptr, nullptr, 32 * 1452, {}, {}, (flags[0] & 1) != 0, (flags[0] & 4) != 0,
                            (flags[0] & 8) != 0, nullptr, (flags[0] & 2) != 0, nullptr, 188 * 7,
                            pelk::dynamic_latency, false);
  const uint8_t* head = nullptr;
  while (in.take(3, head)) {
    const unsigned value = head[1] | head[2] << 8;
    switch (head[0] % 5) {
      case 0:
      case 1: {
        const uint8_t* len = nullptr;
        if (!in.take(2, len)) return 0;
        const size_t n = static_cast<size_t>(len[0] | len[1] << 8) % 1453;
        buffer_ptr p(new buffer_impl(1452 + 4));
        std::memset(p.data(), 0, 4);
        p.set_offset(4);
        in.fill(p.data(), n);
        p.set_payload_size(static_cast<unsigned>(n));
        data_error error = data_error_none;
        q.queueBuffer(p, static_cast<int>(value), true, error, 0, 0);
        break;
      }
      case 2: {
        for (int i = 0; i < 4; ++i) {
          buffer_ptr out = q.GetPacket(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
          if (out == nullptr) break;
          fuzz::touch(out);
        }
        break;
      }
      case 3:
        q.seek((head[0] & 8) != 0 ? pelk::seek_percentage : pelk::seek_byte_offset,
               static_cast<unsigned long long>(value) * ((head[0] & 16) != 0 ? 97 : 1));
        break;
      default: {
        unsigned duration = 0;
        double percent = 0;
        int last = 0;
        q.buffer_fullness(duration, &percent, &last);
        q.buffered_bytes();
        if ((head[0] & 32) != 0) q.clear();
        break;
      }
    }
  }
  return 0;
}
