#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/recovery/receiver_fec.h"

// Receive side of MMT application-layer FEC: keeps source packets (FEC type
// 1) by the low 16 bits of their SS_ID, groups repair packets (FEC type 2)
// into at most 10 blocks by their repair FEC payload ID, and on request
// rebuilds the lost source packets of a block, marked as recovered, with the
// GF(2^8) code. Reuses the native receiver's slots, staging, code, pool and
// statistics.
// Owned by the MMT recovery filter and called only on its connection's
// worker thread; no locks.
class mmt_receiver_fec : public receiver_fec {
 public:
  static constexpr size_t kMaxBlocks = 10;

  // letter "T" or "U": the GF(2^8) code; any other letter makes a receiver
  // without a code, which refuses every block.
  mmt_receiver_fec(unsigned char letter, std::shared_ptr<chunked_buffer_pool> pool,
                   const chain_clock* clock = nullptr);
  ~mmt_receiver_fec() override;

  void put(const buffer_ptr& packet, unsigned sequence) override;
  // sequence: the SS_ID of the missing source packet. True when a block
  // covering it was ready and a decode was run; only rebuilt packets are
  // appended, in SS_ID order.
  bool get(unsigned sequence, std::list<buffer_ptr>& out) override;
  // first, count: the SS_IDs of the gap.
  bool get_gap(unsigned first, int count, std::list<buffer_ptr>& out) override;
  void reset() override;
  int get_curr_active_fec_blocks(fec_block_metadata_t** out, int capacity) override;
  void update_relevant_fec_block_num(unsigned /*block*/, unsigned /*sequence*/) override {}

  size_t listed_blocks() const { return block_list_.size(); }

  // The length of a rebuilt source packet: the end of the SS_ID tail found
  // at the last non-zero bytes of the buffer, which is then set as its
  // length. Without a match the bytes the buffer can hold are returned and
  // the length is left alone.
  static unsigned find_packet_size(const buffer_ptr& packet, uint32_t ss_id);

 protected:
  // A block of the MMT flavour; `first` and `last` are the low 16 bits of
  // its SS_ID range, ss_start the full SS_ID of its first source symbol.
  struct mmt_block : fec_block_t {
    bool cleaned = false;  // stale source packets removed
    uint32_t ss_start = 0;
  };

  using receiver_fec::fec_proc;
  int arrange_data_for_fec(fec_block_t& record, int& k, int& m) override;

 private:
  // The repair FEC payload ID and the symbol of a repair packet, bounded by
  // the packet's bytes; false when they are not whole.
  struct repair_view {
    int header = 0;  // MMTP header length
    uint32_t ss_start = 0;
    uint32_t rsb_length = 0;
    uint32_t rs_id = 0;
    uint32_t ssb_length = 0;
    size_t symbol = 0;  // L
  };
  static bool read_repair(const buffer_ptr& packet, repair_view& out);

  std::shared_ptr<mmt_block> find_block(uint16_t key) const;
  std::shared_ptr<mmt_block> handle_new_mmt_block(const buffer_ptr& packet, const repair_view& repair);
  void release_fec_block(const std::shared_ptr<mmt_block>& block);
  void collect_garbage(mmt_block& block);
  bool block_is_ready_to_recover(const mmt_block& block) const;
  // get's steps for one listed block: clean it once, decode when ready.
  bool recover(const std::shared_ptr<mmt_block>& block, std::list<buffer_ptr>& out);
  void fec_proc(const std::shared_ptr<mmt_block>& block, std::list<buffer_ptr>& out);

  // arrange_data_for_fec's steps. The block's symbol length L, read from
  // its lowest repair packet (m its repair symbols); 0 when the block
  // cannot be decoded.
  size_t block_symbol_size(const mmt_block& block, int k, int& m);
  // A source packet's bytes as a symbol of L bytes, zero-padded in place or
  // in a copy kept for this decode.
  const unsigned char* source_symbol(const buffer_ptr& packet, size_t symbol);
  using repair_position = std::map<uint16_t, buffer_ptr>::const_iterator;
  // Moves repair past the packets that cannot stand in for a source symbol
  // (shorter than L, or an id beyond the block's m repair symbols); false
  // when none is left.
  bool next_usable_repair(const mmt_block& block, int m, size_t symbol, repair_position& repair,
                          repair_view& view) const;
  // fec_proc's steps after the buffers are taken: the decode, then the
  // rebuilt packets, marked and timed, appended in SS_ID order.
  bool decode_repair(const mmt_block& block, int symbol, int needed);
  void hand_out_rebuilt(const mmt_block& block, int k, int symbol, std::vector<buffer_ptr>& rebuilt,
                        std::list<buffer_ptr>& out);

  std::list<std::shared_ptr<mmt_block>> block_list_;  // arrival order
};
