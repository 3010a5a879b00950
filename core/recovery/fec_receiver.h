#pragma once

#include <cstdint>
#include <list>

#include "core/common/buffer_ptr.h"
#include "core/network/recv_stats.h"

// Summary of one FEC block that an FEC receiver hands the recovery filter:
// the data range it protects and how far FEC alone can still repair it.
struct fec_block_metadata_t {
  uint16_t first = 0;     // sequence number of the first data packet
  uint16_t last = 0;      // sequence number of the last data packet
  uint32_t block = 0;     // 10-bit block number
  int32_t received = 0;   // FEC packets received
  int32_t needed = 0;     // data packets still missing; kPending for a block known only from data
  int32_t needed_arq = 0;  // missing packets FEC cannot rebuild
  bool fec_fixable = false;

  static constexpr int32_t kPending = 2147483647;
};

// What the ARQ recovery filter asks of the FEC receiver it owns: it shows it
// packets, asks it for the packets of a block, for the blocks still short of
// packets, and tells it which packet it released. The native and MMT FEC
// receivers implement it; a filter without one repairs by ARQ alone.
// Called on the owning connection's worker thread only.
class fec_receiver {
 public:
  virtual ~fec_receiver() = default;
  virtual void put(const buffer_ptr& packet, unsigned sequence) = 0;
  // Decodes the block covering sequence and appends its packets, in
  // sequence order, to out; false when no block covers it.
  virtual bool get(unsigned sequence, std::list<buffer_ptr>& out) = 0;
  // Decodes every block that covers one of the count sequence numbers from
  // first on (a gap the recovery filter waits on) and appends their packets,
  // block after block in sequence order; false when no block covers any.
  virtual bool get_gap(unsigned first, int count, std::list<buffer_ptr>& out) = 0;
  // Fills out, which has room for capacity entries (kMaxActiveBlocks in the
  // recovery filter), in block order, and returns the count.
  virtual int get_curr_active_fec_blocks(fec_block_metadata_t** out, int capacity) = 0;
  virtual void update_relevant_fec_block_num(unsigned block, unsigned sequence) = 0;
  virtual void get_stats(fec_recv_stats& stats) = 0;
  virtual void reset_stats() = 0;
  // Forgets every kept packet and block and takes the next data packet as
  // the first (the recovery filter was reset or restarted its stream);
  // statistics stay.
  virtual void reset() = 0;

  // Every slot of a block table plus the pending block.
  static constexpr int kMaxActiveBlocks = 1025;
};
