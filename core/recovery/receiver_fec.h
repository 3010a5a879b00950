#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/network/recv_stats.h"
#include "core/recovery/chain_clock.h"
#include "core/recovery/fec_code.h"
#include "core/recovery/fec_receiver.h"
#include "core/recovery/indexed_queue.h"

// The fields of a native FEC packet's 14-byte header that the receiver uses.
struct FecHeader {
  uint32_t block = 0;   // 10 bits: byte 0, bit 7 of byte 1, bit 0 of byte 6
  uint16_t first = 0;   // sequence number of the block's first data packet
  uint16_t last = 0;    // and of its last
  uint16_t index = 0;   // this FEC packet within the block (0-255)
  uint16_t count = 0;   // FEC packets of the block (0-127)
};

// One FEC block: its metadata (handed to the recovery filter by pointer) and
// the FEC packets received for it, by index.
struct fec_block_t : fec_block_metadata_t {
  bool fec_done = false;  // a decode has been attempted
  std::map<uint16_t, buffer_ptr> fec_packets;
};

// Receive side of the native protocol's forward error correction: groups FEC
// packets into blocks by their 10-bit block number, keeps every received
// data packet by its 16-bit sequence number, and on request rebuilds the lost
// data packets of a block (payload type 42) with the erasure code of the
// stream's FEC type letter. Keeps the FEC receive statistics.
// Owned by the ARQ recovery filter and called only on its connection's worker
// thread; no locks.
class receiver_fec : public fec_receiver {
 public:
  // letter "T": GF(2^16) code with 2048 block slots (GF(2^8) with 256 when
  // mmt); "U": GF(2^8) with 256. Any other letter makes a receiver without a
  // code, which keeps packets but never decodes. pool may be null (rebuilt
  // packets then get new 1500-byte buffers).
  receiver_fec(unsigned char letter, std::shared_ptr<chunked_buffer_pool> pool, bool mmt,
               const chain_clock* clock = nullptr);
  ~receiver_fec() override;
  receiver_fec(const receiver_fec&) = delete;
  receiver_fec& operator=(const receiver_fec&) = delete;

  // True for the letters that select a code.
  static bool supports(unsigned char letter) { return letter == 'T' || letter == 'U'; }

  // Wire readers. The data-layout block number needs 8 bytes, the FEC header
  // 14; false (nothing read) when the bytes are not at hand.
  static bool is_fec_packet(const unsigned char* p, size_t size);
  static bool read_fec_header(const unsigned char* p, size_t size, FecHeader& out);
  static bool read_data_block(const unsigned char* p, size_t size, uint32_t& block);
  // (a - b) on the 10-bit ring, in -512..511.
  static int block_diff(uint32_t a, uint32_t b);
  // The block [first, last] and the count numbers from gap_first share a
  // number (16-bit ring; count is taken up to 32767).
  static bool overlaps(uint16_t first, uint16_t last, unsigned gap_first, int count);

  void put(const buffer_ptr& packet, unsigned sequence) override;
  bool get(unsigned sequence, std::list<buffer_ptr>& out) override;
  bool get_gap(unsigned first, int count, std::list<buffer_ptr>& out) override;
  void reset() override;
  int get_curr_active_fec_blocks(fec_block_metadata_t** out, int capacity) override;
  void update_relevant_fec_block_num(unsigned block, unsigned sequence) override;
  void get_stats(fec_recv_stats& stats) override;
  void reset_stats() override;

  // Blocks refused at one of the receiver's limits (too many symbols for the
  // staging arrays or the code, a code that would not initialise, a symbol
  // larger than the rebuilt buffers, a decoded length word beyond the symbol,
  // an active-block list longer than the caller's array).
  uint64_t refused_blocks() const { return refused_blocks_; }
  int block_slots() const { return block_slots_; }

 protected:
  static constexpr int kStagingPositions = 2048;
  static constexpr unsigned kMaxPacket = 1500;

  virtual void fec_proc(uint32_t block, std::list<buffer_ptr>& out);
  // fec_proc's steps. The record may be decoded: it has a code, is complete
  // enough and was not decoded before (it is then marked as decoded).
  bool ready_to_decode(uint32_t block, const std::shared_ptr<fec_block_t>& record);
  // Starts the code for k data and m FEC symbols; false (refused and
  // counted, the code freed) when it will not.
  bool start_code(uint32_t block, int k, int m);
  // What taking the buffers for the rebuilt packets came to.
  enum class buffers_taken { all, out_of_buffers, too_small };
  // Takes `needed` buffers, from the pool or new, for symbols of `symbol`
  // bytes and points the decoder's outputs (and, with length words, the
  // outputs' length words) at them.
  buffers_taken take_rebuilt_buffers(uint32_t block, int symbol, int needed, bool length_words,
                                     std::vector<buffer_ptr>& rebuilt);
  // Decodes the block into the rebuilt buffers; false (logged) on failure
  // or when a length word lies beyond the symbol.
  bool decode_block(uint32_t block, const fec_block_t& record, int symbol);
  // Appends the block's data packets to out in sequence order: received
  // ones from their slots, rebuilt ones stamped as such.
  void hand_out_block(uint32_t block, const fec_block_t& record, int k, std::vector<buffer_ptr>& rebuilt,
                      std::list<buffer_ptr>& out);
  virtual int calc_num_needed_packets(const FecHeader& header);
  // Lays out the k input symbols of the block; returns the symbol length L,
  // 0 when the block cannot be decoded.
  virtual int arrange_data_for_fec(fec_block_t& record, int& k, int& m);

  bool check_packet(const buffer_ptr& packet);
  void handle_new_block(const buffer_ptr& packet, const FecHeader& header);
  void release_data(uint16_t from, uint16_t to);
  // The slot holds a data packet of that block.
  bool slot_holds_block(uint16_t sequence, uint32_t block) const;
  // Stores a packet in its slot, noting the slot for reset.
  void keep(uint16_t sequence, const buffer_ptr& packet);
  // Logs and counts a block refused at one of the limits.
  void refuse(const char* where, uint32_t block, const char* why, int64_t value, int64_t limit);

  std::vector<buffer_ptr> packet_slots_;  // 65536, by data sequence number
  // The slots filled since the last reset, while they are few; past that
  // reset empties them all.
  std::vector<uint16_t> filled_;
  bool many_filled_ = false;
  uint16_t relevant_seq_ = 0;
  uint16_t relevant_block_ = 0;
  bool first_packet_ = true;
  indexed_queue<std::shared_ptr<fec_block_t>> block_table_;
  bool pending_ = false;
  bool pending_fresh_ = true;
  fec_block_metadata_t pending_block_;

  std::unique_ptr<fec_code> code_;
  std::shared_ptr<chunked_buffer_pool> pool_;
  bool mmt_;  // the base of the MMT receiver
  int block_slots_ = 0;
  const chain_clock* clock_;

  // Decoder staging, allocated once. The length words of data symbols and
  // of rebuilt packets live in length_words_ (2 bytes per position).
  std::vector<const unsigned char*> in_lengths_;
  std::vector<const unsigned char*> in_data_;
  std::vector<int> in_index_;
  std::vector<unsigned char*> out_lengths_;
  std::vector<unsigned char*> out_data_;
  std::vector<unsigned char> in_length_words_;
  std::vector<unsigned char> out_length_words_;
  // Zero-padded copies of data packets whose buffers cannot hold L bytes;
  // kept for one decode.
  std::vector<buffer_ptr> padded_;

  uint64_t fec_packets_total_ = 0;
  uint32_t fec_bitrate_ = 0;
  uint32_t fec_packet_rate_ = 0;
  uint64_t fec_rebuilt_ = 0;  // stays 0: the recovery filter counts rebuilt packets
  uint64_t window_packets_ = 0;
  uint64_t window_bytes_ = 0;
  uint32_t window_start_ = 0;
  uint64_t refused_blocks_ = 0;
};
