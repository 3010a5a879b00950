// The ready queue's release step over received packets: payload headers
// (native, legacy, MMT), decryption and both compact forms, then the
// reader's GetPacket. Input: a flags byte (bit 0 payload header, bit 1
// control-byte compact form, bit 2 MMT, bit 3 a decryptor, bit 4
// progressive), then packets as the offset of the payload header, a
// big-endian u16 length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/client/ready_queue.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  const uint8_t* flags = nullptr;
  if (!in.take(1, flags)) return 0;
  const bool payload_header = (flags[0] & 1) != 0;
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 8, true);
  ready_queue q(nullptr, payload_header, pool, pelk::dynamic_latency, true, 0, 0, (flags[0] & 4) != 0);
  q.use_kompressor = (flags[0] & 2) != 0;
  if ((flags[0] & 8) != 0) q.set_decryption("aes128", "000102030405060708090a0b0c0d0e0f");
  const uint8_t* head = nullptr;
  int sequence = 0;
  while (in.take(3, head)) {
    const size_t n = static_cast<size_t>(head[1] << 8 | head[2]) % 1453;
    const int offset = n + head[0] <= 1452 ? head[0] : 0;
    buffer_ptr p(new buffer_impl(1452));
    in.fill(p.data(), static_cast<size_t>(offset) + n);
    p.set_offset(offset);
    p.set_payload_size(static_cast<unsigned>(n));
    data_error error = data_error_none;
    q.queueBuffer(p, sequence++, (flags[0] & 16) != 0, error, 0, 0);
    for (;;) {
      buffer_ptr out = q.GetPacket(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (out == nullptr) break;
      fuzz::touch(out);
    }
  }
  return 0;
}
