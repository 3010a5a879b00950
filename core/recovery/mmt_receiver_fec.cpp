/*
 * Receives MMT source and repair packets and rebuilds lost source packets block by block. put
 * stores source packets in the shared 16-bit slots and groups repair packets into blocks by their
 * SS_ID range; a block is created by the first repair packet for a range not yet listed. get and
 * get_gap find the covering blocks, drop stale source packets once per block, and run fec_proc
 * when the code reports enough symbols. fec_proc has arrange_data_for_fec stage source symbols and
 * usable repair symbols by position, decodes, then hands out rebuilt packets whose length comes
 * from their SS_ID tail and whose 90 kHz time comes from the first repair packet. A block that is
 * decoded or refused is released through release_data unless the pool ran out of buffers.
 */
#include "core/recovery/mmt_receiver_fec.h"

#include <algorithm>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/network/MMTP_v1.h"
#include "core/network/mmtp_fec_types.h"

namespace {

constexpr int kCategory = 4;
constexpr size_t kTail = 4;               // the SS_ID after a source packet's payload
constexpr uint32_t kStaleAge = 655360;    // 10 s in MMTP timestamp units (1/65536 s)
constexpr uint32_t kTimestampMask = 0x7FFFFFFF;
constexpr unsigned char kRetransmittedMark = 0x20;  // byte 1 of an MMTP packet sent again

// Signed distance a − b on the 16-bit ring: diff16(2, 65534) is 4 across the wrap, and
// diff16(65534, 2) is −4.
int16_t diff16(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

// Big-endian read of four bytes; find_packet_size compares candidate SS_ID tails with it.
uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Bytes the handle can reach from its data pointer.
size_t room_of(const buffer_ptr& b) {
  // The offset can exceed the size, so the difference is taken signed and clamped to 0 instead of
  // wrapping to a huge size_t.
  const int64_t room = static_cast<int64_t>(b.size()) - b.offset();
  return room > 0 ? static_cast<size_t>(room) : 0;
}

uint32_t mmtp_timestamp(const buffer_ptr& b) { return MMTP_v1::get_timestamp(b.data(), b.payload_size()); }

}  // namespace

mmt_receiver_fec::mmt_receiver_fec(unsigned char letter, std::shared_ptr<chunked_buffer_pool> pool,
                                   const chain_clock* clock)
    : receiver_fec(letter, std::move(pool), true, clock) {}

mmt_receiver_fec::~mmt_receiver_fec() = default;

// Fails when the MMTP header cannot be parsed or too few bytes follow it for the repair FEC
// payload ID. The symbol is everything after header and ID, so a packet of exactly that length
// yields symbol 0, which block_symbol_size refuses.
bool mmt_receiver_fec::read_repair(const buffer_ptr& packet, repair_view& out) {
  const unsigned char* p = packet.data();
  const size_t size = packet.payload_size();
  const int header = MMTP_v1::get_size(p, size);
  if (header < 0 || size < static_cast<size_t>(header) + MMTP_payload_FEC_size) return false;
  const MMTP_payload_FEC id(p + header, size - static_cast<size_t>(header));
  if (!id.valid()) return false;
  out.header = header;
  out.ss_start = id.get_SS_Start();
  out.rsb_length = id.get_RSB_length();
  out.rs_id = id.get_RS_ID();
  out.ssb_length = id.get_SSB_length();
  out.symbol = size - static_cast<size_t>(header) - MMTP_payload_FEC_size;
  return true;
}

void mmt_receiver_fec::put(const buffer_ptr& packet, unsigned /*sequence*/) {
  if (!packet) return;
  const unsigned char* p = packet.data();
  const size_t size = packet.payload_size();
  const int type = MMTP_v1::get_FEC_type(p, size);
  if (type != FEC_type_source && type != FEC_type_repair) return;
  // Source and repair packets are counted in the window before any length check, so short packets
  // that are dropped below still count.
  window_packets_ += 1;
  window_bytes_ += size;

  if (type == FEC_type_source) {
    const int header = MMTP_v1::get_size(p, size);
    // The packet with its FEC tail must hold at least the header plus the 4-byte SS_ID tail;
    // anything shorter is logged and not kept.
    if (header < 0 || MMTP_v1::get_packet_size_with_FEC(packet, false) < static_cast<uint32_t>(header) + kTail) {
      PELK_LOG(2, kCategory) << "mmt_receiver_fec::put - short source packet; size=" << size;
      return;
    }
    // Only the low 16 bits of the SS_ID select a slot, so SS_IDs 65536 apart share one slot.
    const uint16_t slot = static_cast<uint16_t>(MMTP_v1::get_FEC_SS_ID(packet, false) & 0xFFFF);
    // The source symbol is the packet as first sent. A retransmitted copy
    // carries a mark the sender's FEC did not cover (bit 0x20 of byte 1), so
    // a copy without it is kept; the caller's packet goes on unchanged.
    if (PAYLOAD_TYPES::mmt_retransmitted(p) && !packet.FEC_tail_was_removed()) {
      buffer_ptr first_send = packet.clone();
      first_send.data()[1] = static_cast<unsigned char>(first_send.data()[1] & ~kRetransmittedMark);
      keep(slot, first_send);
      return;
    }
    keep(slot, packet);
    return;
  }

  repair_view repair;
  if (!read_repair(packet, repair)) {
    PELK_LOG(2, kCategory) << "mmt_receiver_fec::put - short repair packet; size=" << size;
    return;
  }
  // A repair packet joins a listed block when the low 16 bits of its SS_Start fall in that block's
  // range; otherwise it starts a new block, which may be refused.
  std::shared_ptr<mmt_block> block = find_block(static_cast<uint16_t>(repair.ss_start));
  if (!block) {
    block = handle_new_mmt_block(packet, repair);
    if (!block) return;
  }
  // A repeated RS_ID is dropped, so received and needed change once per distinct repair symbol,
  // and needed never goes below 0.
  if (block->fec_packets.emplace(static_cast<uint16_t>(repair.rs_id), packet).second) {
    block->received += 1;
    block->needed = std::max(block->needed - 1, 0);
  }
}

std::shared_ptr<mmt_receiver_fec::mmt_block> mmt_receiver_fec::find_block(uint16_t key) const {
  // On the 16-bit ring, so that a block whose range passes 65535 is found.
  for (const std::shared_ptr<mmt_block>& block : block_list_) {
    // Example: a block with first 65530 and last 3 spans 9 on the ring; key 1 gives 7 ≤ 9 and
    // matches, key 10 gives 16 and does not. When ranges overlap, the earliest listed block wins.
    if (static_cast<uint16_t>(key - block->first) <= static_cast<uint16_t>(block->last - block->first)) return block;
  }
  return nullptr;
}

std::shared_ptr<mmt_receiver_fec::mmt_block> mmt_receiver_fec::handle_new_mmt_block(const buffer_ptr& packet,
                                                                                      const repair_view& repair) {
  // A block the staging arrays or the code cannot hold is never listed, so
  // the recovery filter does not hold back retransmissions for it.
  const uint16_t first = static_cast<uint16_t>(repair.ss_start);
  if (!code_) {
    refuse("handle_new_block", first, "no code; packets", repair.ssb_length, 0);
    return nullptr;
  }
  // k has to fit both the slot count and the staging arrays; an SSB_length of 0 or above that
  // bound is refused.
  const int positions = std::min(block_slots_, kStagingPositions);
  if (repair.ssb_length < 1 || repair.ssb_length > static_cast<uint32_t>(positions)) {
    refuse("handle_new_block", first, "packets", repair.ssb_length, positions);
    return nullptr;
  }
  // The sum is done in 64 bits so two large 32-bit lengths cannot wrap past the check; the code
  // takes at most max_block() + 1 symbols in all.
  const uint64_t symbols = static_cast<uint64_t>(repair.ssb_length) + repair.rsb_length;
  if (symbols > static_cast<uint64_t>(code_->max_block()) + 1) {
    refuse("handle_new_block", first, "symbols", static_cast<int64_t>(symbols), code_->max_block() + 1);
    return nullptr;
  }
  // At kMaxBlocks the oldest block (front, arrival order) is released to make room, together with
  // whatever it had gathered.
  if (block_list_.size() >= kMaxBlocks) release_fec_block(block_list_.front());

  auto block = std::make_shared<mmt_block>();
  block->ss_start = repair.ss_start;
  block->first = first;
  // last wraps on the 16-bit ring: ss_start 65534 with SSB_length 4 gives first 65534 and last 1.
  block->last = static_cast<uint16_t>(repair.ss_start + repair.ssb_length - 1);
  block->needed = static_cast<int32_t>(repair.rsb_length);
  block->received = 1;
  block->fec_packets.emplace(static_cast<uint16_t>(repair.rs_id), packet);
  block_list_.push_back(block);
  PELK_LOG(1, kCategory) << "mmt_receiver_fec::handle_new_block - block start SS_ID=" << block->first
                         << " block stop=" << block->last;
  return block;
}

void mmt_receiver_fec::release_fec_block(const std::shared_ptr<mmt_block>& block) {
  const std::shared_ptr<mmt_block> keep = block;  // the argument may be a reference into the list
  release_data(keep->first, keep->last);
  block_list_.remove(keep);
}

void mmt_receiver_fec::collect_garbage(mmt_block& block) {
  if (block.fec_packets.empty()) return;
  // Age is measured against the lowest-RS_ID repair packet's timestamp, with the difference masked
  // to 31 bits: t0 100 against a slot stamped 0x7FFFFFF0 gives 116, not stale.
  const uint32_t t0 = mmtp_timestamp(block.fec_packets.begin()->second);
  // Walks first..last inclusive and breaks after last, so a range that wraps past 65535 is
  // covered.
  for (uint16_t s = block.first;; ++s) {
    buffer_ptr& slot = packet_slots_[s];
    if (slot && ((t0 - mmtp_timestamp(slot)) & kTimestampMask) > kStaleAge) {
      PELK_LOG(1, kCategory) << "mmt_receiver_fec::collect_garbage - stale source packet; SS_ID=" << s;
      slot.reset();
    }
    if (s == block.last) break;
  }
}

bool mmt_receiver_fec::block_is_ready_to_recover(const mmt_block& block) const {
  if (!code_) return false;
  return code_->has_enough_data_to_recover(packet_slots_.data(), block.fec_packets);
}

// Only the first listed block that covers the low 16 bits of sequence is tried; false when there
// is none or it is not ready.
bool mmt_receiver_fec::get(unsigned sequence, std::list<buffer_ptr>& out) {
  const uint16_t key = static_cast<uint16_t>(sequence);
  const std::shared_ptr<mmt_block> block = find_block(key);
  if (!block) {
    PELK_LOG(2, kCategory) << "mmt_receiver_fec::get - no block! seq_num=" << sequence;
    return false;
  }
  PELK_LOG(1, kCategory) << "mmt_receiver_fec::get - block=" << block->first << "-" << block->last
                         << " seq_num=" << sequence;
  return recover(block, out);
}

// Stale source packets are cleared once per block, on its first request, before readiness is
// judged, so an old packet in a reused slot is not taken as this block's symbol.
bool mmt_receiver_fec::recover(const std::shared_ptr<mmt_block>& block, std::list<buffer_ptr>& out) {
  if (!block->cleaned) {
    collect_garbage(*block);
    block->cleaned = true;
  }
  if (!block_is_ready_to_recover(*block)) return false;
  fec_proc(block, out);
  return true;
}

bool mmt_receiver_fec::get_gap(unsigned first, int count, std::list<buffer_ptr>& out) {
  // A decode releases its block from the list: walk a copy, in SS_ID order.
  std::vector<std::shared_ptr<mmt_block>> covering;
  for (const std::shared_ptr<mmt_block>& block : block_list_) {
    if (overlaps(block->first, block->last, first, count)) covering.push_back(block);
  }
  if (covering.empty()) {
    PELK_LOG(2, kCategory) << "mmt_receiver_fec::get - no block! seq_num=" << first << " count=" << count;
    return false;
  }
  // Sorting by signed 16-bit distance from the gap start keeps SS_ID order across the wrap: with
  // first 65530, a block starting at 65532 (distance 2) comes before one starting at 2 (distance
  // 8).
  std::sort(covering.begin(), covering.end(), [first](const auto& a, const auto& b) {
    return static_cast<int16_t>(a->first - first) < static_cast<int16_t>(b->first - first);
  });
  bool any = false;
  for (const std::shared_ptr<mmt_block>& block : covering) {
    PELK_LOG(1, kCategory) << "mmt_receiver_fec::get - block=" << block->first << "-" << block->last
                           << " seq_num=" << first << " count=" << count;
    // Every covering block is tried even after one succeeds; the result is true when any ran a
    // decode.
    any = recover(block, out) || any;
  }
  return any;
}

void mmt_receiver_fec::reset() {
  block_list_.clear();
  receiver_fec::reset();
}

// Position i of in_index_ and in_data_ gets source symbol i when its slot holds a packet, else the
// next usable repair symbol with index rs_id + k. Example: k 8, slot 3 missing, first usable RS_ID
// 1 gives in_index_[3] = 9. Returns L, or 0 when the block cannot be decoded; block.needed becomes
// the number of repair symbols used.
int mmt_receiver_fec::arrange_data_for_fec(fec_block_t& record, int& k, int& m) {
  // Only mmt_block records are ever listed here.
  mmt_block& block = static_cast<mmt_block&>(record);
  // k is the wrap-aware size of the range: first 65534, last 1 gives diff16 3 and k 4.
  k = diff16(block.last, block.first) + 1;
  m = 0;
  const size_t symbol = block_symbol_size(block, k, m);
  if (symbol == 0) return 0;

  // Repair packets are taken in ascending RS_ID, the map's order, and each fills at most one
  // missing position.
  repair_position repair = block.fec_packets.cbegin();
  int used = 0;
  for (int i = 0; i < k; ++i) {
    const uint16_t s = static_cast<uint16_t>(block.first + i);
    const size_t pos = static_cast<size_t>(i);
    const buffer_ptr& packet = packet_slots_[s];
    if (packet) {
      in_index_[pos] = i;
      in_data_[pos] = source_symbol(packet, symbol);
      continue;
    }
    PELK_LOG(1, kCategory) << "receiver_fec::arrange_data_for_fec - missing=" << s;
    repair_view view;
    if (!next_usable_repair(block, m, symbol, repair, view)) {
      PELK_LOG(4, kCategory) << "receiver_fec::arrange_data_for_fec - not enough fec packets!";
      return 0;
    }
    in_index_[pos] = static_cast<int>(view.rs_id) + k;
    in_data_[pos] = repair->second.data() + view.header + MMTP_payload_FEC_size;
    ++repair;
    ++used;
  }
  block.needed = used;
  PELK_LOG(1, kCategory) << "receiver_fec::arrange_data_for_fec - block=" << block.block << " first=" << block.first
                         << " last=" << block.last << " missing=" << used << " has=" << block.received;
  return static_cast<int>(symbol);
}

// k and m are checked again here because k is recomputed from first and last; m is capped at 65535
// so it fits an int.
size_t mmt_receiver_fec::block_symbol_size(const mmt_block& block, int k, int& m) {
  if (block.fec_packets.empty() || !code_) return 0;
  repair_view lowest;
  const buffer_ptr& first_repair = block.fec_packets.begin()->second;
  if (MMTP_v1::get_FEC_type(first_repair.data(), first_repair.payload_size()) != FEC_type_repair ||
      !read_repair(first_repair, lowest)) {
    return 0;
  }
  m = static_cast<int>(std::min<uint32_t>(lowest.rsb_length, 0xFFFF));
  const int positions = std::min(block_slots_, kStagingPositions);
  if (k < 1 || k > positions) {
    refuse("arrange_data_for_fec", block.first, "packets", k, positions);
    return 0;
  }
  if (k + m > code_->max_block() + 1) {
    refuse("arrange_data_for_fec", block.first, "symbols", k + m, code_->max_block() + 1);
    return 0;
  }
  if (lowest.symbol == 0 || lowest.symbol > kMaxPacket) {
    refuse("arrange_data_for_fec", block.first, "symbol size", static_cast<int64_t>(lowest.symbol), kMaxPacket);
    return 0;
  }
  return lowest.symbol;
}

const unsigned char* mmt_receiver_fec::source_symbol(const buffer_ptr& packet, size_t symbol) {
  // The source symbol is the whole packet with its SS_ID tail, which
  // stays in the buffer when the tail was cut from the payload.
  const size_t room = room_of(packet);
  // The length includes the FEC tail but never exceeds what the buffer holds, so neither the
  // padding below nor the copy reads past the buffer.
  const size_t length = std::min<size_t>(MMTP_v1::get_packet_size_with_FEC(packet, false), room);
  const unsigned char* bytes = packet.data();
  if (length < symbol) {
    if (room >= symbol) {
      // Padding in place writes zeros into the caller's buffer beyond the packet's length but
      // within its room.
      std::memset(packet.data() + length, 0, symbol - length);
    } else {
      // The buffer cannot be padded in place: the symbol is a padded copy.
      buffer_ptr copy(new buffer_impl(static_cast<unsigned>(symbol)));
      std::memcpy(copy.data(), bytes, length);
      std::memset(copy.data() + length, 0, symbol - length);
      bytes = copy.data();
      padded_.push_back(std::move(copy));
    }
  }
  return bytes;
}

bool mmt_receiver_fec::next_usable_repair(const mmt_block& block, int m, size_t symbol, repair_position& repair,
                                          repair_view& view) const {
  // A repair packet cannot stand in when its symbol is shorter than the
  // block's or its id lies outside the block's repair symbols.
  while (repair != block.fec_packets.end() &&
         (!read_repair(repair->second, view) || view.symbol < symbol || view.rs_id >= static_cast<uint32_t>(m))) {
    PELK_LOG(2, kCategory) << "receiver_fec::arrange_data_for_fec - unusable repair packet; RS_ID=" << repair->first
                           << " size=" << repair->second.payload_size() << " block start SS_ID=" << block.first;
    ++repair;
  }
  return repair != block.fec_packets.end();
}

void mmt_receiver_fec::fec_proc(const std::shared_ptr<mmt_block>& block_ref, std::list<buffer_ptr>& out) {
  const std::shared_ptr<mmt_block> block = block_ref;  // alive until the end, whatever the list does
  if (block->fec_done) {
    PELK_LOG(1, kCategory) << "mmt_receiver_fec::fec_proc - block start SS_ID=" << block->first
                           << " already recovered";
    return;
  }
  block->fec_done = true;

  int k = 0;
  int m = 0;
  // On 0 no symbols were staged; only the padded copies are dropped and the block stays listed.
  const int symbol = arrange_data_for_fec(*block, k, m);
  if (symbol == 0) {
    padded_.clear();
    return;
  }
  PELK_LOG(1, kCategory) << "receiver_fec::fec_proc - block start SS_ID=" << block->first << " packets=" << k
                         << " fec=" << m;
  // needed now counts the repair symbols standing in for missing source packets, which is the
  // number of packets to rebuild.
  const int needed = block->needed;
  // Nothing missing, or a block the code refuses: done with it.
  if (needed < 1 || !start_code(block->first, k, m)) {
    padded_.clear();
    release_fec_block(block);
    return;
  }
  std::vector<buffer_ptr> rebuilt;
  rebuilt.reserve(static_cast<size_t>(needed));
  // One output buffer per missing packet is taken from the pool; the decode runs only when all of
  // them were obtained.
  const buffers_taken taken = take_rebuilt_buffers(block->first, symbol, needed, false, rebuilt);
  if (taken == buffers_taken::all && decode_repair(*block, symbol, needed)) {
    hand_out_rebuilt(*block, k, symbol, rebuilt, out);
  }
  // The code's decode state and the padded copies are freed on every path past start_code,
  // whatever the decode returned.
  code_->fec_free();
  padded_.clear();
  // Out of buffers, the block stays listed to be tried again.
  if (taken != buffers_taken::out_of_buffers) release_fec_block(block);
}

bool mmt_receiver_fec::decode_repair(const mmt_block& block, int symbol, int needed) {
  const unsigned char** in_pieces[1] = {in_data_.data()};
  unsigned char** out_pieces[1] = {out_data_.data()};
  const int sizes[1] = {symbol};
  const int err = code_->fec_decode_x_scattered(in_pieces, in_index_.data(), sizes, 1, out_pieces, needed);
  if (err == 0) return true;
  PELK_LOG(3, kCategory) << "receiver_fec::fec_proc - fec_decode_x; err=" << err << " block start SS_ID=" << block.first
                         << " needed=" << needed << " received=" << block.received;
  return false;
}

// Rebuilt buffers follow the missing positions in order; positions with in_index_[pos] == pos held
// a source symbol and are skipped. Example: k 5 with positions 1 and 3 missing gives rebuilt[0]
// SS_ID ss_start + 1 and rebuilt[1] ss_start + 3.
void mmt_receiver_fec::hand_out_rebuilt(const mmt_block& block, int k, int symbol, std::vector<buffer_ptr>& rebuilt,
                                        std::list<buffer_ptr>& out) {
  const buffer_ptr& first_repair = block.fec_packets.begin()->second;
  const int64_t t_repair = mmtp_timestamp(first_repair);
  int pos = 0;
  for (buffer_ptr& b : rebuilt) {
    while (pos < k && in_index_[static_cast<size_t>(pos)] == pos) ++pos;
    if (pos >= k) break;
    const uint32_t ss_id = block.ss_start + static_cast<uint32_t>(pos);
    ++pos;
    // Bytes past the symbol are zeroed so the scan in find_packet_size for the last non-zero byte
    // stops inside the symbol.
    std::memset(b.data() + symbol, 0, room_of(b) - static_cast<size_t>(symbol));
    const unsigned length = find_packet_size(b, ss_id);
    // A length beyond kMaxPacket is logged and that buffer is not handed out.
    if (length > kMaxPacket) {
      PELK_LOG(3, kCategory) << "receiver_fec::fec_proc - failed!!; size=" << length;
      continue;
    }
    b.set_payload_size(length);
    PAYLOAD_TYPES::set_mmt_recovered(b.data());
    // MMTP timestamps count 1/65536 s; the step is rounded down.
    const int64_t delta = (mmtp_timestamp(b) - t_repair) * 90000;
    const int64_t step = delta >= 0 ? delta / 65536 : -((-delta + 65535) / 65536);
    b.set_timestamp_90Khz(static_cast<uint32_t>(static_cast<int64_t>(first_repair.ts()) + step));
    out.push_back(b);
  }
}

// Trailing zeros are trimmed, then the SS_ID is sought at the four offsets whose tail ends between
// the last non-zero byte and three bytes past it, since the SS_ID's low bytes can be zero: SS_ID
// 256 ends 01 00, so the tail starts three bytes before the trimmed end.
unsigned mmt_receiver_fec::find_packet_size(const buffer_ptr& packet, uint32_t ss_id) {
  const size_t room = room_of(packet);
  const unsigned char* p = packet.data();
  size_t n = room;
  while (n > 0 && p[n - 1] == 0) --n;
  // An all-zero buffer, or one whose non-zero bytes do not reach past the MMTP header plus three,
  // has no tail to find.
  if (n == 0 || n - 1 < 3 + static_cast<size_t>(MMTP_header_size)) return static_cast<unsigned>(room);
  const size_t start = n - 1 - 3;
  for (size_t at = start; at <= start + 3 && at + kTail <= room; ++at) {
    if (be32(p + at) == ss_id) {
      const unsigned length = static_cast<unsigned>(at + kTail);
      packet.set_payload_size(length);
      return length;
    }
  }
  return static_cast<unsigned>(room);
}

// Lists only blocks not yet ready to decode, up to capacity, with overflow reported through
// refuse. Example: needed 3 and received 1 give needed_arq 2 and fec_fixable false. The pointers
// stay valid only while their blocks are listed.
int mmt_receiver_fec::get_curr_active_fec_blocks(fec_block_metadata_t** out, int capacity) {
  int count = 0;
  for (const std::shared_ptr<mmt_block>& block : block_list_) {
    if (block_is_ready_to_recover(*block)) continue;
    if (count >= capacity) {
      refuse("get_curr_active_fec_blocks", block->first, "blocks", count + 1, capacity);
      continue;
    }
    block->needed_arq = std::max(block->needed - block->received, 0);
    block->fec_fixable = block->needed - block->received <= 0;
    out[count++] = block.get();
  }
  return count;
}
