#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/network/MMT_signalling_tables.h"

// The signalling the broadcaster's MMT mode sends and the feedback it takes
// back: package access messages carrying an MP table (mode 0) with each
// asset's MPU timestamps, measurement configuration messages (modes 0, 1
// and 3), MMTP signalling packets around them, and the recognition of the
// client's reports. Messages are written with the client's own record
// writers where it has them. Stateless functions; any thread.

struct mmt_asset_entry {
  asset_id id;
  uint32_t asset_type = 0;             // four characters, e.g. 'mpu '
  std::vector<MPU_timestamp> mpu_times;  // NTP 64-bit presentation times
};

// The package access message (id 0, the given version) holding one MP table
// (id 0x20, mode 0) of package_id and the assets. Every length field counts
// the bytes after it. Empty when a field does not fit its width (package id
// or asset id over 255 bytes, a table over 65535 bytes).
std::vector<uint8_t> make_package_access_message(const std::string& package_id,
                                                 const std::vector<mmt_asset_entry>& assets, uint8_t version);

// The measurement configuration message 0x0205: mode 0 (start and stop
// times), 1 (period, start time, stop time 0 for a periodic measurement) or
// 3 (no times), times in 1/65536 s. Empty for another mode.
std::vector<uint8_t> make_measurement_configuration_message(uint8_t version, int mode, uint32_t period,
                                                            uint32_t start, uint32_t stop);

// The AL-FEC message 0x0203 announcing the FEC of packet_id's flow: the
// message header (id, version, u16 length of the body), then one flow: u8
// flow count 1, u8 flow id 0, u16 packet_id, the code letter ('U': the
// GF(2^8) code), u16 source symbols and u16 repair symbols per block. The
// client reads the header; the body is this broadcaster's own summary.
std::vector<uint8_t> make_al_fec_message(uint8_t version, uint16_t packet_id, int source_symbols,
                                         int repair_symbols);

// An MMTP signalling packet (type 2, no AL-FEC) of packet_id carrying
// message whole (fragmentation indicator 0).
buffer_ptr make_mmt_signalling_packet(uint16_t packet_id, uint32_t timestamp, uint32_t sequence,
                                      const std::vector<uint8_t>& message);

// The message in an MMTP signalling packet: its id (e.g. 0x0207 ARQ request,
// 0x0208 RQF, 0x020A ARQF) and where the message starts; -1 when the bytes
// are not a whole version-01 signalling packet with a message header.
int mmt_signalling_message_id(const unsigned char* p, size_t size, size_t* message_at = nullptr);
