/*
 * Implements the two header readers the ready queue uses. The native one parses the payload header
 * at the packet's offset through PayloadHeader2. The MMT one first reads the MMTP header at the
 * buffer's start, then either parses the native header (payload-header-2 flag set) or skips the
 * MMT payload header. Only set_buffer moves an offset; the other calls just read through the
 * handle. set_offset falls back to the payload end when the header size is unreadable or too
 * large, so the reader gets an empty payload rather than one running past the end.
 */
#include "core/client/ready_queue_helper.h"

#include "core/client/payload_header.h"
#include "core/common/logging.h"
#include "core/network/MMTP_v1.h"

namespace {

// The bytes of a packet's buffer from its start (where an MMT packet keeps
// its MMTP header) to its payload end.
struct buffer_bytes {
  // A negative offset gives size 0, so MMTP reads on it fail instead of reaching outside the
  // buffer. Example: offset 16 and payload 1300 give 1316 bytes from the buffer start.
  explicit buffer_bytes(buffer_ptr const& b)
      : p(b.data() - b.offset()), size(b.offset() >= 0 ? static_cast<size_t>(b.offset()) + b.payload_size() : 0) {}
  const uint8_t* p;
  size_t size;
};

// The MMT payload-header size of a packet and whether a native payload
// header takes its place; -1 when the MMTP header is not at hand.
int mmt_payload_size(buffer_ptr const& packet, bool& native_header) {
  const buffer_bytes b(packet);
  // A negative size means the MMTP header cannot be read from these bytes.
  if (MMTP_v1::get_size(b.p, b.size) < 0) return -1;
  native_header = MMTP_v1::get_payloadheader2_flag(b.p, b.size) != 0;
  // With the flag set the MMT payload-header size is 0, since the native header is parsed at the
  // offset instead.
  return native_header ? 0 : MMTP_v1::get_payload_size(b.p, b.size);
}

}  // namespace

int pelk_ready_queue_helper::get_header_size(delayed_buffer& d) {
  if (d.packet == nullptr) return -1;
  return PayloadHeader2::header_size(d.packet.data(), d.packet.payload_size(), d.progressive);
}

uint8_t* pelk_ready_queue_helper::set_buffer(delayed_buffer& d, buffer_ptr& work) {
  // The seed offset counts from the working copy's data; a negative one yields null, so nothing is
  // decrypted.
  const int seed = PayloadHeader2::seed_offset(work.data(), work.payload_size(), d.progressive);
  return seed < 0 ? nullptr : work.data() + seed;
}

bool pelk_ready_queue_helper::is_eof(buffer_ptr const& packet) {
  return PayloadHeader2::eof(packet.data(), packet.payload_size());
}

int pelk_ready_queue_helper::set_offset(buffer_ptr& packet, bool* key, bool* eof, int* index) {
  const uint32_t size = packet.payload_size();
  const uint8_t* p = packet.data();
  // The key bit comes from the first payload byte; an empty payload reports no key frame.
  if (key != nullptr) *key = size >= 1 && PayloadHeader2::key_frame(p[0]);
  if (eof != nullptr) *eof = false;
  if (index != nullptr) *index = 0;
  const int hs = PayloadHeader2::header_size(p, size, false);
  // Example: size 10 and hs 12 return offset + 10, the payload end, leaving an empty payload.
  if (hs < 0 || static_cast<uint32_t>(hs) > size) return packet.offset() + static_cast<int>(size);
  return packet.offset() + hs;
}

bool pelk_ready_queue_helper::is_sync(buffer_ptr const& packet) {
  return packet.payload_size() >= 1 && PayloadHeader2::key_frame(packet.data()[0]);
}

int mmt_ready_queue_helper::get_header_size(delayed_buffer& d) {
  if (d.packet == nullptr) return -1;
  bool native_header = false;
  const int mmt = mmt_payload_size(d.packet, native_header);
  if (mmt < 0) return -1;
  if (!native_header) return mmt;
  return PayloadHeader2::header_size(d.packet.data(), d.packet.payload_size(), d.progressive);
}

uint8_t* mmt_ready_queue_helper::set_buffer(delayed_buffer& d, buffer_ptr& work) {
  bool native_header = false;
  const int mmt = mmt_payload_size(work, native_header);
  if (mmt < 0) return nullptr;
  if (!native_header) {
    // The offset moves past the MMT payload header only when that header fits in the payload. Both
    // ways the result is null, so the packet is neither decrypted nor expanded.
    if (static_cast<uint32_t>(mmt) <= work.payload_size()) work.set_offset(work.offset() + mmt);
    return nullptr;
  }
  const int seed = PayloadHeader2::seed_offset(work.data(), work.payload_size(), d.progressive);
  return seed < 0 ? nullptr : work.data() + seed;
}

bool mmt_ready_queue_helper::is_eof(buffer_ptr const& packet) {
  const buffer_bytes b(packet);
  const int header = MMTP_v1::get_size(b.p, b.size);
  if (header < 0) return false;
  if (MMTP_v1::get_payloadheader2_flag(b.p, b.size) != 0)
    return PayloadHeader2::eof(packet.data(), packet.payload_size());
  if (MMTP_v1::get_type(b.p, b.size) != 1) return false;  // only file delivery has the bit
  // The B bit is read from the file-delivery header just after the MMTP header, over the bytes
  // left behind it.
  return MMTP_payload_GFD::get_B(b.p + header, b.size - static_cast<size_t>(header));
}

int mmt_ready_queue_helper::set_offset(buffer_ptr& packet, bool* key, bool* eof, int* index) {
  const buffer_bytes b(packet);
  const int rap = MMTP_v1::get_RAP(b.p, b.size);
  // A RAP of -1 is logged and then reported as not a key frame.
  if (rap == -1) PELK_LOG(3, 0) << "buffer_ptr ready_queue::GetFrame - RAP == -1";
  if (key != nullptr) *key = rap == 1;
  if (eof != nullptr) *eof = is_eof(packet);
  if (index != nullptr) *index = 0;
  // Without the flag the payload starts at the current offset, already past the MMTP header.
  if (MMTP_v1::get_payloadheader2_flag(b.p, b.size) == 0) return packet.offset();
  const int hs = PayloadHeader2::header_size(packet.data(), packet.payload_size(), false);
  if (hs < 0 || static_cast<uint32_t>(hs) > packet.payload_size())
    return packet.offset() + static_cast<int>(packet.payload_size());
  return packet.offset() + hs;
}

bool mmt_ready_queue_helper::is_sync(buffer_ptr const& packet) {
  const buffer_bytes b(packet);
  const int rap = MMTP_v1::get_RAP(b.p, b.size);
  if (rap == -1) PELK_LOG(3, 0) << "ready_queue::frame_ready - RAP == -1";
  return rap == 1;
}
