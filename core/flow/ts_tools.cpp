/*
 * Byte-level MPEG-2 transport stream helpers: TS header and adaptation-field offsets, PCR read and
 * write, the PSI pointer field, PAT and PMT entry walking, the section CRC-32, PES header and
 * 33-bit timestamp access, and an SCTE-35 splice_insert reader for one packet. The PAT, PMT,
 * stream and PES types read the caller's bytes in place and clip every length to the bytes at
 * hand. The start-code search runs through a table of scalar, SSE2, AVX2 and AVX-512 paths built
 * from one macro body; best_path() picks the path once from CPU features, and the _at variants
 * take a level explicitly.
 */
#include "core/flow/ts_tools.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/flow/h264_parser.h"

namespace {

// Table of the MSB-first CRC: entry n is n placed in the top byte after eight shift-and-xor rounds
// with 0x04C11DB7. It is constexpr, so it is built at compile time.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t r = n << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    t[n] = r;
  }
  return t;
}

constexpr std::array<uint32_t, 256> s_crc32_polynom = make_crc_table();

// 33 bits from the 5-byte PES timestamp with the marker bits skipped: 3 bits of byte 0, then 8, 7,
// 8 and 7. Example: 21 00 01 00 03 reads as 1.
long long read_timestamp(const uint8_t* b) {
  return (static_cast<long long>((b[0] >> 1) & 7) << 30) | (static_cast<long long>(b[1]) << 22) |
         (static_cast<long long>(b[2] >> 1) << 15) | (static_cast<long long>(b[3]) << 7) | (b[4] >> 1);
}

// The inverse: keeps byte 0's top four bits and sets every marker bit. Example: v = 1 gives bytes
// 1..4 as 00 01 00 03.
void write_timestamp(uint8_t* b, long long v) {
  b[0] = static_cast<uint8_t>((b[0] & 0xF0) | (((v >> 30) & 7) << 1) | 1);
  b[1] = static_cast<uint8_t>(v >> 22);
  b[2] = static_cast<uint8_t>(((v >> 15) & 0x7F) << 1 | 1);
  b[3] = static_cast<uint8_t>(v >> 7);
  b[4] = static_cast<uint8_t>((v & 0x7F) << 1 | 1);
}

}  // namespace

// adaptation_field_control 0 or 1 puts the payload right after the 4-byte header; 3 puts it after
// the adaptation field (length 7 gives 12). Control 2, or a field reaching the packet end, gives
// -1.
int ts_header::payload_offset() const {
  switch (adaptation_field_control()) {
    case 0:
    case 1:
      return 4;
    case 3: {
      const int offset = 5 + p_[4];
      return offset < TS_PACKET_SIZE ? offset : -1;
    }
    default:
      return -1;
  }
}

// Sets the PID to 0x1FFF and byte 3 to payload only with no scrambling, keeping the continuity
// counter and the other bits of byte 1.
void ts_header::make_null() {
  p_[1] |= 0x1F;
  p_[2] = 0xFF;
  p_[3] = static_cast<uint8_t>(0x10 + (p_[3] & 0x0F));
}

// -1 for the null PID, and unless an adaptation field of at least 7 bytes has the PCR flag. base
// takes 33 bits from bytes 6..10; extension takes the 9 bits after the 6 reserved bits.
int ts_parse_pcr(long long* base, int* extension, unsigned char const* p) {
  if ((((p[1] & 0x1F) << 8) | p[2]) == TS_NULL_PID) return -1;
  if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
  *base = (static_cast<long long>(p[6]) << 25) | (static_cast<long long>(p[7]) << 17) |
          (static_cast<long long>(p[8]) << 9) | (static_cast<long long>(p[9]) << 1) | (p[10] >> 7);
  *extension = ((p[10] & 1) << 8) | p[11];
  return 0;
}

// The inverse of ts_parse_pcr, writing the 6 reserved bits as ones; the header and flags must
// already be in place.
void ts_save_pcr(long long base, int extension, unsigned char* p) {
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((extension >> 8) & 1));
  p[11] = static_cast<uint8_t>(extension & 0xFF);
}

// Returns the section start, past the pointer field, or null when the packet holds no section
// byte.
const uint8_t* PSI::pointer_field() const {
  const int n = bytes_in_packet();
  return n > 0 ? p_ + (TS_PACKET_SIZE - n) : nullptr;
}

// Bytes from the section start to the packet end, or 0 when the adaptation field or the pointer
// field reaches the end. Example: no adaptation field and pointer 0 give start 5 and 183 bytes.
int PSI::bytes_in_packet() const {
  int offset = 4;
  if (p_[3] & 0x20) offset = 5 + p_[4];
  if (offset >= TS_PACKET_SIZE) return 0;
  const int start = offset + 1 + p_[offset];
  return start < TS_PACKET_SIZE ? TS_PACKET_SIZE - start : 0;
}

// section_length covers the 5 header bytes after it, the 4-byte entries and the 4-byte CRC, hence
// minus 9; the count is clipped to the entries within size. Example: section_length 13 gives one
// program.
PAT::PAT(const uint8_t* section, size_t size) : s_(section) {
  if (size < 8) return;
  const int section_length = ((s_[1] & 0x0F) << 8) | s_[2];
  int count = (section_length - 9) / 4;
  const int at_hand = static_cast<int>((size - 8) / 4);
  if (count > at_hand) count = at_hand;
  count_ = count > 0 ? count : 0;
}

// Entries start after the 8-byte header; the 13-bit PID leaves out the 3 reserved bits.
bool PAT::program_at(unsigned char index, unsigned short& program_number, unsigned short& pid) const {
  if (index >= count_) return false;
  const uint8_t* e = s_ + 8 + 4 * index;
  program_number = static_cast<unsigned short>((e[0] << 8) | e[1]);
  pid = static_cast<unsigned short>(((e[2] & 0x1F) << 8) | e[3]);
  return true;
}

// ES_info_length clipped to the bytes after the 5-byte entry header, so descriptor walks stay
// inside the section.
int ts_stream::descriptors_size() const {
  if (size_ <= 5) return 0;
  const int at_hand = static_cast<int>(size_ - 5);
  const int n = ES_info_length();
  return n < at_hand ? n : at_hand;
}

// Type 6 with a tag-5 descriptor of length 4 holding "HEVC" is reported as 36; pos + 5 < n keeps
// the tag, the length and the four compared bytes inside the descriptors.
int ts_stream::stream_type() const {
  const int type = e_[0];
  if (type != 6 || ES_info_length() < 6) return type;
  const uint8_t* d = descriptors();
  const int n = descriptors_size();
  for (int pos = 0; pos + 5 < n; pos += 2 + d[pos + 1]) {
    if (d[pos] == 5 && d[pos + 1] == 4 && std::memcmp(d + pos + 2, "HEVC", 4) == 0) return 36;
  }
  return type;
}

// Only a first descriptor with tag 10 counts, and its first three payload bytes are the code;
// otherwise the result is empty.
std::string ts_stream::get_lang() const {
  const uint8_t* d = descriptors();
  if (ES_info_length() < 3 || descriptors_size() < 5 || d[0] != 10) return std::string();
  return std::string(reinterpret_cast<const char*>(d + 2), 3);
}

// Stops at a descriptor whose header or body runs past descriptors_size(); on success pos moves
// past it for the next call.
bool ts_stream::next_descriptor(int& pos, uint8_t& tag, const uint8_t*& payload, int& length) const {
  const int n = descriptors_size();
  if (pos + 2 > n) return false;
  const uint8_t* d = descriptors() + pos;
  if (pos + 2 + d[1] > n) return false;
  tag = d[0];
  length = d[1];
  payload = d + 2;
  pos += 2 + d[1];
  return true;
}

// A section that is short, not current or not table 2 yields no streams, as does one whose
// program_info_length is over 176.
PMT::PMT(const uint8_t* section, size_t size) : s_(section) {
  if (size < 12) return;
  if (current_next_indicator() == 0 || table_id() != 2) return;
  const int program_info_length = ((s_[10] & 0x0F) << 8) | s_[11];
  if (program_info_length > 176) return;
  // Entries end where the CRC_32 begins, and never past the bytes at hand.
  int end = section_length() - 1;
  if (end > static_cast<int>(size)) end = static_cast<int>(size);
  int offset = 12 + program_info_length;
  // Each entry sees the bytes up to end; a large ES_info_length moves offset past end and stops
  // the walk. Example: section_length 23 with no program info gives end 22 and two 5-byte entries
  // at 12 and 17.
  while (offset + 5 <= end) {
    streams_.emplace_back(s_ + offset, static_cast<size_t>(end - offset));
    offset += 5 + streams_.back().ES_info_length();
  }
}

// The pointer is into streams_ and is valid as long as the PMT lives.
const ts_stream* PMT::get_stream(int index) const {
  if (index < 0 || index >= count_streams()) return nullptr;
  return &streams_[static_cast<size_t>(index)];
}

// Initial value all ones and no final inversion; callers compare the result with the section's
// carried CRC_32.
uint32_t calc_crc32(const unsigned char* data, int length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < length; ++i) crc = (crc << 8) ^ s_crc32_polynom[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// The 24-bit start-code prefix, 0x000001 for a PES; 0 when fewer than 3 bytes are at hand.
uint32_t pes_header::prefix() const {
  if (size_ < 3) return 0;
  return (static_cast<uint32_t>(p_[0]) << 16) + (static_cast<uint32_t>(p_[1]) << 8) + p_[2];
}

// stream_ids whose PES header ends after the 6 fixed bytes, with no flags, PTS or header length.
bool pes_has_no_optional_header(int id) {
  switch (id) {
    case 0xBC:
    case 0xBE:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF:
      return true;
    default:
      return false;
  }
}

// -1 without payload_unit_start_indicator or without payload; otherwise where the PES header
// begins, with control value 0 treated like 1.
int pes_header_offset(const unsigned char* packet) {
  const int afc = (packet[3] >> 4) & 3;
  if (afc == 2 || !(packet[1] & 0x40)) return -1;
  if (afc != 3) return 4;
  const int offset = 5 + packet[4];
  return offset < TS_PACKET_SIZE ? offset : -1;
}

// Where the optional header begins, 6 bytes into the PES; -1 for ids without one, or when it would
// start at or past the packet end.
int optional_pes_header_offset(const unsigned char* packet) {
  const int offset = pes_header_offset(packet);
  if (offset < 0 || offset + 6 >= TS_PACKET_SIZE) return -1;
  if (pes_has_no_optional_header(packet[offset + 3])) return -1;
  return offset + 6;
}

// For ids without an optional header, the payload starts past the 6 fixed bytes; otherwise past 9
// bytes plus PES_header_data_length. Null when that lies beyond the bytes at hand.
const uint8_t* get_pes_payload(const pes_header& pes) {
  const int id = pes.stream_id();
  if (id < 0) return nullptr;
  if (pes_has_no_optional_header(id)) return pes.size() >= 6 ? pes.data() + 6 : nullptr;
  if (pes.size() < 9) return nullptr;
  const size_t end = 9u + pes.data()[8];
  return end <= pes.size() ? pes.data() + end : nullptr;
}

// Needs the '10' marker bits of byte 6 and the PTS flag; PTS is read at byte 9, and DTS at byte 14
// when its flag is set and 19 bytes are at hand. Without a PTS both outputs get -1; earlier
// failures leave them untouched.
bool ts_parse_pes_pts(const pes_header& pes, long long* pts, long long* dts) {
  if (!pts) return false;
  const int id = pes.stream_id();
  if (id < 0 || pes_has_no_optional_header(id)) return false;
  if (pes.size() < 8) return false;
  const uint8_t* p = pes.data();
  if ((p[6] & 0xC0) != 0x80) return false;
  if (!(p[7] & 0x80) || pes.size() < 14) {
    *pts = -1;
    if (dts) *dts = -1;
    return false;
  }
  *pts = read_timestamp(p + 9);
  if (dts) *dts = ((p[7] & 0x40) && pes.size() >= 19) ? read_timestamp(p + 14) : -1;
  return true;
}

// The same for the PES header at the start of a packet's payload.
bool ts_parse_pts_dts(const unsigned char* packet, long long* pts, long long* dts) {
  const int offset = pes_header_offset(packet);
  if (offset < 0) return false;
  return ts_parse_pes_pts(pes_header(packet + offset, TS_PACKET_SIZE - offset), pts, dts);
}

// is_video comes from a stream_id in 0xE0..0xEF; pes_start is set once the header offset is found,
// even if no PTS follows.
bool ts_parse_pes_pts_with_stream_type(unsigned char* packet, bool& is_video, long long* pts, long long* dts,
                                       unsigned char** pes_start) {
  if ((((packet[1] & 0x1F) << 8) | packet[2]) == TS_NULL_PID) return false;
  const int offset = pes_header_offset(packet);
  if (offset < 0 || offset + 3 >= TS_PACKET_SIZE) return false;
  is_video = (packet[offset + 3] & 0xF0) == 0xE0;
  if (pes_start) *pes_start = packet + offset;
  return ts_parse_pes_pts(pes_header(packet + offset, TS_PACKET_SIZE - offset), pts, dts);
}

// p_ points at the optional header's flag bytes; the PTS goes at byte 3 only when its flag is set.
void optional_pes_header_writer::set_pts(long long pts) {
  if (p_[1] & 0x80) write_timestamp(p_ + 3, pts);
}

// The DTS goes at byte 8 only when both the PTS and DTS flags are set.
void optional_pes_header_writer::set_dts(long long dts) {
  if ((p_[1] & 0xC0) == 0xC0) write_timestamp(p_ + 8, dts);
}

namespace {

// The scan for 00 00 01 from byte j, 64 bytes at a time: two zero bytes in a
// row are rare in coded data, so the 01 is checked only after them.
// `zero_mask` gives bit i set when p[i] is zero (i < 64), `tail_mask` the
// same for the n (< 65) bytes at p and none beyond; `copy(at, n)` copies
// bytes of data on the way, or nothing. One body serves each instruction
// set, built for it so that the masks and the fixed-size copies are inlined.
#define PELK_SCAN_START_CODE3(zero_mask, tail_mask, copy)                                   \
  if (j) copy(0, j);                                                                       \
  for (; j + 65 <= size; j += 64) {                                                        \
    copy(j, 64);                                                                           \
    const uint64_t z = zero_mask(data + j);                                                \
    uint64_t pairs = z & ((z >> 1) | static_cast<uint64_t>(data[j + 64] == 0) << 63);      \
    for (; pairs; pairs &= pairs - 1) {                                                    \
      const size_t k = j + static_cast<size_t>(__builtin_ctzll(pairs)) + 2;                \
      if (k < size && data[k] == 1) {                                                      \
        copy(j + 64, size - j - 64);                                                       \
        return k;                                                                          \
      }                                                                                    \
    }                                                                                      \
  }                                                                                        \
  if (j < size) copy(j, size - j);                                                         \
  if (j + 2 >= size) return size;                                                          \
  const uint64_t z = tail_mask(data + j, size - j);                                        \
  for (uint64_t pairs = z & (z >> 1); pairs; pairs &= pairs - 1) {                         \
    const size_t k = j + static_cast<size_t>(__builtin_ctzll(pairs)) + 2;                  \
    if (k < size && data[k] == 1) return k;                                                \
  }                                                                                        \
  return size;

#define PELK_NO_COPY(at, n) static_cast<void>(0)
// Copies the byte range the scan has just passed, so the copying scans fill out with all of data.
#define PELK_COPY_OUT(at, n) std::memcpy(out + (at), data + (at), (n))

// The search alone and the copying search of one instruction set.
#define PELK_DEFINE_SCANS(isa, target, zero_mask, tail_mask)                                  \
  target size_t scan_##isa(const uint8_t* data, size_t size, size_t j) {                     \
    PELK_SCAN_START_CODE3(zero_mask, tail_mask, PELK_NO_COPY)                                \
  }                                                                                          \
  target size_t copy_scan_##isa(uint8_t* out, const uint8_t* data, size_t size, size_t j) { \
    PELK_SCAN_START_CODE3(zero_mask, tail_mask, PELK_COPY_OUT)                               \
  }

using scan_fn = size_t (*)(const uint8_t* data, size_t size, size_t j);
using copy_scan_fn = size_t (*)(uint8_t* out, const uint8_t* data, size_t size, size_t j);

// Zero bits of the n (< 65) bytes at p; none beyond them.
inline uint64_t tail_zero_mask_scalar(const uint8_t* p, size_t n) {
  // Bit i is set when byte i is zero; i never reaches 64, which keeps the shift defined.
  uint64_t m = 0;
  for (size_t i = 0; i < n && i < 64; ++i) m |= static_cast<uint64_t>(p[i] == 0) << i;
  return m;
}

inline uint64_t zero_mask_scalar(const uint8_t* p) { return tail_zero_mask_scalar(p, 64); }

// The n (< 65) bytes at p in a block of 64 whose other bytes are not zero,
// for the whole-block masks.
inline void stage_tail(uint8_t* block, const uint8_t* p, size_t n) {
  // The 0xFF fill keeps padding from looking like zero bytes, so a tail mask has bits only for
  // real bytes.
  std::memset(block, 0xFF, 64);
  std::memcpy(block, p, n < 64 ? n : 64);
}

// The portable path, with no target attribute.
PELK_DEFINE_SCANS(scalar, , zero_mask_scalar, tail_zero_mask_scalar)

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("sse2"))) inline uint64_t zero_mask_sse2(const uint8_t* p) {
  // Four 16-byte compares; each movemask yields 16 bits, placed at bit 16 * i.
  const __m128i zero = _mm_setzero_si128();
  uint64_t m = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xFFFFu)
         << (16 * i);
  }
  return m;
}

__attribute__((target("sse2"))) inline uint64_t tail_zero_mask_sse2(const uint8_t* p, size_t n) {
  // Loads only the staged copy, never the bytes past n.
  alignas(64) uint8_t block[64];
  stage_tail(block, p, n);
  return zero_mask_sse2(block);
}

PELK_DEFINE_SCANS(sse2, __attribute__((target("sse2"))), zero_mask_sse2, tail_zero_mask_sse2)

__attribute__((target("avx2"))) inline uint64_t zero_mask_avx2(const uint8_t* p) {
  // Two 32-byte compares make the low and high halves of the mask.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const uint64_t lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
  const uint64_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)));
  return lo | hi << 32;
}

__attribute__((target("avx2"))) inline uint64_t tail_zero_mask_avx2(const uint8_t* p, size_t n) {
  alignas(64) uint8_t block[64];
  stage_tail(block, p, n);
  return zero_mask_avx2(block);
}

PELK_DEFINE_SCANS(avx2, __attribute__((target("avx2"))), zero_mask_avx2, tail_zero_mask_avx2)

__attribute__((target("avx512f,avx512bw"))) inline uint64_t zero_mask_avx512(const uint8_t* p) {
  // One compare yields all 64 bits directly.
  return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_setzero_si512());
}

// The bytes beyond n are masked off in the load itself, which never touches
// them.
__attribute__((target("avx512f,avx512bw"))) inline uint64_t tail_zero_mask_avx512(const uint8_t* p, size_t n) {
  // n = 5 gives 0x1F; n of 64 or more gives every bit, because 1 << 64 would be undefined.
  const __mmask64 valid = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
  return _mm512_mask_cmpeq_epi8_mask(valid, _mm512_maskz_loadu_epi8(valid, p), _mm512_setzero_si512());
}

PELK_DEFINE_SCANS(avx512, __attribute__((target("avx512f,avx512bw"))), zero_mask_avx512, tail_zero_mask_avx512)
#endif

#undef PELK_DEFINE_SCANS
#undef PELK_COPY_OUT
#undef PELK_NO_COPY
#undef PELK_SCAN_START_CODE3

struct scan_path {
  scan_fn scan;
  copy_scan_fn copy_scan;
};

// Indexed by simd_level; a level without a path here falls back to scalar.
const scan_path kScanPaths[] = {
    {scan_scalar, copy_scan_scalar},
#if defined(__x86_64__) || defined(__i386__)
    {scan_sse2, copy_scan_sse2},
    {scan_avx2, copy_scan_avx2},
    {scan_avx512, copy_scan_avx512},
#endif
};

// Without x86 only the scalar entry exists, so every level maps to it.
const scan_path& path_at(simd_level level) {
  const size_t i = static_cast<size_t>(level);
  return i < sizeof(kScanPaths) / sizeof(kScanPaths[0]) ? kScanPaths[i] : kScanPaths[0];
}

// Chosen on first use and kept; a function-local static is initialised once even when several
// threads call in.
const scan_path& best_path() {
  static const scan_path& path = path_at(best_simd_level());
  return path;
}

// Where a start code ending at `from` or later may begin, within the bytes.
size_t scan_start(size_t size, size_t from) { return from < 2 ? 0 : std::min(from - 2, size); }

}  // namespace

// Checked best first: avx512bw, then avx2, then sse2; scalar on other platforms.
simd_level best_simd_level() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx512bw")) return simd_level::avx512;
  if (__builtin_cpu_supports("avx2")) return simd_level::avx2;
  if (__builtin_cpu_supports("sse2")) return simd_level::sse2;
#endif
  return simd_level::scalar;
}

// Returns the index of the 01 of the first 00 00 01 whose 01 lies at from or later, or size when
// there is none. Example: 00 00 01 at bytes 10..12 and from 12: the scan starts at 10 and returns
// 12.
size_t next_start_code3_end(const uint8_t* data, size_t size, size_t from) {
  return best_path().scan(data, size, scan_start(size, from));
}

size_t next_start_code4(const uint8_t* data, size_t size, size_t from, size_t limit) {
  for (size_t k = from + 3; k < size;) {
    k = next_start_code3_end(data, size, k);
    if (k >= size || k - 3 >= limit) return limit;
    if (data[k - 3] == 0) return k - 3;
    ++k;
  }
  return limit;
}

// The same search, also copying data into out, which must hold size bytes. Every byte is copied
// whatever is found: the bytes before the start first, the rest on the way or at the hit.
size_t copy_and_find_start_code3_end(uint8_t* out, const uint8_t* data, size_t size, size_t from) {
  return best_path().copy_scan(out, data, size, scan_start(size, from));
}

// The given level's path regardless of the CPU; a level beyond the table uses scalar.
size_t next_start_code3_end_at(simd_level level, const uint8_t* data, size_t size, size_t from) {
  return path_at(level).scan(data, size, scan_start(size, from));
}

size_t copy_and_find_start_code3_end_at(simd_level level, uint8_t* out, const uint8_t* data, size_t size,
                                        size_t from) {
  return path_at(level).copy_scan(out, data, size, scan_start(size, from));
}

// Length of a start code at p: 4, 3 or 0.
int is_nalu(const unsigned char* p, int len) {
  if (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}

// Only 4-byte start codes among the first 183 positions count, and a hit needs the low three bits
// of the header byte to equal 7.
bool has_sps(const unsigned char* p, int len) {
  if (len < 5) return false;
  for (int i = 0; i < len - 4 && i <= 182; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1 && (p[i + 4] & 7) == 7) return true;
  }
  return false;
}

// 3- or 4-byte start codes among the first 183 positions count; a hit needs bits 6..1 of the
// header byte to equal 33, that is, the byte masked with 0x7E equals 0x42.
bool has_vps(const unsigned char* p, int len) {
  if (len < 5) return false;
  for (int i = 0; i < len - 4 && i <= 182; ++i) {
    if (p[i] != 0 || p[i + 1] != 0) continue;
    int header = -1;
    if (p[i + 2] == 0 && p[i + 3] == 1)
      header = i + 4;
    else if (p[i + 2] == 1)
      header = i + 3;
    if (header >= 0 && (p[header] & 0x7E) == 0x42) return true;
  }
  return false;
}

// Needs the sync byte, a payload and unit start. The stream_id is 3 bytes into the payload (byte
// 7, or p[4] + 8 past an adaptation field) and must be in 0xE0..0xEF.
bool ts_is_video(const unsigned char* p) {
  if (p[0] != 0x47 || !(p[3] & 0x10) || !(p[1] & 0x40)) return false;
  const int at = (p[3] & 0x20) ? p[4] + 8 : 7;
  return at < TS_PACKET_SIZE && (p[at] & 0xF0) == 0xE0;
}

// Runs the H.264 frame-type scan over one packet with no callbacks; true only for an IDR.
bool is_key(unsigned char const* packet) {
  h264_parser scanner(packet, TS_PACKET_SIZE, nullptr, nullptr);
  e_frame_type type = e_frame_type::unknown;
  return scanner.frame_type(type) && type == e_frame_type::IDR;
}

// Reads a splice_insert from one packet that holds the whole section. Outputs are zeroed first; a
// failure after the event id leaves event_id and out_of_network as read.
bool parse_splice_info_section(unsigned long long& duration, const unsigned char* p, unsigned int& event_id,
                               unsigned short& program_id, long long& pts, bool& out_of_network, bool& auto_return) {
  duration = 0;
  event_id = 0;
  program_id = 0;
  pts = 0;
  out_of_network = false;
  auto_return = false;
  // Needs unit start and payload only without scrambling, so the top nibble of byte 3 is 1.
  if (p[0] != 0x47 || !(p[1] & 0x40) || (p[3] >> 4) != 0x1) return false;
  const int ptr = p[4];
  if (ptr + 8 > 187) return false;
  const uint8_t* s = p + 5 + ptr;
  // Needs table_id 0xFC with the top nibble of byte 1 equal to 3; the section must end inside the
  // packet.
  if (s[0] != 0xFC || (s[1] >> 4) != 0x3) return false;
  const int section_length = ((s[1] & 0x0F) << 8) | s[2];
  if (section_length + ptr + 8 > TS_PACKET_SIZE) return false;
  const uint8_t* end = s + 3 + section_length;
  // The fixed part up to splice_command_type, then the command's first
  // bytes; each read below stays inside the section.
  if (s + 20 > end) return false;
  // Needs protocol version 0, no encryption and splice_command_type 5; c is the command's first
  // byte.
  if (s[3] != 0 || (s[4] & 0x80) || s[13] != 5) return false;
  const uint8_t* c = s + 14;
  event_id = (static_cast<unsigned>(c[0]) << 24) | (c[1] << 16) | (c[2] << 8) | c[3];
  // 0x7F means the cancel indicator is clear; a cancelled event is refused.
  if (c[4] != 0x7F) return false;
  const uint8_t flags = c[5];
  out_of_network = (flags & 0x80) != 0;
  // Only program splices are read.
  if (!(flags & 0x40)) return false;
  const uint8_t* r = c + 6;
  auto read33 = [](const uint8_t* b) {
    return (static_cast<long long>(b[0] & 1) << 32) | (static_cast<long long>(b[1]) << 24) | (b[2] << 16) |
           (b[3] << 8) | b[4];
  };
  // Without splice_immediate a splice_time follows and must have time_specified set; its 33 bits
  // become pts. Otherwise pts stays 0.
  if (!(flags & 0x10)) {
    if (r + 5 > end || (r[0] & 0xFE) != 0xFE) return false;
    pts = read33(r);
    r += 5;
  }
  // break_duration: the auto_return bit, then a 33-bit duration.
  if (flags & 0x20) {
    if (r + 5 > end) return false;
    auto_return = (r[0] & 0x80) != 0;
    duration = static_cast<unsigned long long>(read33(r));
    r += 5;
  }
  // unique_program_id follows and must fit in the section.
  if (r + 2 > end) return false;
  program_id = static_cast<unsigned short>((r[0] << 8) | r[1]);
  return true;
}
