// The run-length compact decoder: whole datagrams (both framings) at a given
// offset, and single run-length streams into a given room. Input: the
// offset, the room, then datagrams as a big-endian u16 length and that many
// bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/client/ts_compressor.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  const uint8_t* head = nullptr;
  if (!in.take(2, head)) return 0;
  ts_compressor c;
  const uint8_t* len = nullptr;
  while (in.take(2, len)) {
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]) % 1501;
    buffer_ptr p(new buffer_impl(1500 + 255));
    p.set_offset(head[0]);
    in.fill(p.data(), n);
    p.set_payload_size(static_cast<unsigned>(n));
    int consumed = 0;
    buffer_ptr out = c.decompress(p, consumed);
    if (out != nullptr) fuzz::touch(out);

    std::vector<uint8_t> dst(head[1] + 1u);
    int produced = 0;
    ts_compressor::decompress_rle(p.data(), static_cast<int>(n), dst.data(), static_cast<int>(dst.size()),
                                  (len[1] & 1) ? &produced : nullptr);
  }
  return 0;
}
