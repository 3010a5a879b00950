/*
 * Reads and writes the MMTP packet header and its payload headers in big-endian order, reading
 * fields with the be*_at helpers and writing with be_writer. The readers of raw bytes take a
 * pointer plus the count of bytes at hand and return 0, -1 or false rather than read past it. The
 * serialize methods write into the caller's buffer only when room covers the whole header, then
 * hand out and room to commit. A second group works on buffer_ptr packets: remove_FEC_tail hides
 * the FEC tail from the payload size and marks the buffer, and get_FEC_SS_ID and
 * get_packet_size_with_FEC read that mark, so all three need the same long_tail value.
 */
#include "core/network/MMTP_v1.h"

#include "core/network/be_reader.h"
#include "core/network/be_writer.h"

namespace {

// Masks of byte 0 (FEC type bits 4-3, RAP, Q) and of byte 1 (F, retransmitted, second payload
// header, type).
constexpr unsigned char kFECTypeMask = 0x18;
constexpr unsigned char kRAPFlag = 0x02;
constexpr unsigned char kQFlag = 0x01;
constexpr unsigned char kFFlag = 0x80;
constexpr unsigned char kRetransmittedFlag = 0x20;
constexpr unsigned char kPayloadHeader2Flag = 0x10;
constexpr unsigned char kTypeMask = 0x17;

// Byte 0 & 0xD8: version 01 and FEC type 1, the packets that carry a tail.
constexpr unsigned char kSourcePacketMask = MMTP_version_mask | kFECTypeMask;
constexpr unsigned char kSourcePacket = MMTP_version_01 | (FEC_type_source << 3);

enum mmtp_type { type_MPU = 0, type_GFD = 1, type_signalling = 2, type_repair = 3 };

// The FEC tail is 4 bytes, or 8 with long_tail; get_FEC_SS_ID reads its first 4 bytes either way.
uint32_t tail_size(bool long_tail) { return long_tail ? 8 : 4; }

// Offset of the QoS byte: 12, or 16 with the counter flag.
size_t qos_offset(unsigned char byte0) {
  return MMTP_header_size - 2 + ((byte0 & MMTP_counter_flag) ? MMTP_counter_size : 0);
}

}  // namespace

MMTP_v1::MMTP_v1(bool counter_flag, FEC_types fec, bool X, bool R, int type,
                 unsigned short packet_id, unsigned timestamp, unsigned sequence, unsigned counter,
                 unsigned char flow_label, unsigned char flow_extension, unsigned char qos1,
                 unsigned char qos2, unsigned char qos3)
    : counter_flag_(counter_flag),
      fec_(fec),
      X_(X),
      R_(R),
      type_(type),
      packet_id_(packet_id),
      timestamp_(timestamp),
      sequence_(sequence),
      counter_(counter),
      flow_label_(flow_label),
      flow_extension_(flow_extension),
      qos1_(qos1),
      qos2_(qos2),
      qos3_(qos3) {}

bool MMTP_v1::serialize(unsigned char** out, int& room) const {
  // Only the fixed header and the optional counter are written, so the size is taken without an
  // extension even when X_ is set.
  const int size = get_size(counter_flag_, false, 0);
  if (out == nullptr || *out == nullptr || room < size) return false;
  // Q is set unless all three QoS values are 0xFF, and F unless flow_label is 0xFF; the fields
  // themselves are written either way.
  const bool Q = (qos1_ & qos2_ & qos3_) != 0xFF;
  const bool F = flow_label_ != 0xFF;
  be_writer w(*out, static_cast<size_t>(size));
  w.u8(static_cast<uint8_t>(MMTP_version_01 | (counter_flag_ ? MMTP_counter_flag : 0) |
                            ((fec_ & 3) << 3) | (X_ ? MMTP_extension_flag : 0) |
                            (R_ ? kRAPFlag : 0) | (Q ? kQFlag : 0)));
  w.u8(static_cast<uint8_t>((F ? kFFlag : 0) | ((flow_extension_ & 1) << 6) | (type_ & 0x3F)));
  w.u16(packet_id_);
  w.u32(timestamp_);
  w.u32(sequence_);
  if (counter_flag_) w.u32(counter_);
  // The three 3-bit QoS values span two bytes: qos3's top two bits end the first, its low bit
  // starts the second before the 7-bit flow label. With qos1=2, qos2=5, qos3=3 and label 9 the
  // bytes are 0x55 and 0x89.
  w.u8(static_cast<uint8_t>((qos1_ & 7) << 5 | (qos2_ & 7) << 2 | (qos3_ & 7) >> 1));
  w.u8(static_cast<uint8_t>((qos3_ & 1) << 7 | (flow_label_ & 0x7F)));
  w.commit(out, room);
  return true;
}

// Byte count of a header to build: the fixed part, plus the counter and, with X, the extension
// header and its n data bytes.
int MMTP_v1::get_size(bool counter_flag, bool X, unsigned n) {
  int size = MMTP_header_size;
  if (counter_flag) size += MMTP_counter_size;
  if (X) size += MMTP_extension_header_size + static_cast<int>(n);
  return size;
}

bool MMTP_v1::ver1(const unsigned char* p, size_t size) {
  return p != nullptr && size >= 1 && (p[0] & MMTP_version_mask) == MMTP_version_01;
}

// Size of a received header, extension included, whose data length is the 16 bits after the
// extension's 2 type bytes; -1 for a packet that is not version 01 or for any truncation.
int MMTP_v1::get_size(const unsigned char* p, size_t size) {
  if (!ver1(p, size)) return -1;
  size_t n = MMTP_header_size + ((p[0] & MMTP_counter_flag) ? MMTP_counter_size : 0);
  if (size < n) return -1;
  if (p[0] & MMTP_extension_flag) {
    if (size < n + MMTP_extension_header_size) return -1;
    n += MMTP_extension_header_size + be16_at(p + n + 2);
    if (size < n) return -1;
  }
  return static_cast<int>(n);
}

// Size of the payload header after the MMTP header, chosen by the type bits of byte 1; 0 for an
// unreadable header or another type. Only signalling reads its size from the bytes after the
// header.
int MMTP_v1::get_payload_size(const unsigned char* p, size_t size) {
  const int header = get_size(p, size);
  if (header < 0) return 0;
  switch (p[1] & kTypeMask) {
    case type_MPU:
      return MMTP_payload_MPU::get_size();
    case type_GFD:
      return MMTP_payload_GFD::get_size();
    case type_signalling:
      return MMTP_payload_signalling::get_size(p + header, size - static_cast<size_t>(header));
    case type_repair:
      return MMTP_payload_FEC::get_size(false);
    default:
      return 0;
  }
}

// These readers use fixed offsets and return 0 on short input, which a caller cannot tell from a
// real zero.
uint32_t MMTP_v1::get_timestamp(const unsigned char* p, size_t size) {
  return (p != nullptr && size >= 8) ? be32_at(p + 4) : 0;
}

uint32_t MMTP_v1::get_sequence(const unsigned char* p, size_t size) {
  return (p != nullptr && size >= 12) ? be32_at(p + 8) : 0;
}

uint16_t MMTP_v1::get_packet_id(const unsigned char* p, size_t size) {
  return (p != nullptr && size >= 4) ? be16_at(p + 2) : 0;
}

// Matches ignoring the two low bits of the packet id: for id 0x1234, ids 0x1234 to 0x1237 compare
// equal, since 0x1236 ^ 0x1234 = 0x0002 is cleared by the mask.
bool MMTP_v1::compare_packet_id(const unsigned char* p, size_t size, unsigned short id) {
  if (p == nullptr || size < 4) return false;
  return ((get_packet_id(p, size) ^ id) & 0xFFFC) == 0;
}

int MMTP_v1::get_type(const unsigned char* p, size_t size) {
  return (p != nullptr && size >= 2) ? (p[1] & kTypeMask) : -1;
}

// -1 when the packet is not version 01, so callers can tell that from a cleared RAP flag.
int MMTP_v1::get_RAP(const unsigned char* p, size_t size) {
  return ver1(p, size) ? ((p[0] & kRAPFlag) ? 1 : 0) : -1;
}

// 0 for a packet that is not version 01, the same value as FEC type 0.
int MMTP_v1::get_FEC_type(const unsigned char* p, size_t size) {
  return ver1(p, size) ? (p[0] & kFECTypeMask) >> 3 : 0;
}

int MMTP_v1::get_flow_label(const unsigned char* p, size_t size) {
  if (!ver1(p, size) || size < 2 || !(p[1] & kFFlag)) return -1;
  // The label sits in the low 7 bits of the byte after the QoS byte, so without a counter at least
  // 14 bytes are needed.
  const size_t at = qos_offset(p[0]) + 1;
  return size > at ? (p[at] & 0x7F) : -1;
}

int MMTP_v1::get_retransmitted_flag(const unsigned char* p, size_t size) {
  return (ver1(p, size) && size >= 2 && (p[1] & kRetransmittedFlag)) ? 1 : 0;
}

int MMTP_v1::get_payloadheader2_flag(const unsigned char* p, size_t size) {
  return (ver1(p, size) && size >= 2 && (p[1] & kPayloadHeader2Flag)) ? 1 : 0;
}

// offset() is where the payload starts in the buffer, so data() minus offset() is the buffer's
// first byte. A removed tail lies right after the shortened payload; an intact one is the last 4
// or 8 payload bytes. With offset 10, payload 100 and a short tail, at is 106 and bytes 106 to 109
// are read.
uint32_t MMTP_v1::get_FEC_SS_ID(const buffer_ptr& buf, bool long_tail) {
  if (!buf || buf.offset() < 0) return 0;
  const uint64_t end = static_cast<uint64_t>(buf.offset()) + buf.payload_size();
  uint64_t at = 0;
  if (buf.FEC_tail_was_removed()) {
    at = end;
  } else {
    // A payload shorter than the tail gives 0, as does a tail that would end past the buffer's
    // size.
    if (end < static_cast<uint64_t>(buf.offset()) + tail_size(long_tail)) return 0;
    at = end - tail_size(long_tail);
  }
  // Both positions are offsets from the buffer's first byte.
  if (at + 4 > buf.size()) return 0;
  return be32_at(buf.data() - buf.offset() + at);
}

// Only a source packet (version 01, FEC type 1) at least as long as header plus tail qualifies;
// the bytes stay in the buffer, only the payload size shrinks, and the mark makes a second call
// return false.
bool MMTP_v1::remove_FEC_tail(buffer_ptr& buf, bool long_tail) {
  if (!buf || buf.FEC_tail_was_removed()) return false;
  const uint32_t size = buf.payload_size();
  if (size < MMTP_header_size + tail_size(long_tail)) return false;
  if ((buf.data()[0] & kSourcePacketMask) != kSourcePacket) return false;
  buf.set_payload_size(size - tail_size(long_tail));
  buf.mark_remove_of_FEC_tail();
  return true;
}

// Adds the tail back only when remove_FEC_tail took it, so long_tail must match that call.
uint32_t MMTP_v1::get_packet_size_with_FEC(const buffer_ptr& buf, bool long_tail) {
  if (!buf) return 0;
  return buf.payload_size() + (buf.FEC_tail_was_removed() ? tail_size(long_tail) : 0);
}

// Writes the two type bytes 'P' and 'k', the 16-bit length n, then n data bytes, the layout
// get_size reads back; room must hold n + 4.
bool MMT_extension_header::write_header(unsigned char* out, int room, int n,
                                        const unsigned char* data) {
  if (out == nullptr || n < 0 || n > 0xFFFF || room < n + 4 || (n > 0 && data == nullptr))
    return false;
  be_writer w(out, static_cast<size_t>(room));
  w.u8('P');
  w.u8('k');
  w.u16(static_cast<uint16_t>(n));
  w.bytes(data, static_cast<size_t>(n));
  return true;
}

// FT is cut to 4 bits and f_i to 2 so each fits its field of byte 2 on serialize.
MMTP_payload_MPU::MMTP_payload_MPU(uint16_t length, int FT, bool T, int f_i, bool A,
                                   uint8_t frag_counter, uint32_t MPU_sequence_number)
    : valid_(true),
      length_(length),
      FT_(FT & 0x0F),
      T_(T),
      f_i_(f_i & 3),
      A_(A),
      frag_counter_(frag_counter),
      MPU_sequence_number_(MPU_sequence_number) {}

// valid_ is set only after every field is read, so short input leaves the fields as default-built.
// Byte 2 holds FT in its high nibble, then T, the 2-bit f_i and A.
MMTP_payload_MPU::MMTP_payload_MPU(const unsigned char* p, size_t size) {
  if (p == nullptr || size < static_cast<size_t>(get_size())) return;
  length_ = be16_at(p);
  FT_ = p[2] >> 4;
  T_ = (p[2] & 0x08) != 0;
  f_i_ = (p[2] >> 1) & 3;
  A_ = (p[2] & 0x01) != 0;
  frag_counter_ = p[3];
  MPU_sequence_number_ = be32_at(p + 4);
  valid_ = true;
}

bool MMTP_payload_MPU::serialize(unsigned char** out, int& room) const {
  if (out == nullptr || *out == nullptr || room < get_size()) return false;
  be_writer w(*out, static_cast<size_t>(get_size()));
  w.u16(length_);
  w.u8(static_cast<uint8_t>(FT_ << 4 | (T_ ? 0x08 : 0) | f_i_ << 1 | (A_ ? 1 : 0)));
  w.u8(frag_counter_);
  w.u32(MPU_sequence_number_);
  w.commit(out, room);
  return true;
}

// Three 32-bit fields at offsets 0, 4 and 8; valid_ only when all were at hand.
DU_Header_timed::DU_Header_timed(const unsigned char* p, size_t size) {
  if (p == nullptr || size < static_cast<size_t>(get_size())) return;
  movie_fragment_sequence_number_ = be32_at(p);
  sample_number_ = be32_at(p + 4);
  offset_ = be32_at(p + 8);
  valid_ = true;
}

// B is bit 0x20 of the first GFD payload byte; false for empty input.
bool MMTP_payload_GFD::get_B(const unsigned char* p, size_t size) {
  return p != nullptr && size >= 1 && (p[0] & 0x20) != 0;
}

MMTP_payload_signalling::MMTP_payload_signalling(char fragmentation_indicator,
                                                 unsigned char counter)
    : fragmentation_indicator_(fragmentation_indicator), counter_(counter) {}

bool MMTP_payload_signalling::serialize(unsigned char** out, int& room) const {
  if (out == nullptr || *out == nullptr || room < 2) return false;
  be_writer w(*out, 2);
  // Only the fragmentation indicator goes in byte 0, its other bits zero, so this always writes
  // the 2-byte form that get_size reads as 2.
  w.u8(static_cast<uint8_t>((fragmentation_indicator_ & 3) << 6));
  w.u8(counter_);
  w.commit(out, room);
  return true;
}

int MMTP_payload_signalling::get_size(const unsigned char* p, size_t size) {
  if (p == nullptr || size < 1) return 0;
  // The low bit wins over bit 1: a first byte of 0x03 gives 6, 0x02 gives 4 and 0x00 gives 2, the
  // sizes the flag-based overload returns.
  if (p[0] & 0x01) return 6;
  if (p[0] & 0x02) return 4;
  return 2;
}

int MMTP_payload_signalling::get_size(bool aggregation, bool length_extension) {
  // length_extension adds 2 only with aggregation, so the sizes are 2, 4 or 6.
  return 2 + (aggregation ? 2 : 0) + (aggregation && length_extension ? 2 : 0);
}

int MMTP_payload_signalling::get_fragmentation_indicator(const unsigned char* p, size_t size) {
  // The top two bits, 0 to 3; -1 for empty input.
  return (p != nullptr && size >= 1) ? p[0] >> 6 : -1;
}

int MMTP_payload_signalling::get_fragment_counter(const unsigned char* p, size_t size) {
  return (p != nullptr && size >= 2) ? p[1] : -1;
}

// long_form changes only the size check; the fields are always read at the same offsets: a 32-bit
// SS_Start, then three 24-bit fields at 4, 7 and 10.
MMTP_payload_FEC::MMTP_payload_FEC(const unsigned char* p, size_t size, bool long_form) {
  if (p == nullptr || size < static_cast<size_t>(get_size(long_form))) return;
  SS_Start_ = be32_at(p);
  RSB_length_ = be24_at(p + 4);
  RS_ID_ = be24_at(p + 7);
  SSB_length_ = be24_at(p + 10);
  valid_ = true;
}
