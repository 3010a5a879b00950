/*
 * Rebuilds standard transport-stream packets from a control-byte compact form. dekompress walks a
 * datagram, checks room before each packet, and calls build_packet once per packet. build_packet
 * decodes the control byte into header fields and restores the adaptation field. It then copies a
 * PSI section, fills a null packet, or copies raw payload. Two kinds of state carry across packets
 * and datagrams: the per-code continuity counters, and the programme-map codes learned from each
 * PAT, which is_section_code consults. Every failure is counted by refuse; in-place mode copies
 * scratch_ over the input only after all packets succeed.
 */
#include "core/client/ts_kompressor.h"

#include <cstring>

#include "core/common/logging.h"

namespace {

constexpr int kPacket = 188;
constexpr int kNullCode = 31;

// The compact PID codes a server may give streams and tables; the last four
// always carry sections.
constexpr uint8_t available_pids[23] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                        21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

}  // namespace

ts_kompressor::ts_kompressor(bool in_place) : in_place_(in_place) {
  PELK_LOG(1, 0) << "ts_kompressor::ts_kompressor()";
  // -1 marks a code not yet seen, so its first packet gets counter 0.
  continuity_.fill(-1);
  // Marks the last four entries, codes 27 to 30, as always carrying sections.
  for (size_t i = sizeof(available_pids) - 4; i < sizeof(available_pids); ++i)
    section_codes_.set(available_pids[i]);
}

ts_kompressor::~ts_kompressor() { PELK_LOG(1, 0) << "ts_kompressor::~ts_kompressor()"; }

bool ts_kompressor::is_section_code(int code) const {
  // A code listed by the last PAT counts as a section code unless it is 1, 2 or 16 to 20, which
  // stay payload codes even when listed.
  if (section_codes_.test(static_cast<size_t>(code))) return true;
  if (!pmt_codes_.test(static_cast<size_t>(code))) return false;
  switch (code) {
    case 1: case 2: case 16: case 17: case 18: case 19: case 20: return false;
    default: return true;
  }
}

// Advances modulo 16, and only for packets with payload. For example, a counter of 15 followed by
// a payload packet gives 0; an adaptation-only packet repeats the last value.
uint8_t ts_kompressor::next_continuity_counter(int code, bool payload) {
  int16_t& cc = continuity_[static_cast<size_t>(code)];
  if (cc < 0) {
    cc = 0;
  } else if (payload) {
    cc = static_cast<int16_t>((cc + 1) & 0x0F);
  }
  return static_cast<uint8_t>(cc);
}

bool ts_kompressor::refuse() {
  ++refused_;
  return false;
}

bool ts_kompressor::build_packet(const uint8_t* src, size_t n, size_t& pos, uint8_t* out) {
  const size_t start = pos;
  const uint8_t c = src[pos++];
  out[0] = 0x47;
  if (c == 0xFF) {
    // A raw packet needs 187 more bytes. The caller calls this only while pos is below n, so the
    // unsigned subtraction cannot wrap.
    if (n - pos < kPacket - 1) return false;
    std::memcpy(out + 1, src + pos, kPacket - 1);
    pos += kPacket - 1;
    return true;
  }
  // Bit 7 is PUSI, bits 2 to 6 the code, bit 1 adaptation and bit 0 payload. For example, 0x95
  // gives code 5 with PUSI and payload.
  const int code = (c >> 2) & 0x1F;
  const bool pusi = (c & 0x80) != 0;
  const bool adaptation = (c & 0x02) != 0;
  const bool payload = (c & 0x01) != 0;
  // Code 31 becomes PID 0x1FFF; any other code is written as the PID's low byte, with the high PID
  // bits left at 0.
  out[1] = static_cast<uint8_t>((pusi ? 0x40 : 0) | (code == kNullCode ? 0x1F : 0));
  out[2] = static_cast<uint8_t>(code == kNullCode ? 0xFF : code);
  out[3] = static_cast<uint8_t>((adaptation ? 0x20 : 0) | (payload ? 0x10 : 0) |
                                next_continuity_counter(code, payload));

  // Adaptation field: n bytes in the rebuilt packet.
  int af = 0;
  if (adaptation) {
    if (pos >= n) return false;
    const int a = src[pos];
    // A field of length a takes a+1 bytes. With payload, at least one of the 184 bytes must
    // remain, hence 182; without payload, 183 fills the packet.
    if ((payload && a > 182) || (!payload && a > 183)) {
      PELK_LOG(2, 0) << "ts_kompressor::dekompress - adaptation failed; adaptation_size=" << a + 1
                     << " payload=" << (payload ? 1 : 0);
      return false;
    }
    if (a > 0 && n - pos < 2) return false;
    // A zero second byte is the flags byte of a pure stuffing field. It arrives as two bytes and
    // is padded back with a-1 bytes of 0xFF; a=100 uses 2 compact bytes and yields 101.
    if (a == 0 || src[pos + 1] != 0) {
      if (n - pos < static_cast<size_t>(a) + 1) return false;
      std::memcpy(out + 4, src + pos, static_cast<size_t>(a) + 1);
      pos += static_cast<size_t>(a) + 1;
    } else {
      out[4] = static_cast<uint8_t>(a);
      out[5] = 0;
      std::memset(out + 6, 0xFF, static_cast<size_t>(a) - 1);
      pos += 2;
    }
    af = a + 1;
  }
  uint8_t* w = out + 4 + af;
  const int room = kPacket - 4 - af;  // bytes after the header and adaptation field

  if (code == 0 || is_section_code(code)) {
    // A new PAT empties the programme-map set, so codes it no longer lists stop counting as
    // sections.
    if (code == 0 && pusi) pmt_codes_.reset();
    if (n - pos < 3) return false;
    // The section length is the low 12 bits of bytes 1 and 2. The 3 header bytes plus that length
    // are sent, and the pointer field comes back as one zero byte. Nonzero bits 2 and 3 (a length
    // above 1023) are refused below.
    const int section_length = ((src[pos + 1] & 0x0F) << 8) | src[pos + 2];
    // The pointer field and the whole section must fit in the packet.
    if ((src[pos + 1] & 0x0C) != 0 || 1 + section_length + 3 > room) {
      PELK_LOG(2, 0) << "ts_kompressor::dekompress - " << (code == 0 ? "pat" : "pmt")
                     << " failed; section_length=" << section_length << " adaptation_size=" << af;
      return false;
    }
    const size_t bytes = static_cast<size_t>(section_length) + 3;
    if (n - pos < bytes) return false;
    if (code == 0) {
      // Reads the low five bits of the PID low byte of each four-byte programme entry, starting at
      // section byte 11.
      for (int k = 10; k < section_length; k += 4) pmt_codes_.set(src[pos + static_cast<size_t>(k) + 1] & 0x1F);
    }
    w[0] = 0;
    std::memcpy(w + 1, src + pos, bytes);
    // Stuffing fills whatever the pointer byte and the section leave; the room check above keeps
    // this count from going negative.
    std::memset(w + 1 + bytes, 0xFF, static_cast<size_t>(room) - 1 - bytes);
    pos += bytes;
  } else if (code == kNullCode) {
    std::memset(w, 0xFF, static_cast<size_t>(room));
  } else {
    if (n - pos < static_cast<size_t>(room)) return false;
    std::memcpy(w, src + pos, static_cast<size_t>(room));
    pos += static_cast<size_t>(room);
  }
  if (pos - start > 185) {
    PELK_LOG(2, 0) << "ts_kompressor::dekompress - failed; offset=" << pos - start << " adaptation_size=" << af;
    return false;
  }
  return true;
}

buffer_ptr ts_kompressor::dekompress(buffer_ptr& in, int& consumed) {
  consumed = 0;
  if (in == nullptr || in.offset() < 0) {
    refuse();
    return buffer_ptr::empty();
  }
  const uint8_t* src = in.data();
  const size_t n = in.payload_size();
  // Where the packets go and how many fit there.
  buffer_ptr out;
  uint8_t* build = scratch_;
  // Room is the buffer beyond the offset. For example, size 1500 with offset 12 leaves 1488,
  // enough for all seven packets (1316 bytes).
  size_t room = static_cast<size_t>(in.size()) > static_cast<size_t>(in.offset())
                    ? static_cast<size_t>(in.size()) - static_cast<size_t>(in.offset())
                    : 0;
  if (!in_place_) {
    out = new buffer_impl(kOutputSize);
    build = out.data();
    room = kOutputSize;
  }
  size_t pos = 0;
  int packets = 0;
  while (pos < n && packets < kMaxPackets) {
    // Checked before each packet, so no build writes past the room.
    if (static_cast<size_t>(packets + 1) * kPacket > room) {
      PELK_LOG(2, 0) << "ts_kompressor::dekompress - no room; packets=" << packets + 1 << " room=" << room;
      refuse();
      return buffer_ptr::empty();
    }
    if (!build_packet(src, n, pos, build + static_cast<size_t>(packets) * kPacket)) {
      refuse();
      return buffer_ptr::empty();
    }
    ++packets;
  }
  if (pos < n)
    PELK_LOG(2, 0) << "ts_kompressor::dekompress - more than seven packets; consumed=" << pos << " size=" << n;
  consumed = static_cast<int>(pos);
  const unsigned bytes = static_cast<unsigned>(packets) * kPacket;
  if (in_place_) {
    // in.data() is at the offset, so the bytes in front of it stay as they were; this runs only
    // after every packet was built.
    std::memcpy(in.data(), scratch_, bytes);
    out = in;
  }
  out.set_payload_size(bytes);
  return out;
}

buffer_ptr ts_kompressor::dekompress(buffer_ptr& in) {
  int consumed = 0;
  return dekompress(in, consumed);
}
