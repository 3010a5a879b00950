/*
 * Turns payloads into MMTP data packets with a running sequence number and keeps the last kHistory
 * of them for retransmission. With AL-FEC, each data packet also gets the next SS_ID and joins the
 * open block. When the block reaches source_symbols packets, or flush is called, repair packets
 * are made from it under their own sequence counter. ARQ requests are matched against the history
 * by sequence number.
 */
#include "tools/broadcaster/mmtp_packetizer.h"

#include <algorithm>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/network/MMTP_v1.h"
#include "core/network/be_reader.h"
#include "core/network/be_writer.h"
#include "tools/broadcaster/mmt_signalling_writer.h"
#include "tools/broadcaster/native_fec_encoder.h"

namespace {

constexpr unsigned char kNoQos = 0xFF;
constexpr int kSsIdSize = 4;
constexpr int kArqRequestId = 0x0207;
constexpr unsigned char kRetransmittedFlag = 0x20;
constexpr unsigned char kGfdEndOfFile = 0x20;  // B, bit 5 of the first byte

buffer_ptr header_only(FEC_types fec, bool rap, int type, uint16_t packet_id, uint32_t timestamp,
                       uint32_t sequence, size_t body) {
  const size_t size = static_cast<size_t>(MMTP_header_size) + body;
  buffer_ptr packet(new buffer_impl(static_cast<unsigned>(size)));
  // Zero-filled so that any body bytes not written later are zero.
  std::memset(packet.data(), 0, size);
  unsigned char* at = packet.data();
  int room = static_cast<int>(size);
  MMTP_v1(false, fec, false, rap, type, packet_id, timestamp, sequence, 0, kNoQos, 0, kNoQos, kNoQos, kNoQos)
      .serialize(&at, room);
  packet.set_payload_size(static_cast<unsigned>(size));
  return packet;
}

}  // namespace

mmtp_packetizer::mmtp_packetizer(options const& opt)
    : opt_(opt), sequence_(opt.first_sequence), ss_id_(opt.first_ss_id) {
  // Clamped so that k + m stays within 256: a source count of 300 becomes 255, which leaves room
  // for only 1 repair symbol.
  opt_.source_symbols = std::clamp(opt_.source_symbols, 1, 255);
  opt_.repair_symbols = std::clamp(opt_.repair_symbols, 1, 256 - opt_.source_symbols);
}

bool mmtp_packetizer::mpu_packet(const buffer_ptr& payload, uint32_t timestamp, bool rap,
                                 std::vector<buffer_ptr>& out) {
  const size_t size = payload.payload_size();
  if (size < 1 + static_cast<size_t>(MMTP_payload_MPU::get_size())) return false;
  // The payload's leading byte is dropped; the MPU header and data become the packet body.
  data_packet(kMpuType, payload.data() + 1, size - 1, timestamp, rap, out);
  return true;
}

void mmtp_packetizer::end_of_file_packet(uint32_t timestamp, std::vector<buffer_ptr>& out) {
  unsigned char gfd[12] = {};  // C, L, B, reserved; CP; TOI; start_offset
  static_assert(sizeof gfd == 12, "the generic-file-delivery payload header");
  gfd[0] = kGfdEndOfFile;
  data_packet(kGfdType, gfd, sizeof gfd, timestamp, false, out);
}

void mmtp_packetizer::data_packet(int type, const unsigned char* body_bytes, size_t body, uint32_t timestamp,
                                  bool rap, std::vector<buffer_ptr>& out) {
  // With AL-FEC the body gets 4 more bytes for the SS_ID written after it.
  const size_t tail = opt_.al_fec ? kSsIdSize : 0;
  buffer_ptr packet = header_only(opt_.al_fec ? FEC_type_source : FEC_type_none, rap, type, opt_.packet_id,
                                  timestamp, sequence_++, body + tail);
  unsigned char* p = packet.data() + MMTP_header_size;
  std::memcpy(p, body_bytes, body);
  out.push_back(packet);
  history_.push_back(packet);
  // Repair packets never enter the history, so only data packets can be retransmitted.
  if (history_.size() > kHistory) history_.pop_front();
  if (!opt_.al_fec) return;
  be_writer w(p + body, kSsIdSize);
  w.u32(ss_id_++);
  block_.push_back(packet);
  if (static_cast<int>(block_.size()) == opt_.source_symbols) repair_block(timestamp, out);
}

void mmtp_packetizer::flush(uint32_t timestamp, std::vector<buffer_ptr>& out) {
  if (!block_.empty()) repair_block(timestamp, out);
}

void mmtp_packetizer::repair_block(uint32_t timestamp, std::vector<buffer_ptr>& out) {
  // The block's first SS_ID: after a full block of 8 that left ss_id_ at 16, it is 8.
  const uint32_t ss_start = ss_id_ - static_cast<uint32_t>(block_.size());
  // A packet with an empty body supplies the header that every repair packet of this block starts
  // from.
  const buffer_ptr header =
      header_only(FEC_type_repair, false, kRepairType, opt_.packet_id, timestamp, repair_sequence_, 0);
  std::vector<buffer_ptr> repairs =
      make_mmt_repair_packets(block_, ss_start, opt_.repair_symbols, header.data(), MMTP_header_size);
  repair_sequence_ += static_cast<uint32_t>(repairs.size());
  out.insert(out.end(), repairs.begin(), repairs.end());
  block_.clear();
}

size_t mmtp_packetizer::answer_arq_request(const unsigned char* p, size_t size, std::vector<buffer_ptr>& out,
                                           size_t* requested) const {
  if (requested) *requested = 0;
  size_t at = 0;
  if (mmt_signalling_message_id(p, size, &at) != kArqRequestId) return 0;
  be_reader r(p + at, size - at);
  uint8_t af = 0, mask_plus_5 = 0, marker = 0, M = 0;
  uint32_t F = 0;
  const uint8_t* mask = nullptr;
  if (!r.skip(MMT_message_header::get_size()) || !r.u8(af) || !r.u8(mask_plus_5) || !r.u8(marker) || !r.u32(F) ||
      !r.u8(M) || !r.bytes(M, &mask))
    return 0;
  // Sequence numbers in the history run consecutively from the oldest, because every data packet
  // takes the next one.
  const uint32_t oldest =
      history_.empty() ? 0 : MMTP_v1::get_sequence(history_.front().data(), history_.front().payload_size());
  size_t answered = 0;
  for (uint32_t i = 0; i < 8u * M; ++i) {
    // Bits are read most significant first: i 0 tests 0x80 of byte 0, and i 9 tests 0x40 of byte
    // 1.
    if (!(mask[i >> 3] & (0x80 >> (i & 7)))) continue;
    if (requested) ++*requested;
    // Unsigned arithmetic: oldest 1000, F 1003, i 2 gives index 5. An F below oldest wraps to a
    // huge index and is skipped, just like a number too old or not yet sent.
    const uint32_t index = F + i - oldest;
    if (index >= history_.size()) continue;
    const buffer_ptr& sent = history_[index];
    // The retransmission flag is set on a fresh copy, so the packet in the history stays
    // unflagged.
    buffer_ptr copy(new buffer_impl(sent.payload_size()));
    std::memcpy(copy.data(), sent.data(), sent.payload_size());
    copy.data()[1] = static_cast<unsigned char>(copy.data()[1] | kRetransmittedFlag);
    copy.set_payload_size(sent.payload_size());
    out.push_back(copy);
    ++answered;
  }
  return answered;
}
