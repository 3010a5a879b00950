#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/buffer_ptr.h"
#include "core/network/mmtp_fec_types.h"

// The MMTP packet header, version 01 (ISO/IEC 23008-1 layout, all fields
// big-endian), with this system's own uses of byte 1: bit 5 marks a packet
// sent again on a retransmission request, bit 3 a packet rebuilt by FEC.
//
//   byte 0   V=01 | C (counter) | FEC type (2) | X (extension) | R (RAP) | Q
//   byte 1   F (flow label) | E | retransmitted | payload header 2 | recovered | type
//   2..3     packet_id          4..7  timestamp (1/65536 s)
//   8..11    packet sequence number (wraps at 32 bits)
//   12..15   packet counter, only with C
//   then     QoS byte, flow byte; with X: u16 type, u16 length n, n bytes
//
// The static readers take the packet's bytes and their count and never read
// beyond them. The constructor and serialize() write the header of the
// packets this system sends (retransmission requests, reception feedback).
// Stateless; any thread.
class MMTP_v1 {
 public:
  MMTP_v1(bool counter_flag, FEC_types fec, bool X, bool R, int type, unsigned short packet_id,
          unsigned timestamp, unsigned sequence, unsigned counter, unsigned char flow_label,
          unsigned char flow_extension, unsigned char qos1, unsigned char qos2, unsigned char qos3);

  // Writes the 14-byte header (18 with the counter flag) without extension;
  // a caller that set X writes the extension next (MMT_extension_header).
  // False, nothing written, when room is too small.
  bool serialize(unsigned char** out, int& room) const;
  // Header length to write: 14, + 4 with the counter, + n + 4 with X.
  static int get_size(bool counter_flag, bool X, unsigned n);

  // True when bits 7..6 of byte 0 are 01.
  static bool ver1(const unsigned char* p, size_t size);
  // Header length including the extension; -1 when the version is not 01
  // or the header does not lie whole within size.
  static int get_size(const unsigned char* p, size_t size);
  // Size of the payload header after the packet header: MPU 8, GFD 12,
  // signalling 2, 4 or 6 from its first byte, repair 13; 0 for any other
  // type, a version other than 01, a packet header not at hand, or a
  // signalling header whose first byte is not at hand. The fixed sizes are
  // not checked against size: the caller checks header + payload header.
  static int get_payload_size(const unsigned char* p, size_t size);
  // The fields of the header; 0 when the field is not at hand.
  static uint32_t get_timestamp(const unsigned char* p, size_t size);
  static uint32_t get_sequence(const unsigned char* p, size_t size);
  static uint16_t get_packet_id(const unsigned char* p, size_t size);
  // True when packet_id and id agree in all bits but the two lowest.
  static bool compare_packet_id(const unsigned char* p, size_t size, unsigned short id);
  // Byte 1 & 0x17 (bit 4, the payload header 2 flag, stays in); -1 when
  // byte 1 is not at hand.
  static int get_type(const unsigned char* p, size_t size);
  // R; -1 when the version is not 01.
  static int get_RAP(const unsigned char* p, size_t size);
  // FEC_types value; 0 when the version is not 01.
  static int get_FEC_type(const unsigned char* p, size_t size);
  // The 7-bit flow label when the version is 01 and F is set; else -1.
  static int get_flow_label(const unsigned char* p, size_t size);
  // Bit 5 (bit 4) of byte 1 when the version is 01; else 0.
  static int get_retransmitted_flag(const unsigned char* p, size_t size);
  static int get_payloadheader2_flag(const unsigned char* p, size_t size);
  static constexpr uint32_t mask() { return 0xFFFFFFFF; }

  // The FEC tail of a source packet: 4 bytes (8 with long_tail) after the
  // payload, the first 4 the source symbol id. The buffer handle points at
  // the MMTP header.
  //
  // The source symbol id: the 4 bytes at payload end - 4 (- 8 with
  // long_tail), or, once the tail was cut, the 4 bytes just past the
  // payload end. 0 when those bytes do not lie within the buffer.
  static uint32_t get_FEC_SS_ID(const buffer_ptr& buf, bool long_tail);
  // On a source packet (byte 0 & 0xD8 == 0x48) whose tail was not cut yet
  // and whose payload holds a 14-byte header and the tail: shortens the
  // payload by the tail, marks the buffer and returns true. Else changes
  // nothing and returns false.
  static bool remove_FEC_tail(buffer_ptr& buf, bool long_tail);
  // The payload size, plus the tail when it was cut.
  static uint32_t get_packet_size_with_FEC(const buffer_ptr& buf, bool long_tail);

 private:
  bool counter_flag_;
  FEC_types fec_;
  bool X_;
  bool R_;
  int type_;
  unsigned short packet_id_;
  unsigned timestamp_;
  unsigned sequence_;
  unsigned counter_;
  unsigned char flow_label_;
  unsigned char flow_extension_;
  unsigned char qos1_;
  unsigned char qos2_;
  unsigned char qos3_;
};

// The header extension this system writes: type "Pk" (0x50 0x6B), u16
// length n, n data bytes.
class MMT_extension_header {
 public:
  // False, nothing written, when n is negative or above 0xFFFF, room is
  // below n + 4, or data is null with n > 0. Does not advance out.
  static bool write_header(unsigned char* out, int room, int n, const unsigned char* data);
  static int get_size(int n) { return n + 4; }
};

// MPU payload header, 8 bytes: u16 length; FT (4 bits), T, f_i (2 bits), A;
// frag_counter; u32 MPU_sequence_number.
class MMTP_payload_MPU {
 public:
  MMTP_payload_MPU() = default;
  MMTP_payload_MPU(uint16_t length, int FT, bool T, int f_i, bool A, uint8_t frag_counter,
                   uint32_t MPU_sequence_number);
  // Reads the header when all 8 bytes are at hand; else every field stays 0
  // and valid() is false.
  MMTP_payload_MPU(const unsigned char* p, size_t size);

  // False, nothing written, when fewer than 8 bytes remain.
  bool serialize(unsigned char** out, int& room) const;
  static int get_size() { return 8; }

  bool valid() const { return valid_; }
  uint16_t get_length() const { return length_; }
  int get_FT() const { return FT_; }
  bool get_T() const { return T_; }
  int get_f_i() const { return f_i_; }
  bool get_A() const { return A_; }
  uint8_t get_frag_counter() const { return frag_counter_; }
  uint32_t get_MPU_sequence_number() const { return MPU_sequence_number_; }

 private:
  bool valid_ = false;
  uint16_t length_ = 0;
  int FT_ = 0;
  bool T_ = false;
  int f_i_ = 0;
  bool A_ = false;
  uint8_t frag_counter_ = 0;
  uint32_t MPU_sequence_number_ = 0;
};

// Timed data-unit header of an MFU, 14 bytes after the MPU payload header:
// u32 movie_fragment_sequence_number, u32 sample_number, u32 offset, then 2
// bytes this system does not read.
class DU_Header_timed {
 public:
  // Reads the header when all 14 bytes are at hand; else the fields stay 0.
  DU_Header_timed(const unsigned char* p, size_t size);
  static int get_size() { return 14; }

  bool valid() const { return valid_; }
  uint32_t get_movie_fragment_sequence_number() const { return movie_fragment_sequence_number_; }
  uint32_t get_sample_number() const { return sample_number_; }
  uint32_t get_offset() const { return offset_; }

 private:
  bool valid_ = false;
  uint32_t movie_fragment_sequence_number_ = 0;
  uint32_t sample_number_ = 0;
  uint32_t offset_ = 0;
};

// Generic file delivery payload header, 12 bytes; this system reads only
// the end-of-file flag B.
class MMTP_payload_GFD {
 public:
  static int get_size() { return 12; }
  // Bit 5 of the first byte; false when that byte is not at hand.
  static bool get_B(const unsigned char* p, size_t size);
};

// Signalling payload header: f_i in bits 7..6 of byte 0, frag_counter in
// byte 1. This system writes it with both length flags clear (2 bytes).
class MMTP_payload_signalling {
 public:
  MMTP_payload_signalling(char fragmentation_indicator, unsigned char counter);

  // False, nothing written, when fewer than 2 bytes remain.
  bool serialize(unsigned char** out, int& room) const;
  // A received header's size from its first byte: 6 with bit 0 set, else 4
  // with bit 1 set, else 2; 0 when the byte is not at hand.
  static int get_size(const unsigned char* p, size_t size);
  // The size to write: 2, + 2 with aggregation, + 2 more with both flags.
  static int get_size(bool aggregation, bool length_extension);
  // The received fields; -1 when not at hand.
  static int get_fragmentation_indicator(const unsigned char* p, size_t size);
  static int get_fragment_counter(const unsigned char* p, size_t size);

 private:
  char fragmentation_indicator_;
  unsigned char counter_;
};

// Repair FEC payload ID: u32 SS_Start, u24 RSB_length, u24 RS_ID, u24
// SSB_length; 13 bytes, 17 in the long form (the last 4 not read here).
class MMTP_payload_FEC {
 public:
  // Reads the identifier when all its bytes (13, or 17 with long_form) are
  // at hand; else the fields stay 0.
  MMTP_payload_FEC(const unsigned char* p, size_t size, bool long_form = false);
  static int get_size(bool long_form) {
    return long_form ? MMTP_payload_FEC_long_size : MMTP_payload_FEC_size;
  }

  bool valid() const { return valid_; }
  uint32_t get_SS_Start() const { return SS_Start_; }
  uint32_t get_RSB_length() const { return RSB_length_; }
  uint32_t get_RS_ID() const { return RS_ID_; }
  uint32_t get_SSB_length() const { return SSB_length_; }

 private:
  bool valid_ = false;
  uint32_t SS_Start_ = 0;
  uint32_t RSB_length_ = 0;
  uint32_t RS_ID_ = 0;
  uint32_t SSB_length_ = 0;
};
