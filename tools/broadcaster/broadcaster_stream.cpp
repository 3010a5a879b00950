/*
 * Cuts a transport-stream file into 1316-byte chunks and builds the numbered data packets a
 * session sends, one index at a time. make_packet reads a chunk through payload_of and writes the
 * native header and the payload header. It encrypts the payload in place when there is a stream
 * key, then records the packet in history_ and history_index_, slots picked by its 16-bit sequence
 * number. With FEC on, each packet also joins block_, and fec_after, called after each
 * make_packet, turns a closed block into FEC packets and empties it. retransmission reads the
 * history back and clones a kept packet under a resend payload type, refusing one more than
 * history_limit_ indices older than newest_.
 */
#include "tools/broadcaster/broadcaster_stream.h"

#include <algorithm>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "tools/broadcaster/broadcaster_crypto.h"
#include "tools/broadcaster/native_fec_encoder.h"

namespace {

// One transport-stream packet; a full payload of kPayloadBytes holds seven of them.
constexpr unsigned kTsPacket = 188;
constexpr unsigned char kLengthCodeTwoBytes = 0x01;  // payload header: flags byte and flow byte
constexpr unsigned char kKeyFrame = 0x04;
constexpr unsigned char kEncrypted = 0x10;
constexpr unsigned kSeedBytes = 5;
constexpr unsigned char kProgressiveType = 97;   // payload type of a file transfer's data packets

void put_le16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

broadcaster_stream::broadcaster_stream(const broadcaster_config& config, uint32_t ssrc, bool new_headers,
                                       std::vector<unsigned char> stream_key, unsigned char fec_type)
    : config_(config),
      ssrc_(ssrc),
      new_headers_(new_headers),
      stream_key_(std::move(stream_key)),
      fec_type_(fec_type) {
  // Rounds up, so a short tail still gets a chunk: 2000 bytes gives (2000 + 1315) / 1316 = 2
  // chunks, the second holding 684 bytes.
  chunks_ = (config.ts_size() + kPayloadBytes - 1) / kPayloadBytes;
  if (fec_type != 0 && config.fec_overhead > 0) {
    // FEC packets per block, rounded up and at least one: block 20 with overhead 5 gives (100 +
    // 99) / 100 = 1, and overhead 12 gives (240 + 99) / 100 = 3.
    fec_count_ = std::max(1, (config.fec_block * config.fec_overhead + 99) / 100);
  }
  // At least latency x rate packets, plus a second, within half the 16-bit
  // sequence space so that a sequence number names one kept packet.
  const uint64_t wanted = uint64_t{static_cast<uint32_t>(std::max(config.latency_ms, 0))} * config.packet_rate / 1000 +
                          config.packet_rate + 1;
  // With latency 1000 ms and rate 1000 this keeps 1000 + 1000 + 1 = 2001 packets; a negative
  // latency counts as 0.
  history_limit_ = static_cast<size_t>(std::min<uint64_t>(wanted, 32768));
  // One slot for every possible sequence number, so a lookup is a direct index; a slot is
  // overwritten when the sequence comes round again.
  history_.resize(65536);
  history_index_.resize(65536, 0);
}

bool broadcaster_stream::random_access(const unsigned char* ts, size_t size) {
  // Steps over whole 188-byte packets only; trailing bytes shorter than a packet are not looked
  // at.
  for (size_t at = 0; at + kTsPacket <= size; at += kTsPacket) {
    const unsigned char* p = ts + at;
    // adaptation field present, not empty, random_access_indicator set
    if (p[0] == 0x47 && (p[3] & 0x20) != 0 && p[4] > 0 && (p[5] & 0x40) != 0) return true;
  }
  return false;
}

std::vector<unsigned char> broadcaster_stream::payload_of(uint64_t index) const {
  if (chunks_ == 0) return {};
  // The modulo lets a looped stream reuse its chunks: with 2 chunks, index 2 reads chunk 0 again.
  const uint64_t chunk = index % chunks_;
  const uint64_t from = chunk * kPayloadBytes;
  std::vector<unsigned char> out(static_cast<size_t>(std::min<uint64_t>(config_.ts_size() - from, kPayloadBytes)));
  // A failed read yields an empty payload, which make_packet takes as the file no longer holding
  // the chunk.
  if (!config_.ts_read(from, out.data(), out.size())) return {};
  return out;
}

int64_t broadcaster_stream::not_transport_stream_at(std::span<const unsigned char> head) {
  // Only the byte at each 188-byte boundary is checked, and only within the first kCheckedBytes; a
  // 400-byte head checks offsets 0, 188 and 376, and an empty head gives -1.
  for (size_t at = 0; at < head.size() && at < kCheckedBytes; at += kTsPacket) {
    if (head[at] != 0x47) return static_cast<int64_t>(at);
  }
  return -1;
}

buffer_ptr broadcaster_stream::make_packet(uint64_t index, uint32_t ts) {
  // source_lost_ is never cleared, so once a read fails every later index is refused too.
  if (chunks_ == 0 || done(index) || source_lost_) return buffer_ptr();
  const std::vector<unsigned char> payload = payload_of(index);
  if (payload.empty()) {
    // A chunk is never empty: its file no longer holds it.
    PELK_LOG(4, 0) << "broadcaster_stream::make_packet - the stream's file no longer holds packet " << index;
    source_lost_ = true;
    return buffer_ptr();
  }
  const bool encrypt = !stream_key_.empty();
  // 12 native bytes plus the 2-byte payload header, plus a 5-byte seed when encrypting: 14 or 19
  // bytes.
  const unsigned header = kHeaderBytes + 2 + (encrypt ? kSeedBytes : 0);
  const unsigned size = header + static_cast<unsigned>(payload.size());
  // 19 + 1316 = 1335 bytes at most, within the 1500-byte buffer.
  buffer_ptr packet(new buffer_impl(1500));
  unsigned char* p = packet.data();
  // Zeroes the header bytes the code below does not write, such as byte 0 and bytes 10 and 11
  // under new headers.
  std::memset(p, 0, size);
  const uint16_t sequence = sequence_of(index);
  p[1] = static_cast<unsigned char>(new_headers_ ? 112 : 86);
  put_le16(p + 2, sequence);
  put_le32(p + 4, ts & 0x7FFFFFFF);
  if (config_.file_transfer) {
    // A file transfer's packet numbers are 32 bits wide: above the u16 they
    // take byte 0, bit 7 of byte 1, bit 7 of byte 7 and bits 0-5 of byte 11,
    // all zero for the streams served here (fewer than 65536 packets).
    p[1] = kProgressiveType;
    // The mask clears ssrc bits 24 to 29, which land in bits 0 to 5 of byte 11.
    put_le32(p + 8, ssrc_ & 0xC0FFFFFFu);
  } else if (new_headers_) {
    put_le16(p + 8, static_cast<uint16_t>(ssrc_));  // byte 10: flow 0
  } else {
    put_le32(p + 8, ssrc_);
  }
  unsigned char* ph = p + kHeaderBytes;
  // Flags byte: the length code, the key-frame bit when any 188-byte packet in the chunk sets
  // random access, and the encrypted bit.
  ph[0] = static_cast<unsigned char>(kLengthCodeTwoBytes | (random_access(payload.data(), payload.size()) ? kKeyFrame : 0) |
                                     (encrypt ? kEncrypted : 0));
  ph[1] = 0;  // flow 0, multiplex index 0
  std::memcpy(p + header, payload.data(), payload.size());
  if (encrypt) {
    unsigned char* seed = ph + 2;
    // The seed carries the low five bytes of the index, least significant first, and stays in
    // clear ahead of the encrypted bytes; payload_iv derives the counter block from it.
    for (unsigned i = 0; i < kSeedBytes; ++i) seed[i] = static_cast<unsigned char>(index >> (8 * i));
    unsigned char iv[16];
    broadcaster_crypto::payload_iv(seed, iv);
    // Encrypts the payload in place. On failure nothing is stored in the history and source_lost_
    // is left alone, so a later call for the same index tries again.
    if (!broadcaster_crypto::aes_ctr(stream_key_, iv, p + header, payload.size())) {
      PELK_LOG(4, 0) << "broadcaster_stream::make_packet - encryption failed; index=" << index;
      return buffer_ptr();
    }
  }
  packet.set_payload_size(size);
  // Marked before it is stored, so a clone made for retransmission carries the same FEC block
  // number.
  if (fec_count_ > 0) set_native_fec_block(packet, fec_block_of(index));
  // Replaces whatever packet held this sequence number 65536 indices earlier.
  history_[sequence] = packet;
  history_index_[sequence] = index;
  newest_ = std::max(newest_, index);
  if (fec_count_ > 0) block_.push_back(packet);
  return packet;
}

std::vector<buffer_ptr> broadcaster_stream::fec_after(uint64_t index) {
  if (fec_count_ == 0 || block_.empty()) return {};
  // With block 20 the blocks close after indices 19, 39 and so on. A 50-packet stream that does
  // not loop also closes after index 49, with a short block of 10.
  const bool closes = (index + 1) % block_size() == 0 || (!config_.loop && index + 1 == chunks_);
  if (!closes) return {};
  std::vector<buffer_ptr> out =
      make_native_fec_packets(fec_type_, fec_block_of(index), block_, fec_count_, ssrc_);
  block_.clear();
  return out;
}

buffer_ptr broadcaster_stream::retransmission(uint16_t sequence, uint64_t& index) const {
  const buffer_ptr& kept = history_[sequence];
  if (!kept) return buffer_ptr();
  index = history_index_[sequence];
  // With newest 5000 and a limit of 2001, index 3000 is resent but 2999 (5000 - 2999 = 2001) is
  // refused.
  if (index > newest_ || newest_ - index >= history_limit_) return buffer_ptr();
  // Cloned so the kept packet keeps its first-send payload type for later requests.
  buffer_ptr again = kept.clone();
  unsigned char* p = again.data();
  // Keeps bit 7 of byte 1 and replaces the low seven bits with 113 or 88, also for a file
  // transfer's type 97.
  p[1] = static_cast<unsigned char>((p[1] & 0x80) | (new_headers_ ? 113 : 88));
  return again;
}
