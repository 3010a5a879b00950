// Drives the native receiver FEC with data and FEC packets, block requests,
// releases and statistics decoded from the input.
//
// Input: one flags byte (bit 0: code letter "U" instead of "T", bit 1:
// rebuilt packets from a pool, bit 2: packet buffers with spare room), then
// operations: an opcode byte and its operands, each taken only when at hand.
// The receivers are kept across inputs and reset at the start of each.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "core/common/buffer_impl.h"
#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/recovery/receiver_fec.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/kept_fec_receiver.h"
#include "tests/support/manual_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::input in{data, size};
  const uint8_t flags = data[0];
  in.pos = 1;
  const unsigned char letter = (flags & 1) ? 'U' : 'T';
  const unsigned room = (flags & 4) ? 64 : 0;
  fuzz::kept_fec_receiver<receiver_fec>& kept = fuzz::kept_receiver_for<receiver_fec>(flags);
  receiver_fec& rx = *kept.rx;
  pelk_test::manual_clock& clock = kept.clock;
  static std::vector<fec_block_metadata_t*> active(fec_receiver::kMaxActiveBlocks, nullptr);

  const uint8_t* op = nullptr;
  while (in.take(1, op)) {
    const uint8_t* a = nullptr;
    switch (op[0] % 7) {
      case 0: {  // data packet: seq (2), block (2), payload length (1), bytes
        if (!in.take(5, a)) return 0;
        const unsigned length = 12u + a[4];
        buffer_ptr p(new buffer_impl(length + room));
        unsigned char* b = p.data();
        in.fill(b, length);
        const unsigned block = a[2] | (a[3] & 3u) << 8;
        b[0] = static_cast<unsigned char>(block);
        b[1] = static_cast<unsigned char>(((a[3] & 0x80) ? 88 : 86) | ((block >> 8) & 1) << 7);
        b[2] = a[0];
        b[3] = a[1];
        b[7] = static_cast<unsigned char>((b[7] & 0x7F) | ((block >> 9) & 1) << 7);
        p.set_payload_size(length);
        rx.put(p, 0);
        break;
      }
      case 1: {  // FEC packet: 14 header bytes, half the symbol length (1), symbol bytes
        if (!in.take(15, a)) return 0;
        const unsigned length = 14u + 2u * a[14];
        buffer_ptr p(new buffer_impl(length + room));
        unsigned char* b = p.data();
        std::memcpy(b, a, 14);
        b[1] = static_cast<unsigned char>((b[1] & 0x80) | (letter == 'T' ? 84 : 85));
        in.fill(b + 14, length - 14);
        p.set_payload_size(length);
        rx.put(p, 0);
        break;
      }
      case 2: {  // block request: seq (2)
        if (!in.take(2, a)) return 0;
        std::list<buffer_ptr> out;
        rx.get(a[0] | static_cast<unsigned>(a[1]) << 8, out);
        for (const buffer_ptr& p : out) fuzz::touch(p);
        break;
      }
      case 3: {  // released packet: block (2), seq (2)
        if (!in.take(4, a)) return 0;
        rx.update_relevant_fec_block_num(a[0] | (a[1] & 3u) << 8, a[2] | static_cast<unsigned>(a[3]) << 8);
        break;
      }
      case 5: {  // a gap: first seq (2), count (1)
        if (!in.take(3, a)) return 0;
        std::list<buffer_ptr> out;
        rx.get_gap(a[0] | static_cast<unsigned>(a[1]) << 8, a[2], out);
        for (const buffer_ptr& p : out) fuzz::touch(p);
        break;
      }
      case 4: {  // active blocks into an array of the given room (1)
        if (!in.take(1, a)) return 0;
        const int room = a[0] == 0xFF ? fec_receiver::kMaxActiveBlocks : a[0];
        const int n = rx.get_curr_active_fec_blocks(active.data(), room);
        for (int i = 0; i < n; ++i) {
          volatile int32_t v = active[static_cast<size_t>(i)]->needed_arq + active[static_cast<size_t>(i)]->first;
          (void)v;
        }
        break;
      }
      default: {  // statistics after some milliseconds (1)
        if (!in.take(1, a)) return 0;
        clock.ms += a[0] * 8;
        fec_recv_stats s;
        rx.get_stats(s);
        break;
      }
    }
  }
  return 0;
}
