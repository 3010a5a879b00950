#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Readers and writers of the ISO/IEC 13818-1 byte layouts: TS packet header,
// PCR, PSI (PAT, PMT), PES header; Annex B start-code tests; the MPEG-2
// CRC-32; the SCTE 35 splice_insert reader. Stateless, no locks, no logs.
// Packet accessors take a whole 188-byte packet and never read past it; the
// section and PES readers take the count of bytes at hand and never read past
// it either. Lengths read from the bytes are trusted only within that count.

constexpr int TS_PACKET_SIZE = 188;
constexpr int TS_NULL_PID = 0x1FFF;

// Accessor over the header of one 188-byte TS packet.
class ts_header {
 public:
  explicit ts_header(uint8_t* packet) : p_(packet) {}

  uint8_t sync_byte() const { return p_[0]; }
  int transport_error_indicator() const { return p_[1] >> 7; }
  int payload_unit_start_indicator() const { return (p_[1] >> 6) & 1; }
  int PID() const { return ((p_[1] & 0x1F) << 8) | p_[2]; }
  int adaptation_field_control() const { return (p_[3] >> 4) & 3; }
  int continuity_counter() const { return p_[3] & 0x0F; }
  // Offset of the payload: 4, 5 + adaptation_field_length; -1 when the
  // packet has no payload (adaptation field only, or one that fills it).
  int payload_offset() const;
  void set_continuity_counter(unsigned cc) { p_[3] = static_cast<uint8_t>((p_[3] & 0xF0) | (cc & 0x0F)); }
  // Turns the packet into a null packet in place, keeping the top three bits
  // of byte 1 and the continuity counter.
  void make_null();
  uint8_t* data() const { return p_; }

 private:
  uint8_t* p_;
};

// PCR of the adaptation field: -1 (outputs untouched) when absent, else 0.
int ts_parse_pcr(long long* base, int* extension, unsigned char const* packet);
// Writes base and extension over bytes 6 to 11; only for a packet whose PCR
// ts_parse_pcr has just read.
void ts_save_pcr(long long base, int extension, unsigned char* packet);

// The section that starts in a packet with payload_unit_start_indicator.
class PSI {
 public:
  explicit PSI(const uint8_t* packet) : p_(packet) {}
  // First byte of the section (payload offset + 1 + pointer_field); null when
  // the packet has no payload or the section would start past its end.
  const uint8_t* pointer_field() const;
  // Bytes from the section start to the end of the packet (0 when none).
  int bytes_in_packet() const;

 private:
  const uint8_t* p_;
};

// Program association section read in place; `size` bytes are at hand.
class PAT {
 public:
  PAT(const uint8_t* section, size_t size);
  // Entry `index`: false when index >= count.
  bool program_at(unsigned char index, unsigned short& program_number, unsigned short& pid) const;
  int count() const { return count_; }

 private:
  const uint8_t* s_;
  int count_ = 0;
};

class ts_descriptor {
 public:
  ts_descriptor(const uint8_t* d) : d_(d) {}  // NOLINT(google-explicit-constructor)
  uint8_t descriptor_tag() const { return d_[0]; }
  uint8_t descriptor_length() const { return d_[1]; }

 private:
  const uint8_t* d_;
};

// One elementary-stream entry of a PMT: stream_type, PID, ES_info and its
// descriptors, bounded by the entry area of its section.
class ts_stream {
 public:
  ts_stream(const uint8_t* entry, size_t size) : e_(entry), size_(size) {}

  // stream_type, with private data (6) that registers "HEVC" given as 36.
  int stream_type() const;
  int raw_stream_type() const { return e_[0]; }
  int get_PID() const { return ((e_[1] & 0x1F) << 8) | e_[2]; }
  // ES_info_length as carried.
  int ES_info_length() const { return ((e_[3] & 0x0F) << 8) | e_[4]; }
  // The descriptor bytes at hand: ES_info_length cut to the entry area.
  const uint8_t* descriptors() const { return e_ + 5; }
  int descriptors_size() const;
  // Language code of a first ISO 639 language descriptor, else "".
  std::string get_lang() const;
  // Walks the descriptors: tag, length and payload of the one at `pos`, and
  // moves `pos` on. False at the end or at a descriptor cut short.
  bool next_descriptor(int& pos, uint8_t& tag, const uint8_t*& payload, int& length) const;

 private:
  const uint8_t* e_;
  size_t size_;
};

// Program map section read in place; `size` bytes are at hand.
class PMT {
 public:
  PMT(const uint8_t* section, size_t size);
  int table_id() const { return s_[0]; }
  int current_next_indicator() const { return s_[5] & 1; }
  int section_length() const { return ((s_[1] & 0x0F) << 8) | s_[2]; }
  int PCR_PID() const { return ((s_[8] & 0x1F) << 8) | s_[9]; }
  int count_streams() const { return static_cast<int>(streams_.size()); }
  // Null when index is out of range.
  const ts_stream* get_stream(int index) const;

 private:
  const uint8_t* s_;
  std::vector<ts_stream> streams_;
};

// MPEG-2 CRC-32 (polynomial 0x04C11DB7, MSB first, initial 0xFFFFFFFF, no
// final XOR); 0 over a whole intact section, 0xFFFFFFFF for no bytes.
uint32_t calc_crc32(const unsigned char* data, int length);

// PES header laid over its first byte with `size` bytes at hand.
class pes_header {
 public:
  pes_header(const uint8_t* p, size_t size) : p_(p), size_(size) {}
  // 0x000001 for a valid header; 0 when fewer than 3 bytes.
  uint32_t prefix() const;
  int stream_id() const { return size_ > 3 ? p_[3] : -1; }
  int packet_length() const { return size_ > 5 ? (p_[4] << 8) | p_[5] : 0; }
  // data_alignment_indicator: 4 when set, else 0.
  int alignment() const { return size_ > 6 ? (p_[6] & 4) : 0; }
  const uint8_t* data() const { return p_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* p_;
  size_t size_;
};

// The stream ids without the optional PES header.
bool pes_has_no_optional_header(int stream_id);

// Offset of the PES header in a packet, -1 without one.
int pes_header_offset(const unsigned char* packet);
// Offset of the optional PES header (PES offset + 6), -1 without one.
int optional_pes_header_offset(const unsigned char* packet);
// First payload byte of the PES; null when its header runs past the bytes
// at hand.
const uint8_t* get_pes_payload(const pes_header& pes);
// PTS and DTS in 90 kHz ticks; true exactly when a PTS was read (then dts is
// -1 without a DTS). False with outputs untouched for a header without the
// optional fields; false with -1 when no PTS is carried or the bytes end.
bool ts_parse_pes_pts(const pes_header& pes, long long* pts, long long* dts);
bool ts_parse_pts_dts(const unsigned char* packet, long long* pts, long long* dts);
bool ts_parse_pes_pts_with_stream_type(unsigned char* packet, bool& is_video, long long* pts, long long* dts,
                                       unsigned char** pes_start);

// Writes PTS and DTS into an optional PES header (byte 6 of a PES packet)
// whose flags already carry them.
class optional_pes_header_writer {
 public:
  explicit optional_pes_header_writer(unsigned char* optional_header) : p_(optional_header) {}
  void set_pts(long long pts);  // when PTS_DTS_flags has the PTS bit
  void set_dts(long long dts);  // when PTS_DTS_flags is '11'

 private:
  unsigned char* p_;
};

// Position of the first 00 00 00 01 at or after `from` that starts below
// `limit`; `limit` when there is none. Reads only bytes below `size`.
size_t next_start_code4(const uint8_t* data, size_t size, size_t from, size_t limit);
// Position k of the first 0x01 at or after `from` that ends a 00 00 01;
// `size` when there is none.
size_t next_start_code3_end(const uint8_t* data, size_t size, size_t from);
// Copies the `size` bytes at data to out (room for them, not overlapping)
// and returns next_start_code3_end(data, size, from), in one pass where the
// processor allows.
size_t copy_and_find_start_code3_end(uint8_t* out, const uint8_t* data, size_t size, size_t from);

// The instruction sets the start-code searches have a path for.
enum class simd_level { scalar, sse2, avx2, avx512 };
// The best of them this processor runs; the searches above take it.
simd_level best_simd_level();
// The searches above on the path of `level`, which must not be above
// best_simd_level(); for tests and benchmarks of every path.
size_t next_start_code3_end_at(simd_level level, const uint8_t* data, size_t size, size_t from);
size_t copy_and_find_start_code3_end_at(simd_level level, uint8_t* out, const uint8_t* data, size_t size,
                                        size_t from);

// 4 for 00 00 00 01, 3 for 00 00 01, else 0.
int is_nalu(const unsigned char* p, int len);
// A 4-byte start code followed by an H.264 SPS-like header in the first 183
// start positions.
bool has_sps(const unsigned char* p, int len);
// An HEVC SPS (nal_unit_type 33) after a 3- or 4-byte start code in the
// first 183 start positions.
bool has_vps(const unsigned char* p, int len);
bool ts_is_video(const unsigned char* packet);
// The H.264 scanner finds an IDR slice in the packet.
bool is_key(unsigned char const* packet);

// Reads a splice_insert splice_info_section carried whole in one TS packet.
bool parse_splice_info_section(unsigned long long& duration, const unsigned char* packet, unsigned int& event_id,
                               unsigned short& program_id, long long& pts, bool& out_of_network, bool& auto_return);
