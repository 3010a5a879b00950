#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// MMT signalling messages (ISO/IEC 23008-1 layouts where this system reads
// them, its own where it writes them; all fields big-endian). A message
// follows the MMTP header and the signalling payload header of a type-2
// packet and begins with a u16 message id and a u8 version.
//
// Read: the package access message (0x0000) with its MP table, the AL-FEC
// message (0x0203) and the measurement configuration message (0x0205).
// Written: the ARQ request body (0x0207), the reception quality feedback
// (0x0208) and the ARQ feedback list (0x020A).
//
// Every reader takes the bytes and their count; no length field read from
// them lets a read or a copy go past that count. Plain records, used by one
// thread at a time.

// Message header, 3 bytes: u16 message id, u8 version.
class MMT_message_header {
 public:
  MMT_message_header(int id, unsigned char version);
  // False, nothing written, when room is below 3.
  bool serialize(unsigned char** out, int& room) const;
  // The received fields; -1 when not at hand.
  static int get_message_id(const unsigned char* p, size_t size);
  static int get_version(const unsigned char* p, size_t size);
  static int get_size() { return 3; }

 private:
  int id_;
  unsigned char version_;
};

// The package access message as the network source reads it: u16 id 0,
// u8 version, u32 length, u8 table count n, n entries (u8 table id, u8
// table version, u16 table length), then the tables in entry order.
class PA_message_low_delay {
 public:
  // The first table with table_id, or null when the message is not a package
  // access message, has no such table, or the table does not lie whole
  // within length. table_length, when given, receives the table's length
  // from its entry (the bytes to hand to the table's reader).
  static const unsigned char* find_table(const unsigned char* message, int length, int table_id,
                                         int* table_length = nullptr);
};

// Base of the records held in MP tables.
class descriptor {
 public:
  virtual ~descriptor() = default;
  // The record's size on the wire.
  virtual int get_size() const = 0;
  // Writes the record; false, nothing written, when it does not fit or has
  // no wire form.
  virtual bool serialize(unsigned char** out, int& room) const = 0;
};

// A descriptor kept whole (tag, length field and bytes) in its own copy.
class descriptor_container : public descriptor {
 public:
  descriptor_container(const unsigned char* p, int size);
  int get_size() const override { return static_cast<int>(bytes_.size()); }
  bool serialize(unsigned char** out, int& room) const override;
  // The u16 tag; -1 when fewer than 2 bytes are held.
  int get_tag() const;
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

struct MPU_timestamp {
  uint32_t mpu_sequence_number = 0;
  uint64_t mpu_presentation_time = 0;  // NTP 64-bit format
};

// MPU timestamp descriptor, tag 0x0001: u16 tag, u8 length n, n / 12
// entries of u32 mpu_sequence_number and u64 mpu_presentation_time.
class MPU_timestamp_descriptor : public descriptor {
 public:
  static constexpr int tag = 0x0001;

  explicit MPU_timestamp_descriptor(std::vector<MPU_timestamp> entries);
  // Reads the descriptor when its tag is 1 and the bytes given hold it whole
  // (3 + n); else it stays empty and valid() is false.
  MPU_timestamp_descriptor(const unsigned char* p, int size);
  // 3 + 12 x entries.
  int get_size() const override;
  // False also when the entries do not fit the length byte (above 21).
  bool serialize(unsigned char** out, int& room) const override;

  bool valid() const { return valid_; }
  const std::vector<MPU_timestamp>& entries() const { return entries_; }

 private:
  bool valid_ = false;
  std::vector<MPU_timestamp> entries_;
};

struct asset_id {
  uint32_t scheme = 0;
  std::string text;
};

// Identifier mapping of type 0: u8 identifier type 0, u32 asset id scheme,
// u8 length L, L bytes asset id.
class identifier_mapping_type_0 : public descriptor {
 public:
  explicit identifier_mapping_type_0(asset_id id);
  int get_size() const override { return static_cast<int>(id_.text.size()) + 6; }
  // False also when the asset id is longer than 255 bytes.
  bool serialize(unsigned char** out, int& room) const override;
  const asset_id& get_asset_id() const { return id_; }

 private:
  asset_id id_;
};

// One location entry of an asset: u8 location type and a fixed number of
// bytes by type, held raw (type byte included). Types 5, 6 and above 12 are
// not supported: such an entry is held empty with type 7 and takes no
// bytes, so the next entry is read at the same place.
class MMT_general_location_info : public descriptor {
 public:
  // Reads the entry when all its bytes lie within size; else valid() is
  // false and nothing is held.
  MMT_general_location_info(const unsigned char* p, int size);
  // The bytes held (0 for an unsupported type).
  int get_size() const override { return static_cast<int>(bytes_.size()); }
  // Location entries are not written: nothing, false.
  bool serialize(unsigned char** out, int& room) const override;
  // The entry size for a type: the table value plus 1; 0 for types 5, 6,
  // negative and above 12.
  static int get_size(int type);
  // The received type byte; -1 when not at hand.
  static int get_type(const unsigned char* p, int size);

  bool valid() const { return valid_; }
  int location_type() const { return location_type_; }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  bool valid_ = false;
  int location_type_ = 7;
  std::vector<unsigned char> bytes_;
};

// One asset of an MP table: identifier mapping, 4-byte asset type, clock
// relation flags (skipped), location entries, then u16 length and the
// asset's descriptors, of which the MPU timestamp descriptors are kept.
class asset_data {
 public:
  // Reads one asset from its first byte; valid() is false when its fixed
  // parts do not lie within size or its identifier type is not 0.
  asset_data(const unsigned char* p, int size);

  bool valid() const { return valid_; }
  // Where the asset ends (after its declared descriptors), from its first
  // byte; may exceed the bytes given when the descriptors run past them.
  size_t get_size() const { return size_; }
  const identifier_mapping_type_0& get_identifier_mapping() const { return identifier_mapping_; }
  const asset_id& get_asset_id() const { return identifier_mapping_.get_asset_id(); }
  uint32_t get_asset_type() const { return asset_type_; }
  const std::vector<MMT_general_location_info>& locations() const { return locations_; }
  const std::vector<std::shared_ptr<MPU_timestamp_descriptor>>& mpu_timestamps() const {
    return mpu_timestamps_;
  }

 private:
  bool read(const unsigned char* p, size_t size);

  bool valid_ = false;
  size_t size_ = 0;
  identifier_mapping_type_0 identifier_mapping_{asset_id{}};
  uint32_t asset_type_ = 0;
  std::vector<MMT_general_location_info> locations_;
  std::vector<std::shared_ptr<MPU_timestamp_descriptor>> mpu_timestamps_;
};

// The MP table as this system reads it (mode 0 only): u8 table id 0x11 to
// 0x20, u8 version, u16 length, u8 mode (bits 1..0), u8 length L and the
// package id, u16 length D and the table's descriptors, u8 asset count and
// the assets.
class MP_table_pelk {
 public:
  MP_table_pelk(const unsigned char* table, int length);

  // True when the table header passed its checks (id, length, bytes given).
  bool valid() const { return valid_; }
  int get_table_id() const { return table_id_; }
  int get_version() const { return version_; }
  int get_mode() const { return mode_; }
  const std::string& package_id() const { return package_id_; }
  const std::vector<std::shared_ptr<descriptor>>& descriptors() const { return descriptors_; }
  const std::vector<asset_data>& assets() const { return assets_; }

 private:
  void read_mode_0(const unsigned char* p, size_t size);
  // Reads the table descriptors of [at, end); false when an unknown tag
  // ends the whole table.
  bool read_descriptors(const unsigned char* p, size_t at, size_t end);

  bool valid_ = false;
  int table_id_ = 0;
  int version_ = 0;
  int mode_ = 0;
  std::string package_id_;
  std::vector<std::shared_ptr<descriptor>> descriptors_;
  std::vector<asset_data> assets_;
};

// The measurement configuration message, 0x0205.
class MC_message {
 public:
  // The mode (0 to 3) and its values, or -1. Sets the three outputs to 0
  // first; a value is read only when both the message's length and the
  // bytes given cover it (a value read before a failure keeps its value).
  static int get_measurement_period_mode(const unsigned char* p, size_t size, unsigned& period,
                                         unsigned& first, unsigned& second);
};

// The AL-FEC message, 0x0203. Its arrival is logged; nothing of its body
// is used, so only the header and length are read.
class AL_FEC_message {
 public:
  AL_FEC_message(const unsigned char* p, size_t size);
  // True when the header and length were at hand and the id is 0x0203.
  bool valid() const { return valid_; }
  int get_version() const { return version_; }
  int get_length() const { return length_; }

 private:
  bool valid_ = false;
  int version_ = 0;
  int length_ = 0;
};

// The ARQ request body, 0x0207: 0, mask length M + 5, 0x3F, u32 first
// requested sequence number F, u8 M, M mask bytes (the bit of sequence s in
// byte (s - F) >> 3 at bit 7 - ((s - F) & 7)).
class AF_message_header {
 public:
  // The most mask bytes a request carries: M + 5 must fit its byte.
  static constexpr int max_mask_length = 250;

  // Turns the n request entries that the request builder wrote at body + 1
  // (u16, u32 sequence number, u8 k, k bytes, 2 more with long_entries)
  // into the ARQ body, in place. *count is the room from body on; on success
  // it is lowered by 8 + M. Sequence numbers more than 8 x 250 - 1 after the
  // first are left out of this request (logged). False, nothing written,
  // when n is not 1 to 127, an entry does not begin 7 bytes before the end
  // of the room, or the body does not fit. last_argument has no effect.
  static bool write_header(unsigned char* body, int* count, int n, bool long_entries,
                           unsigned last_argument);
  static int get_size() { return 1; }
};

// Reception quality feedback, 0x0208, 26 bytes: header, u16 length 21, the
// low byte of a, then b to f as u32.
class RQF_message {
 public:
  RQF_message(char version, unsigned a, unsigned b, unsigned c, unsigned d, unsigned e, unsigned f);
  // False, nothing written, when room is below 26.
  bool serialize(unsigned char** out, int& room) const;

 private:
  char version_;
  unsigned values_[6];
};

// ARQ feedback list, 0x020A: header, u16 length 1 + 6n, u8 n, n entries of
// u16 identifier and u32 value.
class ARQF_message {
 public:
  ARQF_message(unsigned char version, std::list<std::pair<unsigned short, unsigned>> entries);
  // False, nothing written, when room is below 6 + 6n or n is 256 or more.
  bool serialize(unsigned char** out, int& room) const;

 private:
  unsigned char version_;
  std::list<std::pair<unsigned short, unsigned>> entries_;
};
