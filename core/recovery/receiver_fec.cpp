/*
 * Rebuilds lost packets of a stream from FEC packets. Received data packets are kept in a
 * 65536-slot array indexed by their 16-bit sequence number. Each FEC block gets a record in a ring
 * table keyed by its 10-bit block number, created from its first FEC packet; the record counts the
 * data packets still missing and the FEC packets received. put and check_packet file incoming
 * packets, and get or get_gap run fec_proc, which stages the block's symbols, decodes them with
 * the chosen code and appends the whole block in sequence order to the caller's list.
 * update_relevant_fec_block_num, called as packets leave, drops older blocks and frees their data
 * slots, while get_curr_active_fec_blocks reports each open block's missing and repairable counts.
 */
#include "core/recovery/receiver_fec.h"

#include <algorithm>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/recovery/fec_code_rs_dravo.h"
#include "core/recovery/fec_code_rs_quad_16.h"

namespace {

constexpr int kCategory = 4;
constexpr size_t kDataHeader = 12;
constexpr size_t kFecHeader = 14;
constexpr unsigned kMinRebuilt = 12;
constexpr unsigned char kRebuiltType = 42;
constexpr int kBlockRing = 1024;
constexpr size_t kFilledNoted = 4096;

// Signed distance on the 16-bit sequence ring: diff16(2, 65534) is 4 and diff16(65534, 2) is -4.
// Numbers across the wrap therefore compare correctly while they are less than 32768 apart.
int16_t diff16(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

uint16_t sequence_of(const unsigned char* p) {
  return static_cast<uint16_t>(p[2] | static_cast<unsigned>(p[3]) << 8);
}

uint16_t u16le(const unsigned char* p) { return static_cast<uint16_t>(p[0] | static_cast<unsigned>(p[1]) << 8); }

}  // namespace

receiver_fec::receiver_fec(unsigned char letter, std::shared_ptr<chunked_buffer_pool> pool, bool mmt,
                           const chain_clock* clock)
    : packet_slots_(65536),
      block_table_(kBlockRing / 2, 10, true),
      pool_(std::move(pool)),
      mmt_(mmt),
      clock_(clock != nullptr ? clock : &chain_clock::system()) {
  // These markers identify the pending block that get_curr_active_fec_blocks reports while no FEC
  // packet for it has arrived.
  pending_block_.received = fec_block_metadata_t::kPending;
  pending_block_.needed = fec_block_metadata_t::kPending;
  // 'T' picks the quad-16 code with 2048 block slots unless the stream is MMT; MMT 'T' and 'U'
  // pick the dravo code with 256. Any other letter leaves code_ null, and handle_new_block then
  // refuses every block.
  if (letter == 'T' && !mmt) {
    code_ = std::make_unique<fec_code_rs_quad_16>();
    block_slots_ = 2048;
  } else if (letter == 'T' || letter == 'U') {
    code_ = std::make_unique<fec_code_rs_dravo>();
    block_slots_ = 256;
  } else {
    PELK_LOG(3, kCategory) << "receiver_fec::receiver_fec - no code for fec type=" << static_cast<int>(letter);
  }
  // Input staging is indexed by position within a block and output staging by rebuilt packet. Each
  // length slot points at a 2-byte word.
  in_lengths_.assign(kStagingPositions, nullptr);
  in_data_.assign(kStagingPositions, nullptr);
  in_index_.assign(kStagingPositions, 0);
  out_lengths_.assign(static_cast<size_t>(block_slots_), nullptr);
  out_data_.assign(static_cast<size_t>(block_slots_), nullptr);
  // Also kept for the MMT flavour: the decode step writes length words
  // whichever flavour laid the block out.
  in_length_words_.assign(2 * static_cast<size_t>(block_slots_), 0);
  out_length_words_.assign(2 * static_cast<size_t>(block_slots_), 0);
  window_start_ = clock_->tick_count();
}

receiver_fec::~receiver_fec() = default;

// Byte 1 is compared with bits 0 and 7 masked off, so payload types 0x54 and 0x55 both mark an FEC
// packet, whatever the top bit.
bool receiver_fec::is_fec_packet(const unsigned char* p, size_t size) { return size >= 2 && (p[1] & 0x7E) == 0x54; }

bool receiver_fec::read_fec_header(const unsigned char* p, size_t size, FecHeader& out) {
  // Header fields are little-endian. Bytes 2-3 give the first and bytes 4-5 the last sequence of
  // the protected run. The word at bytes 6-7 holds block bit 9 in bit 0, the FEC index in bits 1-8
  // and the FEC count in bits 9-15; for example, w=0x0605 gives bit 9 set, index 2 and count 3.
  if (size < kFecHeader) return false;
  const uint16_t w = u16le(p + 6);
  out.block = p[0] | static_cast<uint32_t>(p[1] >> 7) << 8 | static_cast<uint32_t>(w & 1) << 9;
  out.first = u16le(p + 2);
  out.last = u16le(p + 4);
  out.index = static_cast<uint16_t>((w >> 1) & 0xFF);
  out.count = static_cast<uint16_t>(w >> 9);
  return true;
}

bool receiver_fec::read_data_block(const unsigned char* p, size_t size, uint32_t& block) {
  if (size < 8) return false;
  // Unlike an FEC header, a data packet carries block bit 9 in bit 7 of byte 7.
  block = p[0] | static_cast<uint32_t>(p[1] >> 7) << 8 | static_cast<uint32_t>(p[7] >> 7) << 9;
  return true;
}

int receiver_fec::block_diff(uint32_t a, uint32_t b) {
  // Signed distance on the 1024-block ring, in the range -512..511: block_diff(3, 1020) is 7 and
  // block_diff(1020, 3) is -7.
  const int d = static_cast<int>((a - b) & (kBlockRing - 1));
  return d >= kBlockRing / 2 ? d - kBlockRing : d;
}

bool receiver_fec::slot_holds_block(uint16_t sequence, uint32_t block) const {
  // A slot may still hold a packet of an older block with the same 16-bit sequence number, so the
  // block must match too.
  const buffer_ptr& packet = packet_slots_[sequence];
  uint32_t b = 0;
  return packet && read_data_block(packet.data(), packet.payload_size(), b) && b == block;
}

void receiver_fec::refuse(const char* where, uint32_t block, const char* why, int64_t value, int64_t limit) {
  refused_blocks_ += 1;
  PELK_LOG(2, kCategory) << "receiver_fec::" << where << " - FAILED; block=" << block << " " << why << "=" << value
                         << " limit=" << limit << " refused=" << refused_blocks_;
}

void receiver_fec::put(const buffer_ptr& packet, unsigned /*sequence*/) {
  if (!packet) return;
  const unsigned char* p = packet.data();
  const size_t size = packet.payload_size();
  const bool fec = is_fec_packet(p, size);
  // FEC packets need their 14-byte header and data packets need 12 bytes; shorter packets are
  // dropped without being kept.
  if (size < (fec ? kFecHeader : kDataHeader)) {
    PELK_LOG(2, kCategory) << "receiver_fec::put - short packet; size=" << size << " fec=" << fec;
    return;
  }
  // A packet of a block that already has a record is filed by check_packet. Only a first FEC
  // packet, or a data packet of a block without a record, continues below.
  if (check_packet(packet)) return;
  if (fec) {
    FecHeader header;
    read_fec_header(p, size, header);
    handle_new_block(packet, header);
    // Only FEC packets enter the window counters that get_stats turns into FEC bit and packet
    // rates.
    window_packets_ += 1;
    window_bytes_ += size;
    return;
  }

  uint32_t block = 0;
  read_data_block(p, size, block);
  const uint16_t s = sequence_of(p);
  const unsigned pt = p[1] & 0x7F;
  // The first data packet after construction or reset sets relevant_seq_, behind which data
  // packets count as very late.
  if (first_packet_) {
    first_packet_ = false;
    relevant_seq_ = s;
    relevant_block_ = static_cast<uint16_t>(block);
  }
  // After a reset, the first data packet opens the pending block, which is a block seen in data
  // whose FEC has not yet arrived.
  if (pending_fresh_) {
    pending_fresh_ = false;
    pending_ = true;
    pending_block_.block = block;
    pending_block_.first = pending_block_.last = s;
  }
  // Packets behind relevant_seq_ are not kept; that point is the first packet seen, or the edge
  // moved forward by update_relevant_fec_block_num.
  if (diff16(s, relevant_seq_) < 0) {
    PELK_LOG(1, kCategory) << "receiver_fec::put - very late packet; seq=" << s << " pt=0x" << std::hex << pt
                           << std::dec;
    return;
  }
  PELK_LOG(1, kCategory) << "receiver_fec::put - new packet; stream seq=" << s << " pkt seq=" << s
                         << " block=" << block << " pt=0x" << std::hex << pt << std::dec;
  // A packet of the pending block widens its range, and a packet of a later block moves the
  // pending block forward. A packet of an earlier block leaves it unchanged.
  if (pending_ && block == pending_block_.block) {
    if (diff16(s, pending_block_.last) > 0) pending_block_.last = s;
    if (diff16(pending_block_.first, s) > 0) pending_block_.first = s;
  } else if (block_diff(block, pending_block_.block) > 0) {
    pending_ = true;
    PELK_LOG(1, kCategory) << "receiver_fec::put - pending update; old block=" << pending_block_.block
                           << " new block=" << block << " seq=" << s;
    pending_block_.block = block;
    pending_block_.first = pending_block_.last = s;
  }
  keep(s, packet);
}

void receiver_fec::keep(uint16_t s, const buffer_ptr& packet) {
  // Newly filled slots are noted so reset can clear only those. Past 4096 notes the list is
  // dropped, and reset clears all 65536 slots instead.
  if (!packet_slots_[s] && !many_filled_) {
    if (filled_.size() < kFilledNoted) {
      filled_.push_back(s);
    } else {
      many_filled_ = true;
      filled_.clear();
    }
  }
  packet_slots_[s] = packet;
}

bool receiver_fec::check_packet(const buffer_ptr& packet) {
  const unsigned char* p = packet.data();
  const size_t size = packet.payload_size();
  const bool fec = is_fec_packet(p, size);
  FecHeader header;
  uint32_t block = 0;
  // Returns true when the packet was filed or dropped as very late. False sends put on to treat it
  // as a new block or as data of a block without a record.
  if (fec ? !read_fec_header(p, size, header) : !read_data_block(p, size, block)) return false;
  if (fec) block = header.block;
  const std::shared_ptr<fec_block_t>& record = block_table_.slot(static_cast<int>(block));
  if (!record) return false;

  if (!fec) {
    const uint16_t s = sequence_of(p);
    const unsigned pt = p[1] & 0x7F;
    if (first_packet_) {
      first_packet_ = false;
      relevant_seq_ = s;
      relevant_block_ = static_cast<uint16_t>(block);
    }
    if (diff16(s, relevant_seq_) < 0) {
      PELK_LOG(1, kCategory) << "receiver_fec::check_packet - very late packet; seq=" << s << " pt=0x" << std::hex
                             << pt << std::dec;
      return true;
    }
    PELK_LOG(1, kCategory) << "receiver_fec::check_packet - new packet; stream seq=" << s << " pkt seq=" << s
                           << " block=" << block << " pt=0x" << std::hex << pt << std::dec;
    // Only a slot that was empty lowers needed, so a duplicate data packet is not counted twice.
    if (!packet_slots_[s]) record->needed -= 1;
    keep(s, packet);
    return true;
  }

  // An FEC packet whose range disagrees with the record is not added. put then passes it to
  // handle_new_block, which may replace the record with one built from this packet.
  if (header.first != record->first || header.last != record->last) {
    PELK_LOG(2, kCategory) << "receiver_fec::check_packet - incorrect fec packet; block=" << block << " saved=["
                           << record->first << "," << record->last << "] new=[" << header.first << ","
                           << header.last << "]";
    return false;
  }
  // A repeated FEC index keeps the first packet and does not raise received.
  if (record->fec_packets.emplace(header.index, packet).second) record->received += 1;
  window_packets_ += 1;
  window_bytes_ += size;
  return true;
}

void receiver_fec::handle_new_block(const buffer_ptr& packet, const FecHeader& header) {
  // The limits of a block, known from its first FEC packet: a block the
  // staging arrays or the code cannot hold never enters the table, so the
  // recovery filter does not hold back retransmissions for it.
  const int k = static_cast<int>(static_cast<uint16_t>(header.last - header.first)) + 1;
  if (!code_) {
    refuse("handle_new_block", header.block, "no code; packets", k, 0);
    return;
  }
  // The k data positions must fit both the staging arrays and the code's block slots. Later, k
  // data symbols plus count FEC symbols must fit the code's maximum block.
  const int positions = std::min(block_slots_, kStagingPositions);
  if (k > positions) {
    refuse("handle_new_block", header.block, "packets", k, positions);
    return;
  }
  if (k + header.count > code_->max_block() + 1) {
    refuse("handle_new_block", header.block, "symbols", k + header.count, code_->max_block() + 1);
    return;
  }

  // An FEC block at or ahead of the pending block closes it. pending_fresh_ is cleared too, so the
  // pending block reopens only when a data packet of a later block arrives.
  if (block_diff(header.block, pending_block_.block) >= 0) {
    PELK_LOG(1, kCategory) << "receiver_fec::handle_new_block - replaced pending block=" << header.block;
    pending_ = false;
    pending_fresh_ = false;
    pending_block_.block = header.block;
  }
  // needed starts as the number of data packets in the range not yet kept; check_packet lowers it
  // as more arrive.
  const int needed = calc_num_needed_packets(header);
  PELK_LOG(1, kCategory) << "receiver_fec::handle_new_block - block=" << header.block << " missing=" << needed;

  auto record = std::make_shared<fec_block_t>();
  record->first = header.first;
  record->last = header.last;
  record->block = header.block;
  record->received = 1;
  record->needed = needed;
  record->fec_packets.emplace(header.index, packet);
  // Any record already in that slot is replaced.
  const std::shared_ptr<fec_block_t> old = block_table_.insert(static_cast<int>(header.block), record);
  PELK_LOG(1, kCategory) << "receiver_fec::handle_new_block - DELETE overwrite=" << (old ? "true" : "false");
}

int receiver_fec::calc_num_needed_packets(const FecHeader& header) {
  // A range whose first number follows its last spans all 65536 numbers, and it is reported as
  // having nothing missing.
  if (header.first == static_cast<uint16_t>(header.last + 1)) return 0;
  const int count = static_cast<int>(static_cast<uint16_t>(header.last - header.first)) + 1;
  int needed = 0;
  for (int i = 0; i < count; ++i) {
    if (!slot_holds_block(static_cast<uint16_t>(header.first + i), header.block)) ++needed;
  }
  return needed;
}

bool receiver_fec::get(unsigned sequence, std::list<buffer_ptr>& out) {
  const uint16_t s = static_cast<uint16_t>(sequence);
  if (!block_table_.empty()) {
    // The walk runs from the oldest record to the newest. The wrap mask requires the table size to
    // be a power of two.
    for (int i = block_table_.tail();; i = (i + 1) & (block_table_.size() - 1)) {
      const std::shared_ptr<fec_block_t>& record = block_table_.slot(i);
      if (record) {
        const int16_t ahead = diff16(record->last, s);
        // s lies in a record's range when last - s is between 0 and last - first. The first such
        // block is decoded, and true is returned even if that decode fails.
        if (ahead >= 0 && ahead <= diff16(record->last, record->first)) {
          PELK_LOG(1, kCategory) << "receiver_fec::get - block=" << record->block << " seq_num=" << s;
          fec_proc(record->block, out);
          return true;
        }
      }
      if (i == block_table_.head()) break;
    }
  }
  PELK_LOG(2, kCategory) << "receiver_fec::get - no block! seq_num=" << s;
  return false;
}

bool receiver_fec::overlaps(uint16_t first, uint16_t last, unsigned gap_first, int count) {
  if (count < 1) return false;
  const uint16_t g0 = static_cast<uint16_t>(gap_first);
  // The gap is capped at 32767 numbers so its end stays within diff16's signed range. For example,
  // block 100..109 and a gap at 108 with count 5 (108..112) overlap.
  const uint16_t g1 = static_cast<uint16_t>(gap_first + static_cast<unsigned>(std::min(count, 32767)) - 1);
  return diff16(g1, first) >= 0 && diff16(last, g0) >= 0;
}

bool receiver_fec::get_gap(unsigned first, int count, std::list<buffer_ptr>& out) {
  bool found = false;
  if (!block_table_.empty()) {
    // Blocks are decoded in table order (oldest first); a decode never
    // removes a record, so the walk stays valid.
    for (int i = block_table_.tail();; i = (i + 1) & (block_table_.size() - 1)) {
      const std::shared_ptr<fec_block_t> record = block_table_.slot(i);
      if (record && overlaps(record->first, record->last, first, count)) {
        PELK_LOG(1, kCategory) << "receiver_fec::get - block=" << record->block << " seq_num=" << (first & 0xFFFF)
                               << " count=" << count;
        fec_proc(record->block, out);
        // Every overlapping block is decoded, not only the first.
        found = true;
      }
      if (i == block_table_.head()) break;
    }
  }
  if (!found) PELK_LOG(2, kCategory) << "receiver_fec::get - no block! seq_num=" << (first & 0xFFFF);
  return found;
}

void receiver_fec::reset() {
  PELK_LOG(1, kCategory) << "receiver_fec::reset";
  // Statistics and the window counters are left unchanged here; reset_stats clears them.
  if (many_filled_) {
    for (buffer_ptr& slot : packet_slots_) slot.reset();
  } else {
    for (uint16_t s : filled_) packet_slots_[s].reset();
  }
  filled_.clear();
  many_filled_ = false;
  block_table_.clear();
  first_packet_ = true;
  relevant_seq_ = 0;
  relevant_block_ = 0;
  pending_ = false;
  pending_fresh_ = true;
  pending_block_ = fec_block_metadata_t{};
  pending_block_.received = fec_block_metadata_t::kPending;
  pending_block_.needed = fec_block_metadata_t::kPending;
}

void receiver_fec::fec_proc(uint32_t block, std::list<buffer_ptr>& out) {
  // A copy keeps the record alive for the whole decode.
  const std::shared_ptr<fec_block_t> record = block_table_.slot(static_cast<int>(block));
  if (!ready_to_decode(block, record)) return;

  int k = 0;
  int m = 0;
  // arrange_data_for_fec returns the symbol size and sets k and m, or returns 0 when the block
  // cannot be staged.
  const int symbol = arrange_data_for_fec(*record, k, m);
  if (symbol == 0) {
    // padded_ holds the zero-padded copies the staging points into. It is cleared on every exit,
    // once the decode no longer needs them.
    padded_.clear();
    return;
  }
  PELK_LOG(1, kCategory) << "receiver_fec::fec_proc - block=" << block << " packets=" << k << " fec=" << m;
  if (!start_code(block, k, m)) {
    padded_.clear();
    return;
  }
  std::vector<buffer_ptr> rebuilt;
  rebuilt.reserve(static_cast<size_t>(record->needed));
  // By this point arrange_data_for_fec has set needed to the number of FEC packets actually
  // staged, so exactly one buffer is taken per missing position.
  if (take_rebuilt_buffers(block, symbol, record->needed, true, rebuilt) == buffers_taken::all &&
      decode_block(block, *record, symbol)) {
    hand_out_block(block, *record, k, rebuilt, out);
  }
  // Every fec_init that succeeded is matched by this fec_free.
  code_->fec_free();
  padded_.clear();
}

bool receiver_fec::ready_to_decode(uint32_t block, const std::shared_ptr<fec_block_t>& record) {
  // needed <= 0 means no data packet is missing, and received < needed means there are too few FEC
  // packets to rebuild them.
  if (!record || !code_ || record->needed <= 0 || record->received < record->needed) {
    PELK_LOG(2, kCategory) << "receiver_fec::fec_proc - FAILED; block=" << block
                           << " needed=" << (record ? record->needed : 0)
                           << " received=" << (record ? record->received : 0);
    return false;
  }
  if (record->fec_done) {
    PELK_LOG(1, kCategory) << "receiver_fec::fec_proc - block=" << block << " already recovered";
    return false;
  }
  // The block is marked done before the attempt, so a block whose decode fails is not tried again.
  record->fec_done = true;
  return true;
}

bool receiver_fec::start_code(uint32_t block, int k, int m) {
  // On refusal the code is freed here, and fec_proc returns without freeing it.
  if (code_->fec_init(k, k + m)) return true;
  refuse("fec_proc", block, "code refused; symbols", k + m, code_->max_block() + 1);
  code_->fec_free();
  return false;
}

receiver_fec::buffers_taken receiver_fec::take_rebuilt_buffers(uint32_t block, int symbol, int needed,
                                                               bool length_words, std::vector<buffer_ptr>& rebuilt) {
  for (int i = 0; i < needed; ++i) {
    // Without a pool, each buffer is allocated at kMaxPacket bytes.
    buffer_ptr b = pool_ ? pool_->GetBuffer() : buffer_ptr(new buffer_impl(kMaxPacket));
    if (!b) {
      PELK_LOG(4, kCategory) << "receiver_fec::fec_proc - out of buffers. packet " << i << " of " << needed;
      // On any failure the buffers already taken are dropped along with rebuilt, and fec_proc
      // skips the decode.
      return buffers_taken::out_of_buffers;
    }
    // room is the space past the buffer's offset, and it must hold a whole symbol.
    const int64_t room = static_cast<int64_t>(b.size()) - b.offset();
    if (room < symbol) {
      refuse("fec_proc", block, "symbol larger than buffer; size", symbol, room);
      return buffers_taken::too_small;
    }
    b.first(false);
    b.discontinuity(false);
    out_data_[static_cast<size_t>(i)] = b.data();
    if (length_words) {
      // Each output gets a zeroed 2-byte length word, which the decoder fills with the rebuilt
      // packet's length.
      unsigned char* word = &out_length_words_[2 * static_cast<size_t>(i)];
      word[0] = word[1] = 0;
      out_lengths_[static_cast<size_t>(i)] = word;
    }
    rebuilt.push_back(std::move(b));
  }
  return buffers_taken::all;
}

bool receiver_fec::decode_block(uint32_t block, const fec_block_t& record, int symbol) {
  const int needed = record.needed;
  // Each symbol is decoded as two scattered pieces, its 2-byte length word and its symbol bytes,
  // matching the sizes array.
  const unsigned char** in_pieces[2] = {in_lengths_.data(), in_data_.data()};
  unsigned char** out_pieces[2] = {out_lengths_.data(), out_data_.data()};
  const int sizes[2] = {2, symbol};
  const int err = code_->fec_decode_x_scattered(in_pieces, in_index_.data(), sizes, 2, out_pieces, needed);
  if (err != 0) {
    PELK_LOG(3, kCategory) << "receiver_fec::fec_proc - fec_decode_x; err=" << err << " block=" << block
                           << " needed=" << needed << " received=" << record.received;
    return false;
  }
  // A length word beyond the symbol would hand out bytes the decoder never
  // wrote: the decode is not trusted and none of its packets are used.
  for (int r = 0; r < needed; ++r) {
    const unsigned length = u16le(&out_length_words_[2 * static_cast<size_t>(r)]);
    if (length > static_cast<unsigned>(symbol)) {
      refuse("fec_proc", block, "length word", length, symbol);
      return false;
    }
  }
  return true;
}

void receiver_fec::hand_out_block(uint32_t block, const fec_block_t& record, int k, std::vector<buffer_ptr>& rebuilt,
                                  std::list<buffer_ptr>& out) {
  // r walks the rebuilt buffers in the order of the missing positions. It advances even when a
  // length is rejected, so later buffers stay matched to their positions.
  int r = 0;
  for (int i = 0; i < k; ++i) {
    const uint16_t s = static_cast<uint16_t>(record.first + i);
    // Packets already received go out unchanged, so out gets the whole block in sequence order.
    if (slot_holds_block(s, block)) {
      out.push_back(packet_slots_[s]);
      continue;
    }
    buffer_ptr& b = rebuilt[static_cast<size_t>(r)];
    const unsigned length = u16le(&out_length_words_[2 * static_cast<size_t>(r)]);
    ++r;
    // A length under 12 bytes cannot hold the data header, and one over kMaxPacket does not fit;
    // that position is left out of the block.
    if (length < kMinRebuilt || length > kMaxPacket) {
      PELK_LOG(3, kCategory) << "receiver_fec::fec_proc - failed!!; size=" << length;
      continue;
    }
    b.set_payload_size(length);
    unsigned char* p = b.data();
    // The header is stamped so read_data_block recovers the block. For example, block 709 (0x2C5)
    // gives byte 0 = 0xC5, byte 1 = type 42 with bit 7 clear, and bit 7 of byte 7 set.
    p[0] = static_cast<unsigned char>(block & 0xFF);
    p[1] = static_cast<unsigned char>(kRebuiltType | ((block >> 8) & 1) << 7);
    p[7] = static_cast<unsigned char>((p[7] & 0x7F) | ((block >> 9) & 1) << 7);
    out.push_back(b);
  }
}

int receiver_fec::arrange_data_for_fec(fec_block_t& record, int& k, int& m) {
  k = diff16(record.last, record.first) + 1;
  if (record.fec_packets.empty()) return 0;
  const buffer_ptr& lowest = record.fec_packets.begin()->second;
  // m is the count field of the lowest-index FEC packet, since byte 7 >> 1 equals the header word
  // >> 9. The symbol size is that packet's payload minus the 14-byte header.
  m = lowest.data()[7] >> 1;
  const int symbol = static_cast<int>(lowest.payload_size()) - static_cast<int>(kFecHeader);
  const int positions = std::min(block_slots_, kStagingPositions);
  if (k < 1 || k > positions) {
    refuse("arrange_data_for_fec", record.block, "packets", k, positions);
    return 0;
  }
  if (k + m > code_->max_block() + 1) {
    refuse("arrange_data_for_fec", record.block, "symbols", k + m, code_->max_block() + 1);
    return 0;
  }
  if (symbol <= 0) {
    PELK_LOG(2, kCategory) << "receiver_fec::arrange_data_for_fec - empty symbol; block=" << record.block;
    return 0;
  }

  auto fec = record.fec_packets.begin();
  int used = 0;
  for (int i = 0; i < k; ++i) {
    const uint16_t s = static_cast<uint16_t>(record.first + i);
    const size_t pos = static_cast<size_t>(i);
    if (slot_holds_block(s, record.block)) {
      const buffer_ptr& packet = packet_slots_[s];
      const unsigned length = packet.payload_size();
      const unsigned char* bytes = packet.data();
      if (length < static_cast<unsigned>(symbol)) {
        // Short data packets are zero-padded to the symbol size, so every staged input is exactly
        // one symbol. The padding is done in place when the buffer has room past its payload.
        if (static_cast<int64_t>(packet.size()) - packet.offset() >= symbol) {
          std::memset(packet.data() + length, 0, static_cast<size_t>(symbol) - length);
        } else {
          // The buffer cannot be padded in place: the symbol is a padded copy.
          buffer_ptr copy(new buffer_impl(static_cast<unsigned>(symbol)));
          std::memcpy(copy.data(), bytes, length);
          std::memset(copy.data() + length, 0, static_cast<size_t>(symbol) - length);
          bytes = copy.data();
          padded_.push_back(std::move(copy));
        }
      }
      // The length word stores the unpadded length, little-endian, so each rebuilt packet regains
      // its own size. A received packet uses its position as its index.
      unsigned char* word = &in_length_words_[2 * pos];
      word[0] = static_cast<unsigned char>(length);
      word[1] = static_cast<unsigned char>(length >> 8);
      in_index_[pos] = i;
      in_lengths_[pos] = word;
      in_data_[pos] = bytes;
      continue;
    }
    PELK_LOG(1, kCategory) << "receiver_fec::arrange_data_for_fec - missing=" << s;
    // An FEC packet shorter than the symbol cannot stand in for one.
    while (fec != record.fec_packets.end() &&
           fec->second.payload_size() < static_cast<unsigned>(symbol) + kFecHeader) {
      PELK_LOG(2, kCategory) << "receiver_fec::arrange_data_for_fec - short fec packet; index=" << fec->first
                             << " size=" << fec->second.payload_size() << " block=" << record.block;
      ++fec;
    }
    // Each missing position consumes the next usable FEC packet; running out means the block
    // cannot be rebuilt.
    if (fec == record.fec_packets.end()) {
      PELK_LOG(4, kCategory) << "receiver_fec::arrange_data_for_fec - not enough fec packets!";
      return 0;
    }
    // FEC symbols are numbered after the k data symbols, so with k = 10, FEC indexes 0 and 1 stand
    // at 10 and 11. Their length word is bytes 12-13, and their symbol starts after the 14-byte
    // header.
    in_index_[pos] = fec->first + k;
    in_lengths_[pos] = fec->second.data() + 12;
    in_data_[pos] = fec->second.data() + kFecHeader;
    ++fec;
    ++used;
  }
  // needed becomes the number of missing positions filled, and fec_proc uses it to size the
  // rebuilt buffers.
  record.needed = used;
  PELK_LOG(1, kCategory) << "receiver_fec::arrange_data_for_fec - block=" << record.block << " first="
                         << record.first << " last=" << record.last << " missing=" << used
                         << " has=" << record.received;
  return symbol;
}

int receiver_fec::get_curr_active_fec_blocks(fec_block_metadata_t** out, int capacity) {
  int count = 0;
  if (!block_table_.empty()) {
    for (int i = block_table_.tail();; i = (i + 1) & (block_table_.size() - 1)) {
      const std::shared_ptr<fec_block_t>& record = block_table_.slot(i);
      // Only blocks still missing data are reported. For example, needed 3 with received 1 gives
      // needed_arq 2 and fec_fixable false.
      if (record && record->needed >= 1) {
        if (count >= capacity) {
          refuse("get_curr_active_fec_blocks", record->block, "blocks", count + 1, capacity);
        } else {
          record->needed_arq = std::max(record->needed - record->received, 0);
          record->fec_fixable = record->needed - record->received <= 0;
          // These pointers refer to records owned by the table, and they stay valid only while the
          // table still holds them.
          out[count++] = record.get();
        }
      }
      if (i == block_table_.head()) break;
    }
  }
  // The pending block comes last, carrying its kPending markers.
  if (pending_) {
    if (count >= capacity) {
      refuse("get_curr_active_fec_blocks", pending_block_.block, "blocks", count + 1, capacity);
    } else {
      out[count++] = &pending_block_;
    }
  }
  return count;
}

void receiver_fec::update_relevant_fec_block_num(unsigned block, unsigned sequence) {
  const uint16_t s = static_cast<uint16_t>(sequence);
  uint16_t edge = s;
  // Blocks older than the given one are popped from the front, along with null slots. edge ends as
  // the first sequence of the last record examined (the oldest kept or the newest popped), or as s
  // when the table held none.
  while (!block_table_.empty()) {
    const std::shared_ptr<fec_block_t> oldest = block_table_.front();
    if (!oldest) {
      block_table_.pop();
      continue;
    }
    edge = oldest->first;
    const int d = block_diff(block, oldest->block);
    if (d < 1) break;
    PELK_LOG(1, kCategory) << "receiver_fec::update_relevant_fec_block_num - freed block=" << oldest->block
                           << " current=" << block << " diff=" << d;
    block_table_.pop();
  }
  // Within the same block nothing is released; on a new block, everything from relevant_seq_ up to
  // just before edge goes. For example, relevant_seq_ 100 and edge 150 free slots 100..149 and
  // move relevant_seq_ to 150, after which data below 150 is very late.
  const uint16_t irrelevant = relevant_block_ == block ? relevant_seq_ : static_cast<uint16_t>(edge - 1);
  PELK_LOG(1, kCategory) << "receiver_fec::update_relevant_fec_block_num - block=" << block << " seq=" << s
                         << " relevant=" << relevant_seq_ << " irrelevant=" << irrelevant;
  if (diff16(irrelevant, relevant_seq_) > 0) {
    release_data(relevant_seq_, irrelevant);
    relevant_seq_ = edge;
  }
  relevant_block_ = static_cast<uint16_t>(block);
}

void receiver_fec::release_data(uint16_t from, uint16_t to) {
  PELK_LOG(1, kCategory) << "receiver_fec::release_data - from=" << from << " to=" << to;
  // The range is inclusive and wraps through 65535. It is only called with to ahead of from.
  for (uint16_t s = from;; ++s) {
    packet_slots_[s].reset();
    if (s == to) break;
  }
}

void receiver_fec::get_stats(fec_recv_stats& stats) {
  const uint32_t now = clock_->tick_count();
  const uint32_t elapsed = now - window_start_;
  // Rates are recomputed once the window reaches 500 ticks, and shorter windows report the
  // previous rates. For example, 25000 bytes over 500 ticks give 25000 * 8000 / 500 = 400000.
  if (elapsed >= 500) {
    fec_bitrate_ = static_cast<uint32_t>(window_bytes_ * 8000 / elapsed);
    fec_packet_rate_ = static_cast<uint32_t>(window_packets_ * 1000 / elapsed);
    // The total grows only when a window closes, so it trails by the packets in the open window.
    fec_packets_total_ += window_packets_;
    window_packets_ = 0;
    window_bytes_ = 0;
    window_start_ = now;
  }
  stats.fec_packets_total = fec_packets_total_;
  stats.fec_bitrate = fec_bitrate_;
  stats.fec_packet_rate = fec_packet_rate_;
  stats.fec_rebuilt = fec_rebuilt_;
}

void receiver_fec::reset_stats() {
  fec_packets_total_ = 0;
  fec_rebuilt_ = 0;
  window_packets_ = 0;
  window_bytes_ = 0;
  // The window restarts here, so the next rates cover only packets received after the reset.
  window_start_ = clock_->tick_count();
}
