/*
 * Produces the numbered progressive packets of one file read through broadcaster_config, one per
 * progressive_unit bytes, starting at a byte offset. make_packet fills a packet's header, sequence
 * and flow bytes and keeps it in sent_. retransmission later resends a copy with a different type
 * in byte 1. A failed read marks the source lost, after which make_packet returns empty buffers.
 * offset_of_percentage is a static search for a random-access start offset at a given position in
 * the file.
 */
#include "tools/broadcaster/progressive_stream.h"

#include <algorithm>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/flow/ts_tools.h"
#include "tools/broadcaster/broadcaster_stream.h"

namespace {

constexpr unsigned kTsPacket = 188;
constexpr unsigned char kTransferEof = 0x04;      // transfer header: end of file
constexpr unsigned char kFlowEof = 0x01;          // flow byte: end of file
constexpr unsigned char kPayloadCodeOne = 0x01;   // payload header: length code 1 (3 bytes in progressive form)
constexpr unsigned char kKeyFrame = 0x04;
constexpr unsigned kProgressiveHeaderBytes = 3;
constexpr unsigned kTransferHeaderBytes = 2;

void put_le16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

progressive_stream::progressive_stream(const broadcaster_config& config, uint32_t ssrc, uint64_t start_offset,
                                       unsigned generation, unsigned stream_index)
    : config_(config),
      ssrc_(ssrc),
      start_(std::min<uint64_t>(start_offset, config.ts_size())),
      generation_(generation & 3),
      stream_index_(stream_index & 3) {
  // A unit of 0 counts as 1. For a 10000-byte file, unit 1316 and start 3000, first_index_ is 2,
  // count_ is 8 and sent_ has 6 slots.
  const uint64_t unit = std::max<uint32_t>(config.progressive_unit, 1);
  first_index_ = start_ / unit;
  count_ = (config.ts_size() + unit - 1) / unit;
  if (count_ > first_index_) sent_.resize(static_cast<size_t>(count_ - first_index_));
}

// Spreads 32 bits: the low 16 little-endian in bytes 2-3, bits 16-23 in byte 0, bit 24 in bit 7 of
// byte 1, bit 25 in bit 7 of byte 7 and bits 26-31 in the low 6 bits of byte 11.
void progressive_stream::set_sequence(unsigned char* p, uint32_t s) {
  put_le16(p + 2, static_cast<uint16_t>(s));
  p[0] = static_cast<unsigned char>(s >> 16);
  p[1] = static_cast<unsigned char>((p[1] & 0x7F) | ((s >> 24) & 1) << 7);
  p[7] = static_cast<unsigned char>((p[7] & 0x7F) | ((s >> 25) & 1) << 7);
  p[11] = static_cast<unsigned char>((p[11] & 0xC0) | (s >> 26));
}

buffer_ptr progressive_stream::make_packet(uint64_t index, uint32_t ts) {
  if (done(index) || index < first_index_ || source_lost_) return buffer_ptr();
  const uint64_t unit = std::max<uint32_t>(config_.progressive_unit, 1);
  // The first packet may start mid-unit, at start_.
  const uint64_t from = std::max(index * unit, start_);
  const uint64_t to = std::min<uint64_t>((index + 1) * unit, config_.ts_size());
  const bool last = index + 1 == count_;
  const bool file = config_.progressive_file_transfer;
  const unsigned header = kHeaderBytes + (file ? kTransferHeaderBytes : kProgressiveHeaderBytes);
  const size_t payload = static_cast<size_t>(to - from);
  buffer_ptr packet(new buffer_impl(static_cast<unsigned>(header + payload)));
  unsigned char* p = packet.data();
  std::memset(p, 0, header);
  p[1] = kType;
  // ts keeps 31 bits because set_sequence later overwrites bit 7 of byte 7. The type and ssrc
  // bytes go in before set_sequence, which keeps the bits they own.
  put_le32(p + 4, ts & 0x7FFFFFFF);
  put_le16(p + 8, static_cast<uint16_t>(ssrc_));
  p[10] = static_cast<unsigned char>(ssrc_ >> 16);
  p[11] = static_cast<unsigned char>((ssrc_ >> 24) & 0xC0);
  set_sequence(p, static_cast<uint32_t>(index));
  unsigned char* bytes = p + header;
  if (!config_.ts_read(from, bytes, payload)) {
    // The flag stays set, so the stream stops producing packets.
    source_lost_ = true;
    return buffer_ptr();
  }
  if (file) {
    // Byte 1 is the flow byte the receiver reads (and rewrites) in every
    // progressive packet; its bit 0 marks the end of the file for the
    // receive chain, which then stops waiting for gaps before the last
    // packets to fill by reordering and asks for them at once.
    p[kHeaderBytes] = static_cast<unsigned char>(generation_ | (last ? kTransferEof : 0) | (kTransferHeaderBytes - 1) << 3);
    p[kHeaderBytes + 1] = last ? kFlowEof : 0;
  } else {
    bool key = false;
    // The packet counts as a key if any whole 188-byte packet in it is a random-access point. A
    // trailing partial packet is not examined.
    for (size_t at = 0; at + kTsPacket <= payload && !key; at += kTsPacket) {
      key = broadcaster_stream::random_access(bytes + at, kTsPacket);
    }
    p[kHeaderBytes] = static_cast<unsigned char>(kPayloadCodeOne | (key ? kKeyFrame : 0));
    // Bit 0 marks the last packet and bits 1-2 carry the stream index.
    p[kHeaderBytes + 1] = static_cast<unsigned char>((last ? 1 : 0) | stream_index_ << 1);
  }
  packet.set_payload_size(static_cast<unsigned>(header + payload));
  sent_[static_cast<size_t>(index - first_index_)] = packet;
  return packet;
}

buffer_ptr progressive_stream::retransmission(uint32_t sequence, bool late) const {
  if (sequence < first_index_ || sequence - first_index_ >= sent_.size()) return buffer_ptr();
  const buffer_ptr& kept = sent_[static_cast<size_t>(sequence - first_index_)];
  if (!kept) return buffer_ptr();
  buffer_ptr again = kept.clone();
  unsigned char* p = again.data();
  // Bit 7 (sequence bit 24) is kept and only the type is replaced.
  p[1] = static_cast<unsigned char>((p[1] & 0x80) | (late ? kLateType : kAnswerType));
  return again;
}

uint64_t progressive_stream::offset_of_percentage(const broadcaster_config& config, uint32_t duration_s,
                                                  uint64_t position) {
  long long first_pts = -1;
  uint64_t found = 0;
  std::vector<unsigned char> packet(kTsPacket);
  // Packet by packet: a file that became shorter ends the search where it ends.
  for (uint64_t at = 0; at + kTsPacket <= config.ts_size(); at += kTsPacket) {
    if (!config.ts_read(at, packet.data(), kTsPacket)) break;
    bool video = false;
    long long pts = -1;
    long long dts = -1;
    if (!ts_parse_pes_pts_with_stream_type(packet.data(), video, &pts, &dts, nullptr) || !video || pts < 0) continue;
    if (first_pts < 0) first_pts = pts;
    // position is in hundredths of a percent. With 600 s and position 5000, the target is
    // 27,000,000 ticks of 90 kHz past the first PTS, that is 300 s.
    const long long target = first_pts + static_cast<long long>(uint64_t{duration_s} * 90000 * position / 10000);
    // The whole file is scanned, so this keeps the last random-access video packet in file order
    // whose PTS is at or before the target. If there is none, the result is 0.
    if (broadcaster_stream::random_access(packet.data(), kTsPacket) && pts <= target) found = at;
  }
  return found;
}
