/*
 * Reads and writes MMT signalling messages and tables: it finds a table in a PA message, parses an
 * MP table with its descriptors and assets, reads the MC measurement and AL-FEC message headers,
 * and writes the message header, descriptors, identifier mapping and the RQF, ARQF and AF feedback
 * bodies. Readers take a pointer and a byte count and bound every read by that count, either
 * through be_reader or with explicit checks. Writers check room first and write through be_writer,
 * then hand out and room to commit. Parsing nests: MP_table_pelk runs read_mode_0, which reads
 * descriptors and then builds asset_data entries. Each asset builds location entries and MPU
 * timestamp descriptors.
 */
#include "core/network/MMT_signalling_tables.h"

#include <cstring>

#include "core/common/logging.h"
#include "core/network/be_reader.h"
#include "core/network/be_writer.h"

namespace {

// Message ids: compared with the leading u16 of a received message (PA, AL-FEC, MC) or written
// into it (RQF, ARQF).
constexpr int kPAMessageId = 0x0000;
constexpr int kALFECMessageId = 0x0203;
constexpr int kMCMessageId = 0x0205;
constexpr int kRQFMessageId = 0x0208;
constexpr int kARQFMessageId = 0x020A;

// MP_table_pelk accepts only table ids within this range and leaves any other table invalid.
constexpr int kMPTableFirstId = 0x11;
constexpr int kMPTableLastId = 0x20;

// Bytes after the type byte of a location entry, by location type; -1 for
// the types this system does not read (5 and 6, variable-sized).
constexpr int MMT_general_location_info_size_table[] = {2, 12, 36, 6,  36, -1, -1,
                                                        0, 2,  3,  14, 38, 12};

// Width of the length field of an MP table descriptor, by tag 1 to 4.
constexpr int descriptor_length_size[] = {0, 2, 1, 2, 4};

// Turns a negative length into 0, so a negative int size gives the readers an empty buffer rather
// than a huge size_t.
size_t to_size(int n) { return n > 0 ? static_cast<size_t>(n) : 0; }

}  // namespace

// ---------------------------------------------------------------------------
// MMT_message_header

MMT_message_header::MMT_message_header(int id, unsigned char version)
    : id_(id), version_(version) {}

// Room is checked before anything is written, so a short buffer leaves out and room as they were.
bool MMT_message_header::serialize(unsigned char** out, int& room) const {
  if (out == nullptr || *out == nullptr || room < get_size()) return false;
  be_writer w(*out, static_cast<size_t>(get_size()));
  w.u16(static_cast<uint16_t>(id_));
  w.u8(version_);
  w.commit(out, room);
  return true;
}

// The id is the big-endian u16 at offset 0, and the version is the byte at offset 2.
int MMT_message_header::get_message_id(const unsigned char* p, size_t size) {
  return (p != nullptr && size >= 2) ? be16_at(p) : -1;
}

int MMT_message_header::get_version(const unsigned char* p, size_t size) {
  return (p != nullptr && size >= 3) ? p[2] : -1;
}

// ---------------------------------------------------------------------------
// PA_message_low_delay

const unsigned char* PA_message_low_delay::find_table(const unsigned char* message, int length,
                                                      int table_id, int* table_length) {
  // The message holds a u16 id at 0, a u32 length at 3, the table count n at 7, then n 4-byte
  // entries (table id at +0, u16 length at +2), then the tables back to back in entry order. For
  // example, with n = 2 and lengths 10 and 20, the first table starts at 16 and the second at 26.
  const size_t size = to_size(length);
  if (message == nullptr || size < 8) return nullptr;
  // The declared u32 length is only checked to lie within size; it does not shorten the bytes
  // searched.
  if (be16_at(message) != kPAMessageId || be32_at(message + 3) > size) return nullptr;
  const size_t n = message[7];
  if (n == 0 || 8 + 4 * n > size) return nullptr;
  size_t at = 8 + 4 * n;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* entry = message + 8 + 4 * i;
    const size_t length_i = be16_at(entry + 2);
    if (entry[0] == table_id) {
      // Only the matching table is checked against size. The lengths of earlier tables just move
      // at forward, so a match placed past the end still returns nullptr.
      if (at + length_i > size) {
        PELK_LOG(2, 0) << "PA_message_low_delay::find_table - table past the message; table_id="
                       << table_id << " table_length=" << length_i << " length=" << size;
        return nullptr;
      }
      // table_length is optional; when it is null, only the pointer is returned.
      if (table_length) *table_length = static_cast<int>(length_i);
      return message + at;
    }
    at += length_i;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// descriptor_container

descriptor_container::descriptor_container(const unsigned char* p, int size)
    : bytes_(p, p ? p + to_size(size) : p) {}

bool descriptor_container::serialize(unsigned char** out, int& room) const {
  if (out == nullptr || *out == nullptr || room < get_size()) return false;
  be_writer w(*out, bytes_.size());
  w.bytes(bytes_.data(), bytes_.size());
  w.commit(out, room);
  return true;
}

// The tag is the leading big-endian u16 of the held bytes; with fewer than 2 bytes the result is
// -1.
int descriptor_container::get_tag() const {
  return bytes_.size() >= 2 ? be16_at(bytes_.data()) : -1;
}

// ---------------------------------------------------------------------------
// MPU_timestamp_descriptor

MPU_timestamp_descriptor::MPU_timestamp_descriptor(std::vector<MPU_timestamp> entries)
    : valid_(true), entries_(std::move(entries)) {}

// The layout is a u16 tag, a u8 length n, then n / 12 entries of a u32 sequence number and a u64
// presentation time. A remainder is dropped: n = 30 gives 2 entries and 6 bytes ignored. Since
// remaining() >= n was checked and 12 * (n / 12) <= n, the entry reads stay within the bytes.
MPU_timestamp_descriptor::MPU_timestamp_descriptor(const unsigned char* p, int size) {
  be_reader r(p, to_size(size));
  uint16_t t = 0;
  uint8_t n = 0;
  if (!r.u16(t) || t != tag || !r.u8(n) || r.remaining() < n) return;
  entries_.resize(n / 12);
  for (MPU_timestamp& e : entries_) {
    r.u32(e.mpu_sequence_number);
    r.u64(e.mpu_presentation_time);
  }
  valid_ = true;
}

// 3 header bytes plus 12 per entry.
int MPU_timestamp_descriptor::get_size() const {
  return 3 + 12 * static_cast<int>(entries_.size());
}

bool MPU_timestamp_descriptor::serialize(unsigned char** out, int& room) const {
  // The length field is one byte, so at most 255 / 12 = 21 entries (252 bytes) can be written.
  if (out == nullptr || *out == nullptr || entries_.size() > 255 / 12 || room < get_size())
    return false;
  be_writer w(*out, static_cast<size_t>(get_size()));
  w.u16(tag);
  w.u8(static_cast<uint8_t>(12 * entries_.size()));
  for (const MPU_timestamp& e : entries_) {
    w.u32(e.mpu_sequence_number);
    w.u64(e.mpu_presentation_time);
  }
  w.commit(out, room);
  return true;
}

// ---------------------------------------------------------------------------
// identifier_mapping_type_0

identifier_mapping_type_0::identifier_mapping_type_0(asset_id id) : id_(std::move(id)) {}

// Writes a u8 identifier type 0, a u32 scheme, a u8 text length and the text, so the text is
// capped at 255 bytes.
bool identifier_mapping_type_0::serialize(unsigned char** out, int& room) const {
  if (out == nullptr || *out == nullptr || id_.text.size() > 255 || room < get_size()) return false;
  be_writer w(*out, static_cast<size_t>(get_size()));
  w.u8(0);
  w.u32(id_.scheme);
  w.u8(static_cast<uint8_t>(id_.text.size()));
  w.bytes(id_.text.data(), id_.text.size());
  w.commit(out, room);
  return true;
}

// ---------------------------------------------------------------------------
// MMT_general_location_info

MMT_general_location_info::MMT_general_location_info(const unsigned char* p, int size) {
  const int type = get_type(p, size);
  if (type < 0) return;
  // get_size(type) is 1 plus the table value, so it is 0 only for types the table lacks or marks
  // -1. Such an entry is valid but holds no bytes.
  const int n = get_size(type);
  if (n == 0) {
    valid_ = true;  // unsupported: held empty as type 7
    return;
  }
  // The whole entry must lie within size, or the entry stays invalid. Type 1, for example, needs 1
  // + 12 = 13 bytes.
  if (n > size) return;
  location_type_ = type;
  bytes_.assign(p, p + n);
  valid_ = true;
}

// Writing a location is not supported; the result is always false.
bool MMT_general_location_info::serialize(unsigned char**, int&) const { return false; }

// The result includes the type byte: type 3 gives 6 + 1 = 7.
int MMT_general_location_info::get_size(int type) {
  constexpr int kTypes = sizeof(MMT_general_location_info_size_table) / sizeof(int);
  if (type < 0 || type >= kTypes || MMT_general_location_info_size_table[type] < 0) return 0;
  return MMT_general_location_info_size_table[type] + 1;
}

int MMT_general_location_info::get_type(const unsigned char* p, int size) {
  return (p != nullptr && size >= 1) ? p[0] : -1;
}

// ---------------------------------------------------------------------------
// asset_data

asset_data::asset_data(const unsigned char* p, int size) {
  // The log shows whatever was read before the failure.
  valid_ = read(p, to_size(size));
  if (!valid_) {
    PELK_LOG(2, 0) << "asset_data::asset_data - asset not read; size=" << size
                   << " asset_id=" << get_asset_id().text << " locations=" << locations_.size();
  }
}

// Reads, in order: a u8 identifier type (only 0 accepted), a u32 scheme, a u8 id length and the
// id, a u32 asset type, a u8 flags, an optional clock relation (2 bytes, plus 4 when bit 0 of the
// timescale flag is set), a u8 location count and the locations, then a u16 descriptors length and
// the descriptors.
bool asset_data::read(const unsigned char* p, size_t size) {
  be_reader r(p, size);
  uint8_t identifier_type = 0, id_length = 0, flags = 0, location_count = 0;
  asset_id id;
  const uint8_t* id_bytes = nullptr;
  if (!r.u8(identifier_type) || identifier_type != 0) return false;
  if (!r.u32(id.scheme) || !r.u8(id_length) || !r.bytes(id_length, &id_bytes)) return false;
  id.text.assign(reinterpret_cast<const char*>(id_bytes), id_length);
  // The identifier is stored before the later reads, so the constructor's failure log can still
  // show the asset id.
  identifier_mapping_ = identifier_mapping_type_0(std::move(id));
  if (!r.u32(asset_type_) || !r.u8(flags)) return false;
  if (flags & 0x01) {  // asset clock relation: id, timescale flag, timescale
    uint8_t clock_relation_id = 0, timescale_flag = 0;
    if (!r.u8(clock_relation_id) || !r.u8(timescale_flag)) return false;
    if ((timescale_flag & 0x01) && !r.skip(4)) return false;
  }
  if (!r.u8(location_count)) return false;
  for (int i = 0; i < location_count; ++i) {
    // Each location reads from the cursor, bounded by the bytes left; skipping its size then moves
    // to the next one.
    MMT_general_location_info location(r.cursor(), static_cast<int>(r.remaining()));
    if (!location.valid() || !r.skip(static_cast<size_t>(location.get_size()))) return false;
    locations_.push_back(std::move(location));
  }
  uint16_t descriptors_length = 0;
  if (!r.u16(descriptors_length)) return false;
  // size_ is the declared end of the asset, even when fewer bytes are at hand; MP_table_pelk
  // advances by it.
  size_ = r.position() + descriptors_length;

  // The walk stays within the declared descriptors and the bytes at hand.
  const size_t block = descriptors_length < r.remaining() ? descriptors_length : r.remaining();
  const uint8_t* base = r.cursor();
  size_t at = 0;
  while (at < block) {
    be_reader d(base + at, block - at);
    uint16_t tag = 0;
    uint64_t length = 0;
    // Only tags 0 to 3 are walked: tag 3 has a 3-byte length field, the others a 1-byte one. An
    // unknown tag or a descriptor past the block ends the walk, yet the asset stays valid.
    if (!d.u16(tag) || tag > 3 || !d.uint(tag == 3 ? 3 : 1, length) || length > d.remaining())
      break;
    // whole spans the tag, the length field and the body, so at lands on the next descriptor.
    const size_t whole = d.position() + static_cast<size_t>(length);
    if (tag == MPU_timestamp_descriptor::tag) {
      // The descriptor gets its own tag bytes as well and checks the tag again.
      auto ts = std::make_shared<MPU_timestamp_descriptor>(base + at, static_cast<int>(whole));
      if (ts->valid()) mpu_timestamps_.push_back(std::move(ts));
    }
    at += whole;
  }
  return true;
}

// ---------------------------------------------------------------------------
// MP_table_pelk

MP_table_pelk::MP_table_pelk(const unsigned char* table, int length) {
  // Reads table_id at 0, the version at 1, a u16 length at 2 and the mode in the low 2 bits of
  // byte 4. At least 7 bytes are needed.
  const size_t size = to_size(length);
  if (table == nullptr || size < 7) return;
  table_id_ = table[0];
  if (table_id_ < kMPTableFirstId || table_id_ > kMPTableLastId || be16_at(table + 2) > size) {
    PELK_LOG(2, 0) << "MP_table_pelk::MP_table_pelk - not read; table_id=" << table_id_
                   << " length=" << be16_at(table + 2) << " size=" << size;
    return;
  }
  valid_ = true;
  version_ = table[1];
  mode_ = table[4] & 0x03;
  // Other modes leave the table valid but with no package id, descriptors or assets.
  if (mode_ == 0) read_mode_0(table, size);
}

// In mode 0, the package id length L is at 5 and the id at 6, a u16 descriptors length D is at 6 +
// L, the descriptors start at 8 + L, and the asset count byte sits at 8 + L + D. With L = 4, D is
// at 10 and the descriptors start at 12; the size must be at least 14.
void MP_table_pelk::read_mode_0(const unsigned char* p, size_t size) {
  const size_t L = p[5];
  if (size < 10 + L) {
    PELK_LOG(2, 0) << "MP_table_pelk::read_mode_0 - package id past the table; L=" << L
                   << " size=" << size;
    return;
  }
  package_id_.assign(reinterpret_cast<const char*>(p + 6), L);
  const size_t D = be16_at(p + 6 + L);
  const size_t descriptors_begin = 8 + L;
  const size_t descriptors_end = descriptors_begin + D;
  // Descriptors are clipped to the bytes at hand. A false result, from an unknown tag, stops the
  // parse before the assets.
  if (!read_descriptors(p, descriptors_begin, descriptors_end < size ? descriptors_end : size))
    return;
  if (descriptors_end >= size) return;  // no asset count at hand

  const size_t count = p[descriptors_end];
  size_t at = descriptors_end + 1;
  // Stops at the count, at the end of the bytes, or at the first invalid asset; the assets read
  // before that are kept.
  for (size_t i = 0; i < count && at < size; ++i) {
    asset_data asset(p + at, static_cast<int>(size - at));
    if (!asset.valid()) break;
    // The declared asset size may reach past the bytes; at >= size then ends the loop.
    at += asset.get_size();
    assets_.push_back(std::move(asset));
  }
}

// Each descriptor is a u16 tag, a length field whose width comes from descriptor_length_size (tag
// 1: 2, 2: 1, 3: 2, 4: 4), then the body. Only tags outside 1 to 15 give false; every other stop
// gives true, so the assets are still read.
bool MP_table_pelk::read_descriptors(const unsigned char* p, size_t at, size_t end) {
  while (at < end) {
    be_reader r(p + at, end - at);
    uint16_t tag = 0;
    uint64_t length = 0;
    // Fewer than 2 bytes left ends the block normally.
    if (!r.u16(tag)) return true;
    if (tag < 1 || tag > 15) {
      PELK_LOG(2, 0) << "MP_table_pelk::read_descriptors - unknown tag ends the table; tag=" << tag;
      return false;
    }
    if (tag > 4) {
      // The width of its length field is not known: the rest of the block
      // is skipped, the assets after it are still read.
      PELK_LOG(1, 0) << "MP_table_pelk::read_descriptors - skipped from tag=" << tag;
      return true;
    }
    if (!r.uint(static_cast<size_t>(descriptor_length_size[tag]), length) ||
        length > r.remaining()) {
      PELK_LOG(2, 0) << "MP_table_pelk::read_descriptors - descriptor past the table; tag=" << tag
                     << " length=" << length;
      return true;
    }
    const size_t whole = r.position() + static_cast<size_t>(length);
    descriptors_.push_back(std::make_shared<descriptor_container>(p + at, static_cast<int>(whole)));
    at += whole;
  }
  return true;
}

// ---------------------------------------------------------------------------
// MC_message

int MC_message::get_measurement_period_mode(const unsigned char* p, size_t size, unsigned& period,
                                            unsigned& first, unsigned& second) {
  // The outputs are zeroed first. first may be set even when second is not at hand and the result
  // is -1.
  period = first = second = 0;
  if (p == nullptr || size < 6) return -1;
  unsigned L = be16_at(p + 3);
  // Checks the u16 id, a nonzero u16 length L at 3, and that the six high bits of byte 5 are set;
  // the mode is the low 2 bits.
  if (be16_at(p) != kMCMessageId || L == 0 || (p[5] & 0xFC) != 0xFC) return -1;
  const int mode = p[5] & 0x03;
  if (mode == 3) return 3;
  size_t at = 6;
  // Mode 1 reads a u32 period at 6 and the values at 10 and 14; modes 0 and 2 read the values at 6
  // and 10. L is reduced by the mode byte (and the period) before it is checked against the
  // values. For mode 1 with L = 13, 13 - 5 = 8, so both values are read.
  if (mode == 1) {
    if (L < 5 || size < 10) return -1;
    period = be32_at(p + 6);
    L -= 5;
    at = 10;
  } else {
    L -= 1;
  }
  if (L < 4 || size < at + 4) return -1;
  first = be32_at(p + at);
  if (L < 8 || size < at + 8) return -1;
  second = be32_at(p + at + 4);
  return mode;
}

// ---------------------------------------------------------------------------
// AL_FEC_message

AL_FEC_message::AL_FEC_message(const unsigned char* p, size_t size) {
  // Reads only the 5-byte header. Version and length are kept even when the id is not AL-FEC;
  // valid_ is then false.
  be_reader r(p, size);
  uint16_t id = 0, length = 0;
  uint8_t version = 0;
  if (!r.u16(id) || !r.u8(version) || !r.u16(length)) return;
  version_ = version;
  length_ = length;
  valid_ = id == kALFECMessageId;
}

// ---------------------------------------------------------------------------
// AF_message_header

bool AF_message_header::write_header(unsigned char* body, int* count, int n, bool long_entries,
                                     unsigned /*last_argument*/) {
  // body holds n entries from byte 1, each 7 bytes (a u16, a u32 sequence number at +2, a count k
  // at +6) plus k bytes, and 2 more with long_entries. All the sequence numbers are read first;
  // then the start of body is overwritten with an 8-byte header and an M-byte bitmask. *count is
  // the room and loses 8 + M. Offsets are unsigned differences from the first entry, so the first
  // must be the lowest.
  constexpr int kMaxEntries = 127;
  constexpr size_t kEntryHead = 7;  // u16, u32 sequence number, u8 k
  if (body == nullptr || count == nullptr || n < 1 || n > kMaxEntries) return false;
  const size_t room = to_size(*count);

  // Every sequence number is taken before the body overwrites the entries.
  uint32_t sequence[kMaxEntries];
  size_t at = 1;
  for (int i = 0; i < n; ++i) {
    // The test is written as at > room - kEntryHead so the subtraction cannot wrap. It covers each
    // entry head only, not its trailing k bytes.
    if (room < kEntryHead || at > room - kEntryHead) {
      PELK_LOG(3, 0) << "AF_message_header::write_header - entries past the room; n=" << n
                     << " entry=" << i << " room=" << room;
      return false;
    }
    sequence[i] = be32_at(body + at + 2);
    at += kEntryHead + body[at + 6] + (long_entries ? 2 : 0);
  }

  const uint32_t F = sequence[0];
  // M is the number of mask bytes spanning first to last. With first 100 and last 117, (17 >> 3) +
  // 1 = 3 bytes cover 100 to 123. Numbers beyond the capped mask are counted in left_out.
  size_t M = ((sequence[n - 1] - F) >> 3) + 1;
  if (M > static_cast<size_t>(max_mask_length)) M = max_mask_length;
  if (8 + M > room) {
    PELK_LOG(3, 0) << "AF_message_header::write_header - body past the room; M=" << M
                   << " room=" << room;
    return false;
  }

  // The header is 0, the length M + 5, 0x3F, F as a big-endian u32, then M.
  body[0] = 0;
  body[1] = static_cast<unsigned char>(M + 5);
  body[2] = 0x3F;
  body[3] = static_cast<unsigned char>(F >> 24);
  body[4] = static_cast<unsigned char>(F >> 16);
  body[5] = static_cast<unsigned char>(F >> 8);
  body[6] = static_cast<unsigned char>(F);
  body[7] = static_cast<unsigned char>(M);
  unsigned char* mask = body + 8;
  std::memset(mask, 0, M);
  int left_out = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t d = sequence[i] - F;
    if (d >= 8 * M) {
      ++left_out;
      continue;
    }
    // Bit 7 of mask byte 0 stands for F itself; d = 10 sets 0x20 in byte 1.
    mask[d >> 3] |= static_cast<unsigned char>(0x80 >> (d & 7));
  }
  if (left_out) {
    PELK_LOG(3, 0) << "AF_message_header::write_header - beyond the mask, not requested now; "
                      "first="
                   << F << " left_out=" << left_out;
  }
  *count -= static_cast<int>(8 + M);
  return true;
}

// ---------------------------------------------------------------------------
// RQF_message

RQF_message::RQF_message(char version, unsigned a, unsigned b, unsigned c, unsigned d, unsigned e,
                         unsigned f)
    : version_(version), values_{a, b, c, d, e, f} {}

bool RQF_message::serialize(unsigned char** out, int& room) const {
  // A fixed 26 bytes: a 5-byte message header with length 21, one byte from values_[0] (its low
  // byte only), then five u32 values.
  constexpr int kSize = 26;
  if (out == nullptr || *out == nullptr || room < kSize) return false;
  be_writer w(*out, kSize);
  w.u16(kRQFMessageId);
  w.u8(static_cast<uint8_t>(version_));
  w.u16(kSize - 5);
  w.u8(static_cast<uint8_t>(values_[0]));
  for (int i = 1; i < 6; ++i) w.u32(values_[i]);
  w.commit(out, room);
  return true;
}

// ---------------------------------------------------------------------------
// ARQF_message

ARQF_message::ARQF_message(unsigned char version,
                           std::list<std::pair<unsigned short, unsigned>> entries)
    : version_(version), entries_(std::move(entries)) {}

bool ARQF_message::serialize(unsigned char** out, int& room) const {
  // Writes a 5-byte header, a u8 entry count, then 6 bytes (u16, u32) per entry, with the length
  // field 1 + 6n. With 3 entries that is 24 bytes and length 19. The count byte limits n to 255.
  if (out == nullptr || *out == nullptr || room < 6) return false;
  const size_t n = entries_.size();
  if (n >= 256 || static_cast<size_t>(room) < 6 + 6 * n) return false;
  be_writer w(*out, 6 + 6 * n);
  w.u16(kARQFMessageId);
  w.u8(version_);
  w.u16(static_cast<uint16_t>(1 + 6 * n));
  w.u8(static_cast<uint8_t>(n));
  for (const auto& e : entries_) {
    w.u16(e.first);
    w.u32(e.second);
  }
  w.commit(out, room);
  return true;
}
