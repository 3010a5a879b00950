/*
 * Reads the two packet header flavours for the progressive queue. The native reader sizes the
 * payload header through PayloadHeader2 and reads the key, stream index and end-of-file from it.
 * The MMT reader takes the MMTP header plus the 12-byte GFD header, the key from RAP, end-of-file
 * from the GFD B flag, and stream index 0. Both set_parameters move the handle past the header, so
 * the caller sees only the transport stream.
 */
#include "core/client/ready_queue_progressive_helper.h"

#include "core/client/payload_header.h"
#include "core/common/logging.h"
#include "core/network/MMTP_v1.h"

int pelk_ready_queue_progressive_helper::header_size(buffer_ptr const& packet) {
  const int hs = PayloadHeader2::header_size(packet.data(), packet.payload_size(), true);
  // -1 when the header cannot be read or runs past the payload.
  return hs >= 0 && static_cast<uint32_t>(hs) <= packet.payload_size() ? hs : -1;
}

bool pelk_ready_queue_progressive_helper::set_parameters(bool& key, int& stream_index, bool& eof,
                                                         buffer_ptr& packet) {
  const int hs = header_size(packet);
  if (hs < 0 || packet.payload_size() < 2) return false;
  const uint8_t* p = packet.data();
  key = PayloadHeader2::key_frame(p[0]);
  stream_index = PayloadHeader2::stream_index(p, packet.payload_size());
  eof = PayloadHeader2::eof(p, packet.payload_size());
  const unsigned end = packet.payload_size() - static_cast<unsigned>(hs);
  packet.set_offset(packet.offset() + hs);
  packet.set_payload_size(end);
  return true;
}

int mmt_ready_queue_progressive_helper::header_size(buffer_ptr const& packet) {
  const int mmtp = MMTP_v1::get_size(packet.data(), packet.payload_size());
  // -1 when the MMTP size is unreadable or MMTP plus GFD header exceeds the payload.
  if (mmtp < 0 || static_cast<uint32_t>(mmtp + kGfdHeader) > packet.payload_size()) return -1;
  return mmtp + kGfdHeader;
}

bool mmt_ready_queue_progressive_helper::set_parameters(bool& key, int& stream_index, bool& eof,
                                                        buffer_ptr& packet) {
  const int hs = header_size(packet);
  if (hs < 0) return false;
  const uint8_t* p = packet.data();
  const size_t size = packet.payload_size();
  const int rap = MMTP_v1::get_RAP(p, size);
  // An unknown RAP (-1) is logged and treated as not a key frame.
  if (rap == -1) PELK_LOG(3, 0) << "ready_queue_progressive::GetFrame - RAP == -1";
  key = rap == 1;
  stream_index = 0;
  // The GFD header follows the MMTP header, so its B flag is read there.
  const int mmtp = hs - kGfdHeader;
  eof = MMTP_payload_GFD::get_B(p + mmtp, size - static_cast<size_t>(mmtp));
  packet.set_offset(packet.offset() + hs);
  packet.set_payload_size(static_cast<unsigned>(size - static_cast<size_t>(hs)));
  return true;
}

// When the offset is at least 12, the handle is widened back to byte 0, so the bytes before the
// offset are stored too. Offset 20 with size 100 becomes offset 0 with size 120; smaller offsets
// are left as they are.
void mmt_ready_queue_progressive_helper::fix_offset(buffer_ptr& packet) {
  if (packet.offset() >= kGfdHeader) {
    const unsigned end = packet.payload_size() + static_cast<unsigned>(packet.offset());
    packet.set_offset(0);
    packet.set_payload_size(end);
  }
}
