/*
 * Builds forward-error-correction packets over a block of already formed packets, in two wire
 * forms. make_native_fec_packets encodes each data packet as two pieces, its length and its
 * zero-padded body, with a code chosen by letter. It wraps each parity symbol in a native FEC
 * header, and set_native_fec_block writes the block number into data packets in the matching bit
 * positions. make_mmt_repair_packets copies a caller's MMTP header into each repair packet and
 * follows it with a repair FEC payload ID and parity over the whole source packets. Each call
 * creates its own code object, so calls share no state.
 */
#include "tools/broadcaster/native_fec_encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/common/buffer_impl.h"
#include "core/recovery/fec_code_rs_dravo.h"
#include "core/recovery/fec_code_rs_quad_16.h"

void set_native_fec_block(const buffer_ptr& packet, unsigned block) {
  unsigned char* p = packet.data();
  p[0] = static_cast<unsigned char>(block & 0xFF);
  // The low 7 bits of bytes 1 and 7 are kept. Block 677 (0x2A5) puts 0xA5 in byte 0, 0 in bit 7 of
  // byte 1 and 1 in bit 7 of byte 7.
  p[1] = static_cast<unsigned char>((p[1] & 0x7F) | ((block >> 8) & 1) << 7);
  p[7] = static_cast<unsigned char>((p[7] & 0x7F) | ((block >> 9) & 1) << 7);
}

std::vector<buffer_ptr> make_native_fec_packets(unsigned char letter, unsigned block,
                                                const std::vector<buffer_ptr>& data, int count, uint32_t word_8) {
  std::vector<buffer_ptr> out;
  const int k = static_cast<int>(data.size());
  if (k == 0 || count <= 0) return out;
  std::unique_ptr<fec_code> code;
  // Any letter other than 'T' selects the dravo code.
  if (letter == 'T') {
    code = std::make_unique<fec_code_rs_quad_16>();
  } else {
    code = std::make_unique<fec_code_rs_dravo>();
  }
  unsigned longest = 0;
  for (const buffer_ptr& d : data) longest = std::max(longest, d.payload_size());
  // The symbol length is the code's rounding of the longest payload, and every body is zero-padded
  // to it.
  const unsigned symbol = code->round_2_field_size(longest);
  std::vector<std::vector<unsigned char>> lengths(data.size(), std::vector<unsigned char>(2));
  std::vector<std::vector<unsigned char>> bodies(data.size(), std::vector<unsigned char>(symbol, 0));
  std::vector<const unsigned char*> length_pieces;
  std::vector<const unsigned char*> body_pieces;
  for (size_t i = 0; i < data.size(); ++i) {
    const unsigned size = data[i].payload_size();
    // The true length travels as a little-endian piece, so a receiver can strip the padding after
    // recovery.
    lengths[i][0] = static_cast<unsigned char>(size);
    lengths[i][1] = static_cast<unsigned char>(size >> 8);
    std::memcpy(bodies[i].data(), data[i].data(), size);
    length_pieces.push_back(lengths[i].data());
    body_pieces.push_back(bodies[i].data());
  }
  // Each source symbol is the pair of pieces, 2 and symbol bytes long. The pointers reach into
  // lengths and bodies, which must live until encoding ends.
  const unsigned char* const* pieces[2] = {length_pieces.data(), body_pieces.data()};
  const int sizes[2] = {2, static_cast<int>(symbol)};
  if (!code->fec_init(k, k + count)) return out;
  // The first sequence number is read little-endian from bytes 2-3 of the first data packet. The
  // last one wraps in 16 bits: first 65534 with k 4 gives last 1.
  const uint16_t first = static_cast<uint16_t>(data.front().data()[2] | data.front().data()[3] << 8);
  const uint16_t last = static_cast<uint16_t>(first + k - 1);
  for (int j = 0; j < count; ++j) {
    buffer_ptr packet(new buffer_impl(14 + symbol));
    unsigned char* p = packet.data();
    std::memset(p, 0, 14 + symbol);
    p[0] = static_cast<unsigned char>(block & 0xFF);
    p[1] = static_cast<unsigned char>((letter == 'T' ? 84 : 85) | ((block >> 8) & 1) << 7);
    p[2] = static_cast<unsigned char>(first);
    p[3] = static_cast<unsigned char>(first >> 8);
    p[4] = static_cast<unsigned char>(last);
    p[5] = static_cast<unsigned char>(last >> 8);
    // Bit 0 holds block bit 9, bits 1-8 hold j and bits 9-15 hold count. Block 677, j 3 and count
    // 4 give 0x0807, so byte 6 is 0x07 and byte 7 is 0x08.
    const unsigned w =
        ((block >> 9) & 1) | static_cast<unsigned>(j & 0xFF) << 1 | static_cast<unsigned>(count & 0x7F) << 9;
    p[6] = static_cast<unsigned char>(w);
    p[7] = static_cast<unsigned char>(w >> 8);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<unsigned char>(word_8 >> (8 * i));
    // The parity starts at byte 12: 2 bytes for the length piece, then symbol bytes for the body,
    // filling the 14 + symbol buffer.
    code->fec_encode(pieces, p + 12, k + j, sizes, 2);
    packet.set_payload_size(14 + symbol);
    out.push_back(packet);
  }
  code->fec_free();
  return out;
}

std::vector<buffer_ptr> make_mmt_repair_packets(const std::vector<buffer_ptr>& source, uint32_t ss_start, int count,
                                                const unsigned char* header, size_t header_size) {
  std::vector<buffer_ptr> out;
  const int k = static_cast<int>(source.size());
  if (k == 0 || count <= 0 || header == nullptr || header_size < 12) return out;
  fec_code_rs_dravo code;
  unsigned symbol = 0;
  // Unlike the native form, the symbol is the longest payload without rounding, and there is no
  // length piece.
  for (const buffer_ptr& d : source) symbol = std::max(symbol, d.payload_size());
  std::vector<std::vector<unsigned char>> bodies(source.size(), std::vector<unsigned char>(symbol, 0));
  std::vector<const unsigned char*> body_pieces;
  for (size_t i = 0; i < source.size(); ++i) {
    std::memcpy(bodies[i].data(), source[i].data(), source[i].payload_size());
    body_pieces.push_back(bodies[i].data());
  }
  const unsigned char* const* pieces[1] = {body_pieces.data()};
  const int sizes[1] = {static_cast<int>(symbol)};
  if (!code.fec_init(k, k + count)) return out;
  // The header's own sequence number is big-endian in bytes 8-11. Repair packet j carries it plus
  // j, wrapping at 2^32.
  const uint32_t sequence = static_cast<uint32_t>(header[8]) << 24 | static_cast<uint32_t>(header[9]) << 16 |
                            static_cast<uint32_t>(header[10]) << 8 | header[11];
  // A 16-byte header with a longest source of 1200 bytes gives 1229-byte repair packets.
  const unsigned size = static_cast<unsigned>(header_size) + 13 + symbol;
  for (int j = 0; j < count; ++j) {
    buffer_ptr packet(new buffer_impl(size));
    unsigned char* p = packet.data();
    std::memset(p, 0, size);
    std::memcpy(p, header, header_size);
    const uint32_t words[5] = {sequence + static_cast<uint32_t>(j), ss_start, static_cast<uint32_t>(count),
                               static_cast<uint32_t>(j), static_cast<uint32_t>(k)};
    for (int b = 0; b < 4; ++b) p[8 + b] = static_cast<unsigned char>(words[0] >> (24 - 8 * b));
    unsigned char* id = p + header_size;
    for (int b = 0; b < 4; ++b) id[b] = static_cast<unsigned char>(words[1] >> (24 - 8 * b));
    // After the 4-byte SS_Start, count, j and k follow as 24-bit big-endian fields, making the
    // 13-byte ID.
    for (int f = 0; f < 3; ++f) {
      for (int b = 0; b < 3; ++b) id[4 + 3 * f + b] = static_cast<unsigned char>(words[2 + f] >> (16 - 8 * b));
    }
    code.fec_encode(pieces, id + 13, k + j, sizes, 1);
    packet.set_payload_size(size);
    out.push_back(packet);
  }
  code.fec_free();
  return out;
}
