// Drives the MMT receiver FEC with source and repair packets (raw, or laid
// out from a few fields, or whole blocks made by a sender-side encoder with
// some packets lost), block requests, active-block queries and statistics.
//
// Input: one flags byte (bit 0: code letter "U" instead of "T", bit 1:
// rebuilt packets from a pool, bit 2: packet buffers with spare room), then
// operations: an opcode byte and its operands, each taken only when at hand.
// The receivers are kept across inputs and reset at the start of each.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "core/common/buffer_impl.h"
#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/network/MMTP_v1.h"
#include "core/recovery/fec_code_rs_dravo.h"
#include "core/recovery/mmt_receiver_fec.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/kept_fec_receiver.h"
#include "tests/support/manual_clock.h"

namespace {

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void put_be24(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 16);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v);
}

// A source packet: 14-byte MMTP header (FEC type 1), payload, SS_ID tail.
buffer_ptr source_packet(uint32_t ss_id, uint32_t timestamp, unsigned payload, unsigned room, fuzz::input& in) {
  const unsigned length = 14 + payload + 4;
  buffer_ptr p(new buffer_impl(length + room));
  unsigned char* b = p.data();
  std::memset(b, 0, length + room);
  b[0] = 0x48;
  put_be32(b + 4, timestamp);
  put_be32(b + 8, ss_id);
  in.fill(b + 14, payload);
  put_be32(b + 14 + payload, ss_id);
  p.set_payload_size(length);
  return p;
}

// A repair packet with the given payload ID and symbol.
buffer_ptr repair_packet(uint32_t ss_start, uint32_t rsb, uint32_t rs_id, uint32_t ssb, uint32_t timestamp,
                         const unsigned char* symbol, unsigned length, unsigned room) {
  const unsigned size = 14 + 13 + length;
  buffer_ptr p(new buffer_impl(size + room));
  unsigned char* b = p.data();
  std::memset(b, 0, size + room);
  b[0] = 0x50;
  b[1] = 0x03;
  put_be32(b + 4, timestamp);
  put_be32(b + 14, ss_start);
  put_be24(b + 18, rsb);
  put_be24(b + 21, rs_id);
  put_be24(b + 24, ssb);
  if (length > 0) std::memcpy(b + 27, symbol, length);
  p.set_payload_size(size);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::input in{data, size};
  const uint8_t flags = data[0];
  in.pos = 1;
  const unsigned room = (flags & 4) ? 1500 : 0;
  fuzz::kept_fec_receiver<mmt_receiver_fec>& kept = fuzz::kept_receiver_for<mmt_receiver_fec>(flags);
  mmt_receiver_fec& rx = *kept.rx;
  pelk_test::manual_clock& clock = kept.clock;
  static std::vector<fec_block_metadata_t*> active(fec_receiver::kMaxActiveBlocks, nullptr);

  const uint8_t* op = nullptr;
  while (in.take(1, op)) {
    const uint8_t* a = nullptr;
    switch (op[0] % 8) {
      case 0: {  // raw packet: length (2, up to 2047), bytes
        if (!in.take(2, a)) return 0;
        const unsigned length = (a[0] | static_cast<unsigned>(a[1]) << 8) & 0x7FF;
        buffer_ptr p(new buffer_impl(length + room + 1));
        in.fill(p.data(), length);
        p.set_payload_size(length);
        rx.put(p, 0);
        break;
      }
      case 1: {  // source packet: SS_ID (4), timestamp (4), payload length (1), tail cut (1), bytes
        if (!in.take(10, a)) return 0;
        buffer_ptr p = source_packet(be32(a), be32(a + 4), a[8], room, in);
        if (a[9] & 1) MMTP_v1::remove_FEC_tail(p, false);
        rx.put(p, 0);
        break;
      }
      case 2: {  // repair packet: SS_Start (4), RSB (1), RS_ID (1), SSB (2), timestamp (4), length (1), bytes
        if (!in.take(13, a)) return 0;
        std::vector<unsigned char> symbol(a[12]);
        in.fill(symbol.data(), symbol.size());
        rx.put(repair_packet(be32(a), a[4], a[5], a[6] << 8 | a[7], be32(a + 8), symbol.data(),
                             static_cast<unsigned>(symbol.size()), room),
               0);
        break;
      }
      case 3: {  // a sender's block: SS_Start (4), k (1), m (1), lost sources (4), lost repairs (1),
                 // payload length (1), payload bytes per source
        if (!in.take(12, a)) return 0;
        const uint32_t ss_start = be32(a);
        const int k = 1 + a[4] % 32;
        const int m = a[5] % 9;
        const uint32_t lost = be32(a + 6);
        std::vector<buffer_ptr> source;
        unsigned symbol = 0;
        for (int i = 0; i < k; ++i) {
          source.push_back(source_packet(ss_start + static_cast<uint32_t>(i), 65536u * 1000, a[11], room, in));
          symbol = std::max(symbol, source.back().payload_size());
        }
        std::vector<std::vector<unsigned char>> padded(source.size(), std::vector<unsigned char>(symbol, 0));
        std::vector<const unsigned char*> pieces0;
        for (size_t i = 0; i < source.size(); ++i) {
          std::memcpy(padded[i].data(), source[i].data(), source[i].payload_size());
          pieces0.push_back(padded[i].data());
        }
        for (int i = 0; i < k; ++i) {
          if (!((lost >> (i % 32)) & 1)) rx.put(source[static_cast<size_t>(i)], 0);
        }
        fec_code_rs_dravo code;
        if (m > 0 && code.fec_init(k, k + m)) {
          const unsigned char* const* pieces[1] = {pieces0.data()};
          const int sizes[1] = {static_cast<int>(symbol)};
          std::vector<unsigned char> parity(symbol);
          for (int j = 0; j < m; ++j) {
            code.fec_encode(pieces, parity.data(), k + j, sizes, 1);
            if ((a[10] >> j) & 1) continue;
            rx.put(repair_packet(ss_start, static_cast<uint32_t>(m), static_cast<uint32_t>(j),
                                 static_cast<uint32_t>(k), 65536u * 1000, parity.data(), symbol, room),
                   0);
          }
          code.fec_free();
        }
        break;
      }
      case 4: {  // block request: SS_ID (4)
        if (!in.take(4, a)) return 0;
        std::list<buffer_ptr> out;
        rx.get(be32(a), out);
        for (const buffer_ptr& p : out) fuzz::touch(p);
        break;
      }
      case 7: {  // a gap: first SS_ID (4), count (1)
        if (!in.take(5, a)) return 0;
        std::list<buffer_ptr> out;
        rx.get_gap(be32(a), a[4], out);
        for (const buffer_ptr& p : out) fuzz::touch(p);
        break;
      }
      case 5: {  // active blocks into an array of the given room (1)
        if (!in.take(1, a)) return 0;
        const int n = rx.get_curr_active_fec_blocks(active.data(), a[0] % 12);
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
