/*
 * Builds the compact transport-stream encodings that the decoder tests compare against.
 * kompressor_encoder writes each 188-byte packet in one of two ways: as a control byte plus the
 * parts a decoder cannot rebuild, or as 0xFF followed by the packet's last 187 bytes. It keeps
 * continuity counters and PAT-listed codes between calls, so packets must arrive in stream order.
 * The run-length functions frame packets one at a time after their sync byte, or all together
 * behind a marker.
 */
#include "tests/core/client/compact_encoders.h"

#include <fstream>
#include <iterator>

namespace pelk_test {

namespace {

constexpr size_t kPacket = 188;

bool all_ff(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

// A null packet has the sync byte, PID 0x1FFF with no flags, payload only with counter 0, and 184
// bytes of 0xFF.
bool is_null_packet(const uint8_t* p) {
  return p[0] == 0x47 && p[1] == 0x1F && p[2] == 0xFF && p[3] == 0x10 && all_ff(p + 4, kPacket - 4);
}

}  // namespace

// -1 marks a code with no packet yet, so that code's first packet must carry counter 0.
kompressor_encoder::kompressor_encoder() { cc_.fill(-1); }

bool kompressor_encoder::is_section_code(int code) const {
  if (code >= 27 && code <= 30) return true;
  if (!pmt_codes_.test(static_cast<size_t>(code))) return false;
  return !(code == 1 || code == 2 || (code >= 16 && code <= 20));
}

bool kompressor_encoder::try_compact(const uint8_t* p, bytes& out) {
  if (p[0] != 0x47) return false;
  if ((p[1] & 0xA0) != 0 || (p[3] & 0xC0) != 0) return false;  // error, priority, scrambling
  const bool pusi = (p[1] & 0x40) != 0;
  const int pid = ((p[1] & 0x1F) << 8) | p[2];
  int code;
  if (pid <= 30) {
    code = pid;
  } else if (pid == 0x1FFF) {
    code = 31;
  } else {
    return false;
  }
  const bool adaptation = (p[3] & 0x20) != 0;
  const bool payload = (p[3] & 0x10) != 0;
  if (!adaptation && !payload) return false;
  // A payload advances the counter mod 16, so 15 is followed by 0. An adaptation-only packet
  // repeats the counter.
  const int expected = cc_[static_cast<size_t>(code)] < 0 ? 0
                       : payload ? (cc_[static_cast<size_t>(code)] + 1) & 0x0F
                                 : cc_[static_cast<size_t>(code)];
  if ((p[3] & 0x0F) != expected) return false;
  // Bit 7 is payload start, bits 2 to 6 the code, bit 1 adaptation and bit 0 payload. A start on
  // code 31 with both fields gives 0xFF, the whole-packet marker, so it is refused.
  const uint8_t c = static_cast<uint8_t>((pusi ? 0x80 : 0) | code << 2 | (adaptation ? 2 : 0) | (payload ? 1 : 0));
  if (c == 0xFF) return false;

  bytes enc{c};
  size_t n = 0;
  if (adaptation) {
    const int a = p[4];
    // The field must fit in the 183 bytes after the header, leaving at least one payload byte when
    // there is a payload.
    if ((payload && a > 182) || (!payload && a > 183)) return false;
    if (a > 0 && p[5] == 0) {
      if (!all_ff(p + 6, static_cast<size_t>(a) - 1)) return false;
      enc.push_back(static_cast<uint8_t>(a));
      enc.push_back(0);
    } else {
      enc.insert(enc.end(), p + 4, p + 5 + a);
    }
    n = static_cast<size_t>(a) + 1;
  }
  const uint8_t* body = p + 4 + n;
  const size_t room = kPacket - 4 - n;
  const bool section = code == 0 || is_section_code(code);
  std::bitset<32> listed;
  if (section) {
    if (room < 4 || body[0] != 0) return false;
    const size_t length = static_cast<size_t>((body[2] & 0x0F) << 8 | body[3]);
    // The pointer field must be 0, and the section (3 header bytes plus length) may be followed
    // only by 0xFF.
    if ((body[2] & 0x0C) != 0 || 1 + length + 3 > room) return false;
    if (!all_ff(body + 1 + length + 3, room - 1 - length - 3)) return false;
    enc.insert(enc.end(), body + 1, body + 1 + length + 3);
    for (size_t k = 10; k < length; k += 4) listed.set(body[1 + k + 1] & 0x1F);
  } else if (code == 31) {
    if (!all_ff(body, room)) return false;
  } else {
    enc.insert(enc.end(), body, body + room);
  }
  if (enc.size() > 185) return false;
  // State changes only after every check has passed, so a packet sent whole leaves the counters
  // and codes as the decoder keeps them.
  cc_[static_cast<size_t>(code)] = expected;
  if (code == 0) {
    if (pusi) pmt_codes_.reset();
    pmt_codes_ |= listed;
  }
  out.insert(out.end(), enc.begin(), enc.end());
  return true;
}

bytes kompressor_encoder::encode(const uint8_t* packets, size_t count) {
  bytes out;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = packets + i * kPacket;
    if (try_compact(p, out)) {
      ++compact_packets;
    } else {
      out.push_back(0xFF);
      out.insert(out.end(), p + 1, p + kPacket);
      ++whole_packets;
    }
  }
  return out;
}

bytes rle_encode(const uint8_t* data, size_t n) {
  bytes out;
  size_t i = 0;
  while (i < n) {
    const uint8_t v = data[i];
    size_t run = 1;
    while (i + run < n && data[i + run] == v && run < 250) ++run;
    if (v == 0xFF) {
      if (run == 1) {
        out.push_back(0xFF);
      } else if (run == 2) {
        out.insert(out.end(), {0xFF, 0xFF, 0x00});
      } else if (run == 3) {
        out.insert(out.end(), {0xFF, 0xFF, 0x01});
      } else {
        // For example, five 0xFF become FF FF 05 FF, while two and three use the shorter 00 and 01
        // forms.
        out.insert(out.end(), {0xFF, 0xFF, static_cast<uint8_t>(run), 0xFF});
      }
    } else if (run >= 4) {
      out.insert(out.end(), {0xFF, 0xFF, static_cast<uint8_t>(run), v});
    } else {
      out.insert(out.end(), data + i, data + i + run);
    }
    i += run;
  }
  return out;
}

bytes compressor_encode_packets(const uint8_t* packets, size_t count) {
  bytes out;
  bool lone_ff_before = false;  // the previous stream ends in a literal 0xFF
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = packets + i * kPacket;
    // The null shorthand would turn a previous stream's last literal 0xFF
    // into an escape: send such a null packet as a stream instead.
    if (is_null_packet(p) && !lone_ff_before) {
      out.insert(out.end(), {0xFF, 0xFF});
      lone_ff_before = false;
      continue;
    }
    bytes s = rle_encode(p + 1, kPacket - 1);
    // A stream starting FF FF would be read as a null packet, and EF FF at the start as the
    // whole-form marker, so such packets cannot be framed.
    if (s.size() >= 2 && s[0] == 0xFF && s[1] == 0xFF) return {};
    if (i == 0 && s.size() >= 2 && s[0] == 0xEF && s[1] == 0xFF) return {};
    if (lone_ff_before && s[0] == 0xFF) return {};
    const uint8_t last = p[kPacket - 1];
    lone_ff_before = last == 0xFF && p[kPacket - 2] != 0xFF;
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

bytes compressor_encode_whole(const uint8_t* packets, size_t count) {
  bytes out{0xEF, 0xFF};
  // Sync bytes are kept here, so runs may cross packet borders.
  bytes s = rle_encode(packets, count * kPacket);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing file gives an empty result.
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace pelk_test
