/*
 * Expands run-length compressed transport-stream data into 188-byte packets. decompress picks the
 * framing from the first two bytes and drives decompress_rle. It calls it either once over the
 * whole datagram, or once per packet into the 187 bytes after a sync byte it writes itself.
 * decompress_rle is a static decoder that gathers literal bytes and copies them in one go at each
 * escape or at the end. Every refusal passes through refuse, which raises the only state, the
 * refused count, and returns an empty buffer.
 */
#include "core/client/ts_compressor.h"

#include <algorithm>
#include <cstring>

#include "core/common/logging.h"

namespace {

constexpr int kPacket = 188;

}  // namespace

ts_compressor::~ts_compressor() = default;

int ts_compressor::decompress_rle(const uint8_t* src, int src_len, uint8_t* dst, int dst_len, int* produced) {
  if (src == nullptr || dst == nullptr || src_len < 0 || dst_len < 0) return -1;
  int s = 0;        // next source byte
  int d = 0;        // next output byte (literals gathered since lit not counted)
  int lit = 0;      // first gathered literal
  // flush copies the literals gathered between lit and s in one memcpy. It must run before an
  // escape writes, so output keeps source order.
  auto flush = [&] {
    std::memcpy(dst + d, src + lit, static_cast<size_t>(s - lit));
    d += s - lit;
  };
  // An escape needs three source bytes. The loop also ends once the output already written plus
  // the pending literals reach dst_len; with dst_len 187 and 187 literals pending, it stops.
  while (src_len - s >= 3 && d + (s - lit) < dst_len) {
    if (src[s] != 0xFF) {
      // Literals up to the next 0xFF, within the scan's limits, in one step.
      const int limit = std::min(src_len - 2, lit + dst_len - d);
      const void* ff = std::memchr(src + s, 0xFF, static_cast<size_t>(limit - s));
      s = ff != nullptr ? static_cast<int>(static_cast<const uint8_t*>(ff) - src) : limit;
      continue;
    }
    if (src[s + 1] != 0xFF || src[s + 2] == 0xFF) {
      ++s;  // a literal 0xFF (of 0xFF 0xFF 0xFF, the first byte)
      continue;
    }
    flush();
    const int n = src[s + 2];
    // This is a coarse check; n of 0 or 1 actually writes 2 or 3 bytes, so those branches check
    // room again.
    if (n > dst_len - d) return -2;
    if (n == 1) {
      if (dst_len - d < 3) return -1;
      std::memset(dst + d, 0xFF, 3);
      d += 3;
      s += 3;
    } else if (n == 0) {
      if (dst_len - d < 2) return -1;
      std::memset(dst + d, 0xFF, 2);
      d += 2;
      s += 3;
    } else if (n > kMaxRun) {
      return -4;
    } else {
      // A run needs a fourth byte, its value. For example, FF FF 05 41 writes five 0x41 bytes and
      // advances s by 4.
      if (src_len - s < 4) return -3;
      std::memset(dst + d, src[s + 3], static_cast<size_t>(n));
      d += n;
      s += 4;
    }
    lit = s;
  }
  // The last bytes are literals, as many as source and room allow.
  s += std::min(src_len - s, dst_len - d - (s - lit));
  flush();
  // Without produced, the caller demands an exact fill, as the per-packet path does for its 187
  // bytes.
  if (produced == nullptr) {
    if (d != dst_len) return -1;
  } else {
    *produced = d;
  }
  return s;
}

buffer_ptr ts_compressor::refuse(const char* why, int at) {
  ++refused_;
  PELK_LOG(2, 0) << "ts_compressor::decompress - " << why << "; offset=" << at;
  return buffer_ptr::empty();
}

buffer_ptr ts_compressor::decompress(buffer_ptr const& in, int& consumed) {
  consumed = 0;
  // The offset must lie inside the 1500-byte output, because the bytes in front of it are copied
  // there.
  if (in == nullptr || in.offset() < 0 || in.offset() > kOutputSize) return refuse("bad input", 0);
  const int offset = in.offset();
  const uint8_t* src = in.data();
  const int n = static_cast<int>(in.payload_size());
  // At most seven packets, within the buffer behind the offset.
  const int room = std::min(kOutputSize - offset, kMaxPackets * kPacket);

  buffer_ptr out(new buffer_impl(kOutputSize));
  out.set_offset(offset);
  uint8_t* dst = out.data();
  int total = 0;
  if (n > 1 && src[0] == 0xEF && src[1] == 0xFF) {
    int produced = 0;
    const int used = decompress_rle(src + 2, n - 2, dst, room, &produced);
    if (used < 0) return refuse("whole stream failed", used);
    // Compact bytes left over once room is full mean the expansion is too large, so the whole
    // datagram is refused.
    if (used < n - 2) return refuse("whole stream longer than seven packets", used + 2);
    // consumed counts only the run-length bytes, not the two marker bytes in front of them.
    consumed = used;
    total = produced;
  } else {
    int p = 0;
    // total grows by 188 per packet, so this allows at most seven packets; any input left over is
    // only logged.
    while (p < n && total <= kMaxPackets * kPacket - 1) {
      if (total + kPacket > room) return refuse("no room for packet", p);
      uint8_t* pkt = dst + total;
      pkt[0] = 0x47;
      int used;
      // This writes PID 0x1FFF with payload only and all stuffing, the standard null packet.
      if (n - p >= 2 && src[p] == 0xFF && src[p + 1] == 0xFF) {
        pkt[1] = 0x1F;
        pkt[2] = 0xFF;
        pkt[3] = 0x10;
        std::memset(pkt + 4, 0xFF, kPacket - 4);
        used = 2;
      } else {
        used = decompress_rle(src + p, n - p, pkt + 1, kPacket - 1, nullptr);
        if (used < 0) return refuse("packet failed", p);
      }
      total += kPacket;
      p += used;
      consumed += used;
    }
    if (p < n) PELK_LOG(2, 0) << "ts_compressor::decompress - more than seven packets; consumed=" << p << " size=" << n;
  }
  out.set_payload_size(static_cast<unsigned>(total));
  // The bytes in front of the offset are carried over, so the header area travels with the
  // expanded payload.
  if (offset > 0) std::memcpy(out.data() - offset, in.data() - offset, static_cast<size_t>(offset));
  out.first(in.first());
  out.discontinuity(in.discontinuity());
  return out;
}

buffer_ptr ts_compressor::decompress(buffer_ptr const& in) {
  int consumed = 0;
  return decompress(in, consumed);
}
