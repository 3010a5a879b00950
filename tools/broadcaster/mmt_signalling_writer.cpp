/*
 * Builds MMT signalling bytes by hand. Fixed-width big-endian fields are appended with put, length
 * fields start as zero placeholders and are patched with set_be16 once the bytes after them are
 * known, and records that have their own writer are serialized in place. The package access
 * message nests asset entries inside an MP table inside the message, while the other messages
 * carry a short flat body. Packets wrap a message behind the MMTP and signalling headers, and
 * message recognition walks back over those headers.
 */
#include "tools/broadcaster/mmt_signalling_writer.h"

#include <algorithm>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/network/MMTP_v1.h"
#include "core/network/be_writer.h"

namespace {

constexpr int kMpTableId = 0x20;
constexpr int kPackageAccessId = 0x0000;
constexpr int kAlFecId = 0x0203;
constexpr int kMeasurementConfigurationId = 0x0205;
constexpr int kSignallingType = 2;
constexpr size_t kMaxTimestampsPerDescriptor = 255 / 12;

// Appends the lowest bytes of v, as many as the bytes argument says, most significant first:
// put(out, 0x0205, 2) adds 0x02 then 0x05.
void put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites two bytes already in out; used to fill a length placeholder after its contents are
// written.
void set_be16(std::vector<uint8_t>& out, size_t at, size_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

// Appends a record through its own writer.
void append(std::vector<uint8_t>& out, const descriptor& d) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(d.get_size()));
  unsigned char* p = out.data() + at;
  int room = d.get_size();
  // If serialization fails, the vector is cut back to where it was, so no partial record is left
  // behind.
  if (!d.serialize(&p, room)) out.resize(at);
}

// One asset: identifier mapping, asset type, no clock relation, no
// locations, then its MPU timestamp descriptors (21 entries each at most).
bool append_asset(std::vector<uint8_t>& out, const mmt_asset_entry& asset) {
  if (asset.id.text.size() > 255) return false;
  append(out, identifier_mapping_type_0(asset.id));
  put(out, asset.asset_type, 4);
  out.push_back(0);  // asset clock relation flag
  out.push_back(0);  // location count
  const size_t length_at = out.size();
  put(out, 0, 2);
  // Timestamps are split across descriptors of at most 21 each: 50 times give descriptors of 21,
  // 21 and 8. No times gives no descriptor and a length of 0.
  for (size_t i = 0; i < asset.mpu_times.size(); i += kMaxTimestampsPerDescriptor) {
    const size_t end = std::min(asset.mpu_times.size(), i + kMaxTimestampsPerDescriptor);
    append(out, MPU_timestamp_descriptor(std::vector<MPU_timestamp>(asset.mpu_times.begin() + static_cast<long>(i),
                                                                    asset.mpu_times.begin() + static_cast<long>(end))));
  }
  // The length counts the descriptor bytes after the 2-byte field itself.
  const size_t length = out.size() - length_at - 2;
  if (length > 0xFFFF) return false;
  set_be16(out, length_at, length);
  return true;
}

}  // namespace

std::vector<uint8_t> make_package_access_message(const std::string& package_id,
                                                 const std::vector<mmt_asset_entry>& assets, uint8_t version) {
  if (package_id.size() > 255 || assets.size() > 255) return {};
  std::vector<uint8_t> table;
  table.push_back(kMpTableId);
  table.push_back(version);
  put(table, 0, 2);  // length, set below
  table.push_back(0xFC);  // mode 0
  table.push_back(static_cast<uint8_t>(package_id.size()));
  table.insert(table.end(), package_id.begin(), package_id.end());
  put(table, 0, 2);  // no table descriptors
  table.push_back(static_cast<uint8_t>(assets.size()));
  for (const mmt_asset_entry& a : assets) {
    if (!append_asset(table, a)) return {};
  }
  // The 4 bytes not counted are the table id, the version and the length field itself.
  if (table.size() - 4 > 0xFFFF) return {};
  set_be16(table, 2, table.size() - 4);

  std::vector<uint8_t> message;
  put(message, kPackageAccessId, 2);
  message.push_back(version);
  // The 1 + 4 covers the table count, table id, version and 2-byte table length written before the
  // table.
  put(message, 1 + 4 + table.size(), 4);  // the bytes after this field
  message.push_back(1);                   // one table
  message.push_back(kMpTableId);
  message.push_back(version);
  put(message, table.size(), 2);
  message.insert(message.end(), table.begin(), table.end());
  return message;
}

std::vector<uint8_t> make_measurement_configuration_message(uint8_t version, int mode, uint32_t period,
                                                            uint32_t start, uint32_t stop) {
  if (mode != 0 && mode != 1 && mode != 3) return {};
  std::vector<uint8_t> body;
  body.push_back(static_cast<uint8_t>(0xFC | mode));
  if (mode == 1) put(body, period, 4);
  // Body sizes: mode 0 is 9 bytes (flag byte, start, stop), mode 1 is 13, and mode 3 is only the
  // flag byte.
  if (mode != 3) {
    put(body, start, 4);
    put(body, stop, 4);
  }
  std::vector<uint8_t> message;
  put(message, kMeasurementConfigurationId, 2);
  message.push_back(version);
  put(message, body.size(), 2);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

std::vector<uint8_t> make_al_fec_message(uint8_t version, uint16_t packet_id, int source_symbols,
                                         int repair_symbols) {
  std::vector<uint8_t> body;
  body.push_back(1);  // one FEC flow
  body.push_back(0);  // its id
  put(body, packet_id, 2);
  body.push_back('U');
  // Counts are cast to 16 bits, so values above 65535 keep only their low bits.
  put(body, static_cast<uint16_t>(source_symbols), 2);
  put(body, static_cast<uint16_t>(repair_symbols), 2);
  std::vector<uint8_t> message;
  put(message, kAlFecId, 2);
  message.push_back(version);
  put(message, body.size(), 2);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

buffer_ptr make_mmt_signalling_packet(uint16_t packet_id, uint32_t timestamp, uint32_t sequence,
                                      const std::vector<uint8_t>& message) {
  // The buffer is sized to exactly both headers plus the message, and each serialize call advances
  // at through it.
  const int headers = MMTP_v1::get_size(false, false, 0) + MMTP_payload_signalling::get_size(false, false);
  const size_t size = static_cast<size_t>(headers) + message.size();
  buffer_ptr packet(new buffer_impl(static_cast<unsigned>(size)));
  unsigned char* at = packet.data();
  int room = static_cast<int>(size);
  MMTP_v1(false, FEC_type_none, false, false, kSignallingType, packet_id, timestamp, sequence, 0, 0xFF, 0, 0xFF,
          0xFF, 0xFF)
      .serialize(&at, room);
  MMTP_payload_signalling(0, 0).serialize(&at, room);
  if (!message.empty()) std::memcpy(at, message.data(), message.size());
  packet.set_payload_size(static_cast<unsigned>(size));
  return packet;
}

int mmt_signalling_message_id(const unsigned char* p, size_t size, size_t* message_at) {
  const int header = MMTP_v1::get_size(p, size);
  if (header <= 0 || MMTP_v1::get_type(p, size) != kSignallingType) return -1;
  const int signalling =
      MMTP_payload_signalling::get_size(p + header, size - static_cast<size_t>(header));
  if (signalling <= 0) return -1;
  const size_t at = static_cast<size_t>(header) + static_cast<size_t>(signalling);
  // Rejects a signalling header that claims more bytes than the packet holds.
  if (at > size) return -1;
  const int id = MMT_message_header::get_message_id(p + at, size - at);
  // message_at is written only when a message id was found.
  if (id >= 0 && message_at) *message_at = at;
  return id;
}
