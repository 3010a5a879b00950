// The control-byte compact decoder over a run of datagrams with its state
// carried from one to the next. Input: a flags byte (bit 0: in place), the
// offset of the compact bytes, then datagrams as a big-endian u16 length and
// that many bytes.
#include <cstdint>
#include <cstring>

#include "core/client/ts_kompressor.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  const uint8_t* head = nullptr;
  if (!in.take(2, head)) return 0;
  ts_kompressor k((head[0] & 1) != 0);
  const int offset = head[1];
  const uint8_t* len = nullptr;
  while (in.take(2, len)) {
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]) % 1453;
    buffer_ptr p(new buffer_impl(1452));
    p.set_offset(n + static_cast<size_t>(offset) <= 1452 ? offset : 0);  // the packets need room behind it
    in.fill(p.data(), n);
    p.set_payload_size(static_cast<unsigned>(n));
    int consumed = 0;
    buffer_ptr out = k.dekompress(p, consumed);
    if (out != nullptr) fuzz::touch(out);
  }
  return 0;
}
