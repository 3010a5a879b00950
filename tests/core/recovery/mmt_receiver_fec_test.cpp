#include "core/recovery/mmt_receiver_fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/common/buffer_impl.h"
#include "core/common/payload_types.h"
#include "core/network/MMTP_v1.h"
#include "tests/support/loss_sim.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_seed.h"

namespace {

using pelk_test::make_mmt_fec_packets;
using pelk_test::make_mmt_source_packet;

constexpr uint32_t kSecond = 65536;  // MMTP timestamp units
constexpr uint32_t kT0 = 1000 * kSecond;

void put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t to_90k(uint32_t t) { return static_cast<uint32_t>(uint64_t{t} * 90000 / kSecond); }

// An MMTP MPU packet (before the SS_ID tail) of `size` bytes, random payload.
buffer_ptr mmtp_packet(uint32_t sequence, uint32_t timestamp, unsigned size, std::mt19937_64& rng) {
  buffer_ptr p(new buffer_impl(size));
  unsigned char* b = p.data();
  for (unsigned i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(rng());
  b[0] = 0x40;
  b[1] = 0x00;
  put_be32(b + 4, timestamp);
  put_be32(b + 8, sequence);
  p.set_payload_size(size);
  p.set_timestamp_90Khz(to_90k(timestamp));
  return p;
}

std::vector<unsigned char> bytes_of(const buffer_ptr& p) { return {p.data(), p.data() + p.payload_size()}; }

// k source packets with SS_IDs from ss_start (sizes 30..329 when varied,
// else 200) and m repair packets, all stamped `timestamp`; `room` spare
// bytes in each source buffer.
struct test_block {
  std::vector<buffer_ptr> source;
  std::vector<buffer_ptr> repair;
};

test_block make_block(uint32_t ss_start, int k, int m, std::mt19937_64& rng, bool vary_sizes, unsigned room,
                      uint32_t timestamp = kT0) {
  test_block b;
  for (int i = 0; i < k; ++i) {
    const unsigned size = vary_sizes ? 30 + static_cast<unsigned>(rng() % 300) : 200;
    b.source.push_back(
        make_mmt_source_packet(mmtp_packet(ss_start + i, timestamp, size, rng), ss_start + static_cast<uint32_t>(i),
                               room));
  }
  b.repair = make_mmt_fec_packets(b.source, ss_start, m, timestamp, 0);
  return b;
}

// A rebuilt packet is the original, SS_ID tail included, with the rebuilt
// mark in byte 1.
void expect_rebuilt(const buffer_ptr& got, const buffer_ptr& original) {
  std::vector<unsigned char> want = bytes_of(original);
  want[1] |= 0x08;
  EXPECT_EQ(bytes_of(got), want);
  EXPECT_TRUE(PAYLOAD_TYPES::is_recovered(got.data()));
  EXPECT_EQ(MMTP_v1::get_FEC_SS_ID(got, false), MMTP_v1::get_FEC_SS_ID(original, false));
}

// Feeds the block with the positions in `lost` left out and asks for the
// first lost one; returns what came back.
std::list<buffer_ptr> feed_and_get(mmt_receiver_fec& rx, const test_block& b, uint32_t ss_start,
                                   const std::set<int>& lost, int repairs, bool& found) {
  for (int i = 0; i < static_cast<int>(b.source.size()); ++i) {
    if (!lost.count(i)) rx.put(b.source[static_cast<size_t>(i)], 0);
  }
  for (int j = 0; j < repairs; ++j) rx.put(b.repair[static_cast<size_t>(j)], 0);
  std::list<buffer_ptr> out;
  found = rx.get(ss_start + static_cast<uint32_t>(*lost.begin()), out);
  return out;
}

// One lost source packet and one repair packet, for both letters, with
// SS_ID ranges that wrap at 16 and at 32 bits, SS_IDs whose tail ends in
// zero bytes, source buffers padded in place or copied.
TEST(MmtReceiverFec, RebuildsOneLostSourcePacketByteForByte) {
  struct Case {
    unsigned char letter;
    uint32_t ss_start;
    int k;
    int lost;
    bool vary_sizes;
    unsigned room;  // spare bytes in the source buffers
  };
  const Case kCases[] = {
      {'U', 100, 10, 3, false, 0},
      {'T', 100, 10, 0, true, 0},
      {'U', 65530, 12, 6, true, 1500},          // through 65535 to 0; lost SS_ID 65536 = 00 01 00 00
      {'T', 0xFFFFFFFE, 5, 1, true, 0},         // the 32-bit SS_ID wraps
      {'U', 0x12345600, 4, 0, false, 1500},     // lost SS_ID ends in a zero byte
      {'T', 7, 1, 0, true, 0},                  // a block of one
  };
  std::mt19937_64 rng(pelk_test::test_seed("RebuildsOneLostSourcePacketByteForByte"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.letter << " ss_start=" << c.ss_start << " lost=" << c.lost);
    mmt_receiver_fec rx(c.letter, nullptr);
    const test_block b = make_block(c.ss_start, c.k, 1, rng, c.vary_sizes, c.room);
    bool found = false;
    const std::list<buffer_ptr> out = feed_and_get(rx, b, c.ss_start, {c.lost}, 1, found);
    ASSERT_TRUE(found);
    ASSERT_EQ(out.size(), 1u);
    expect_rebuilt(out.front(), b.source[static_cast<size_t>(c.lost)]);
    EXPECT_EQ(out.front().ts(), to_90k(kT0));
    // The block is released with its source slots: a second request finds nothing.
    std::list<buffer_ptr> again;
    EXPECT_FALSE(rx.get(c.ss_start + static_cast<uint32_t>(c.lost), again));
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(rx.listed_blocks(), 0u);
    EXPECT_EQ(rx.refused_blocks(), 0u);
  }
}

// A source packet that arrived as a retransmission (bit 0x20 of byte 1 set
// by the sender) serves as the symbol it was when first sent: the rebuilt
// packet is still the original, and the retransmitted packet is not changed.
TEST(MmtReceiverFec, RetransmittedSourcePacketsServeAsFirstSent) {
  std::mt19937_64 rng(pelk_test::test_seed("RetransmittedSourcePacketsServeAsFirstSent"));
  mmt_receiver_fec rx('U', nullptr);
  const test_block b = make_block(65530, 10, 1, rng, true, 0);
  buffer_ptr again = b.source[4].clone();
  again.data()[1] |= 0x20;
  const std::vector<unsigned char> sent_again = bytes_of(again);
  for (int i = 0; i < 10; ++i) {
    if (i != 7) rx.put(i == 4 ? again : b.source[static_cast<size_t>(i)], 0);
  }
  rx.put(b.repair[0], 0);
  std::list<buffer_ptr> out;
  ASSERT_TRUE(rx.get(65530 + 7, out));
  ASSERT_EQ(out.size(), 1u);
  expect_rebuilt(out.front(), b.source[7]);
  EXPECT_EQ(bytes_of(again), sent_again);
}

// As many losses as repair packets, anywhere in the block, come back in
// SS_ID order; the received source packets are not handed out again.
TEST(MmtReceiverFec, RebuildsAsManyLossesAsRepairPackets) {
  const uint64_t seed = pelk_test::test_seed("RebuildsAsManyLossesAsRepairPackets");
  std::mt19937_64 rng(seed);
  struct Case {
    uint32_t ss_start;
    int k, m;
  };
  const Case kCases[] = {{10, 4, 2}, {65500, 60, 8}, {300, 200, 55}, {1, 20, 20}};
  for (const Case& c : kCases) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << "k=" << c.k << " m=" << c.m << " round=" << round);
      mmt_receiver_fec rx('U', nullptr);
      const test_block b = make_block(c.ss_start, c.k, c.m, rng, true, round % 2 ? 1500 : 0);
      std::vector<int> positions(static_cast<size_t>(c.k));
      for (int i = 0; i < c.k; ++i) positions[static_cast<size_t>(i)] = i;
      std::shuffle(positions.begin(), positions.end(), rng);
      const int losses = 1 + static_cast<int>(rng() % static_cast<uint64_t>(std::min(c.m, c.k)));
      const std::set<int> lost(positions.begin(), positions.begin() + losses);
      bool found = false;
      const std::list<buffer_ptr> out = feed_and_get(rx, b, c.ss_start, lost, c.m, found);
      ASSERT_TRUE(found);
      ASSERT_EQ(out.size(), lost.size());
      auto it = out.begin();
      for (int i : lost) expect_rebuilt(*it++, b.source[static_cast<size_t>(i)]);
    }
  }
}

// Fewer repair packets than losses: no decode, the block stays listed and is
// reported as short of packets; one more repair packet makes it whole.
TEST(MmtReceiverFec, TooFewRepairPacketsWaitsForMore) {
  std::mt19937_64 rng(pelk_test::test_seed("TooFewRepairPacketsWaitsForMore"));
  mmt_receiver_fec rx('U', nullptr);
  const test_block b = make_block(500, 10, 4, rng, true, 0);
  bool found = true;
  const std::list<buffer_ptr> out = feed_and_get(rx, b, 500, {1, 4, 9}, 2, found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(rx.listed_blocks(), 1u);

  std::vector<fec_block_metadata_t*> active(fec_receiver::kMaxActiveBlocks, nullptr);
  ASSERT_EQ(rx.get_curr_active_fec_blocks(active.data(), static_cast<int>(active.size())), 1);
  EXPECT_EQ(active[0]->first, 500);
  EXPECT_EQ(active[0]->last, 509);
  EXPECT_EQ(active[0]->received, 2);  // the creating packet counts once
  EXPECT_EQ(active[0]->needed, 3);    // RSB_length 4, less the second repair packet
  EXPECT_EQ(active[0]->needed_arq, 1);
  EXPECT_FALSE(active[0]->fec_fixable);
  // A repeated RS_ID changes no counter; a caller's array of none gets nothing.
  rx.put(b.repair[1], 0);
  ASSERT_EQ(rx.get_curr_active_fec_blocks(active.data(), 0), 0);
  ASSERT_EQ(rx.get_curr_active_fec_blocks(active.data(), 1), 1);
  EXPECT_EQ(active[0]->received, 2);
  EXPECT_EQ(active[0]->needed, 3);

  rx.put(b.repair[2], 0);
  EXPECT_EQ(rx.get_curr_active_fec_blocks(active.data(), 1), 0);  // ready blocks are not reported
  std::list<buffer_ptr> rebuilt;
  ASSERT_TRUE(rx.get(504, rebuilt));
  ASSERT_EQ(rebuilt.size(), 3u);
  auto it = rebuilt.begin();
  for (int i : {1, 4, 9}) expect_rebuilt(*it++, b.source[static_cast<size_t>(i)]);
}

// An 11th block releases the oldest with its source slots; a source packet
// from an earlier pass of the SS_ID space (more than 10 s older than the
// block's repair packets) is not taken as a source symbol.
TEST(MmtReceiverFec, OldBlocksAndStaleSourcePacketsAreDropped) {
  std::mt19937_64 rng(pelk_test::test_seed("OldBlocksAndStaleSourcePacketsAreDropped"));
  {
    mmt_receiver_fec rx('T', nullptr);
    std::vector<test_block> blocks;
    for (int n = 0; n < 11; ++n) {
      blocks.push_back(make_block(1000 + 10 * static_cast<uint32_t>(n), 10, 1, rng, false, 0));
      for (size_t i = 1; i < 10; ++i) rx.put(blocks.back().source[i], 0);  // position 0 lost
      rx.put(blocks.back().repair[0], 0);
      EXPECT_EQ(rx.listed_blocks(), std::min<size_t>(n + 1, mmt_receiver_fec::kMaxBlocks));
    }
    std::list<buffer_ptr> out;
    EXPECT_FALSE(rx.get(1000, out));  // the first block is gone
    std::vector<fec_block_metadata_t*> active(fec_receiver::kMaxActiveBlocks, nullptr);
    EXPECT_EQ(rx.get_curr_active_fec_blocks(active.data(), static_cast<int>(active.size())), 0);
    // Its source slots were emptied: a new repair packet for it finds too
    // few source packets.
    rx.put(blocks[0].repair[0], 0);
    EXPECT_EQ(rx.get_curr_active_fec_blocks(active.data(), static_cast<int>(active.size())), 1);
    EXPECT_FALSE(rx.get(1000, out));
    ASSERT_TRUE(rx.get(1100, out));
    ASSERT_EQ(out.size(), 1u);
    expect_rebuilt(out.front(), blocks[10].source[0]);
  }
  {
    mmt_receiver_fec rx('U', nullptr);
    const uint32_t ss_start = 70000;
    const test_block stale = make_block(ss_start - 65536, 4, 0, rng, true, 0, kT0 - 11 * kSecond);
    const test_block recent = make_block(ss_start, 4, 2, rng, true, 0, kT0);
    rx.put(stale.source[2], 0);  // same low 16 bits, an earlier pass
    // Taken as a symbol, the stale packet would leave one loss for two
    // repair packets and give a wrong packet 3; dropped, both come back.
    bool found = false;
    const std::list<buffer_ptr> out = feed_and_get(rx, recent, ss_start, {2, 3}, 2, found);
    ASSERT_TRUE(found);
    ASSERT_EQ(out.size(), 2u);
    expect_rebuilt(out.front(), recent.source[2]);
    expect_rebuilt(out.back(), recent.source[3]);
  }
}

// Rebuilt packets get a 90 kHz timestamp from the first repair packet's and
// the MMTP timestamp difference; packets of FEC type 1 and 2 are counted.
TEST(MmtReceiverFec, RebuiltTimestampsAndStatistics) {
  std::mt19937_64 rng(pelk_test::test_seed("RebuiltTimestampsAndStatistics"));
  struct Case {
    int64_t source_minus_repair;  // MMTP units
    int64_t step_90k;
  };
  // Repair packets follow their block, so the source packets are older;
  // 10 s is the oldest a source packet may be.
  const Case kCases[] = {{-2 * int64_t{kSecond}, -180000}, {-int64_t{kSecond}, -90000}, {-1, -2},
                         {-65535, -89999}, {0, 0}, {-10 * int64_t{kSecond}, -900000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source_minus_repair);
    mmt_receiver_fec rx('U', nullptr);
    test_block b = make_block(40, 3, 1, rng, true, 0, static_cast<uint32_t>(kT0 + c.source_minus_repair));
    b.repair = make_mmt_fec_packets(b.source, 40, 1, kT0, 0);
    bool found = false;
    const std::list<buffer_ptr> out = feed_and_get(rx, b, 40, {1}, 1, found);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(static_cast<int64_t>(out.front().ts()), int64_t{to_90k(kT0)} + c.step_90k);
  }
  pelk_test::manual_clock clock;
  mmt_receiver_fec rx('U', nullptr, &clock);
  const test_block b = make_block(40, 3, 1, rng, false, 0);
  rx.put(mmtp_packet(1, kT0, 100, rng), 0);  // no AL-FEC: not counted
  for (const buffer_ptr& p : b.source) rx.put(p, 0);
  rx.put(b.repair[0], 0);
  rx.put(b.repair[0], 0);  // counted again, though not stored again
  fec_recv_stats stats;
  clock.ms += 1000;
  rx.get_stats(stats);
  EXPECT_EQ(stats.fec_packets_total, 5u);
  EXPECT_EQ(stats.fec_packet_rate, 5u);
  EXPECT_EQ(stats.fec_bitrate, (3 * 204 + 2 * b.repair[0].payload_size()) * 8u);
  EXPECT_EQ(stats.fec_rebuilt, 0u);
}

// find_packet_size on tails that end in zero bytes and on buffers without a
// tail; blocks beyond the receiver's limits are refused, not listed.
TEST(MmtReceiverFec, PacketSizesAndRefusedBlocks) {
  struct SizeCase {
    uint32_t ss_id;
    unsigned tail_at;  // where the tail starts
    unsigned capacity;
    unsigned want;
    bool sets_length;
  };
  const SizeCase kSizes[] = {
      {0x01020304, 40, 100, 44, true}, {0x01020300, 40, 100, 44, true}, {0x01000000, 40, 100, 44, true},
      {0x00000000, 40, 100, 100, false},  // a zero tail cannot be told from padding
      {0x01020304, 10, 100, 100, false},  // too short to hold an MMTP header
      {0x01020304, 96, 100, 100, true},   // the tail ends the buffer
      {0xAABBCCDD, 40, 44, 44, true},     // the same without padding
      {0x01020305, 40, 100, 100, false},  // another SS_ID
  };
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(testing::Message() << std::hex << c.ss_id << std::dec << " at " << c.tail_at);
    buffer_ptr b(new buffer_impl(c.capacity));
    std::memset(b.data(), 0, c.capacity);
    std::memset(b.data(), 0x5A, c.tail_at);
    put_be32(b.data() + c.tail_at, c.ss_id == 0x01020305 ? 0x01020304 : c.ss_id);
    b.set_payload_size(7);
    EXPECT_EQ(mmt_receiver_fec::find_packet_size(b, c.ss_id), c.want);
    EXPECT_EQ(b.payload_size(), c.sets_length ? c.want : 7u);
  }

  std::mt19937_64 rng(pelk_test::test_seed("PacketSizesAndRefusedBlocks"));
  struct LimitCase {
    unsigned char letter;
    int k, m;
    bool listed;
  };
  const LimitCase kLimits[] = {{'U', 256, 0, true}, {'U', 257, 1, false}, {'U', 200, 57, false},
                               {'U', 200, 56, true}, {'X', 4, 1, false}};
  for (const LimitCase& c : kLimits) {
    SCOPED_TRACE(testing::Message() << c.letter << " k=" << c.k << " m=" << c.m);
    mmt_receiver_fec rx(c.letter, nullptr);
    test_block b = make_block(0, std::min(c.k, 255), 1, rng, false, 0);
    // The repair FEC payload ID states the block's shape.
    unsigned char* id = b.repair[0].data() + 14;
    id[4] = id[10] = 0;
    id[5] = static_cast<unsigned char>(c.m >> 8);
    id[6] = static_cast<unsigned char>(c.m);
    id[11] = static_cast<unsigned char>(c.k >> 8);
    id[12] = static_cast<unsigned char>(c.k);
    rx.put(b.repair[0], 0);
    EXPECT_EQ(rx.listed_blocks(), c.listed ? 1u : 0u);
    EXPECT_EQ(rx.refused_blocks(), c.listed ? 0u : 1u);
  }
}

// Malformed packets: short headers and payload IDs are not taken; a repair
// packet whose RS_ID lies beyond the block's repair symbols, or whose symbol
// is shorter than the block's, does not stand in for a lost source packet.
TEST(MmtReceiverFec, MalformedPacketsAreNotUsed) {
  std::mt19937_64 rng(pelk_test::test_seed("MalformedPacketsAreNotUsed"));
  const test_block b = make_block(900, 6, 3, rng, true, 0);
  auto cut = [](const buffer_ptr& from, unsigned n) {
    buffer_ptr p(new buffer_impl(n + 1));
    std::memcpy(p.data(), from.data(), std::min(n, from.payload_size()));
    p.set_payload_size(n);
    return p;
  };
  {
    mmt_receiver_fec rx('U', nullptr);
    for (unsigned n : {0u, 1u, 13u, 14u, 20u, 26u}) rx.put(cut(b.repair[0], n), 0);
    for (unsigned n : {0u, 1u, 13u, 14u, 17u}) rx.put(cut(b.source[0], n), 0);
    EXPECT_EQ(rx.listed_blocks(), 0u);
    std::vector<fec_block_metadata_t*> active(fec_receiver::kMaxActiveBlocks, nullptr);
    EXPECT_EQ(rx.get_curr_active_fec_blocks(active.data(), static_cast<int>(active.size())), 0);
  }
  struct Case {
    const char* what;
    bool bad_id;  // else a short symbol
  };
  for (const Case& c : {Case{"RS_ID beyond RSB_length", true}, Case{"short repair symbol", false}}) {
    SCOPED_TRACE(c.what);
    mmt_receiver_fec rx('U', nullptr);
    buffer_ptr bad = b.repair[2].clone();
    if (c.bad_id) {
      bad.data()[14 + 9] = 9;  // RS_ID 9 of RSB_length 3
    } else {
      bad.set_payload_size(bad.payload_size() - 1);
    }
    for (size_t i = 2; i < 6; ++i) rx.put(b.source[i], 0);
    rx.put(b.repair[0], 0);
    rx.put(bad, 0);
    std::list<buffer_ptr> out;
    EXPECT_TRUE(rx.get(900, out));  // enough by count, so a decode is tried
    EXPECT_TRUE(out.empty());       // but the second loss has no usable symbol
  }
}

pelk_test::sim_config no_arq_config(unsigned char letter, uint64_t seed) {
  pelk_test::sim_config c;
  c.name = "mmt-fec-no-arq";
  c.format.kind = pelk_test::sim_kind::mmtp;
  c.format.ts_sizes = true;  // rebuilt packets of every TS size, compared byte for byte
  c.packets = 4000;
  c.loss.iid = 0.05;
  c.fec_type = letter;
  c.fec_block = 20;
  c.fec_packets = 3;
  c.fec_first_ss_id = 63000;  // SS_IDs wrap through 65535 to 0
  c.first_sequence = 0xFFFFF000;
  c.set_expected_put = true;
  c.no_requests = true;
  c.latency_ms = 150;
  c.fec_wait_ms = 40;
  c.seed = seed;
  return c;
}

void expect_fec_rebuilds_what_the_blocks_cover(const pelk_test::sim_config& c, const pelk_test::sim_result& r) {
  ASSERT_GT(r.lost_on_link, 100u);
  EXPECT_EQ(r.request_packets, 0u);
  EXPECT_EQ(r.fec.fec_rebuilt, r.fec_coverable);
  EXPECT_EQ(r.output.size(), c.packets - r.fec_uncoverable_indices.size());
  EXPECT_EQ(r.damaged, 0u);
  EXPECT_TRUE(pelk_test::output_in_order(r));
}

// The MMT receive chain with 5% loss, repair overhead 15% and no ARQ: FEC
// rebuilds exactly what the blocks could cover, and the output stays in order.
// The receiver lists 10 blocks (200 ms here): the recovery delay is kept
// below that, so a block is still listed when the filter asks for it after
// waiting out an earlier loss that no block could cover.
TEST(MmtReceiverFecSimulation, WithoutArqFecRebuildsWhatTheBlocksCover) {
  const uint64_t seed = pelk_test::test_seed("MmtWithoutArqFecRebuildsWhatTheBlocksCover");
  for (unsigned char letter : {'T', 'U'}) {
    const pelk_test::sim_config c = no_arq_config(letter, seed + letter);
    SCOPED_TRACE(testing::Message() << letter << " seed=" << c.seed);
    expect_fec_rebuilds_what_the_blocks_cover(c, pelk_test::run_loss_sim(c));
  }
}

// Runs that once missed a packet. 7686590859708: a rebuilt packet that
// follows one still held by the reorder stage must be dated by its own
// MMTP timestamp (not released as a gap at once); this needs repair and
// source packets stamped in the same MMTP time. 7425136065921: the first
// packet is lost and the chain, anchored at its sequence number, does not
// know its SS_ID yet, so FEC is not asked for it; the rest of its block
// still comes back.
TEST(MmtReceiverFecSimulation, RunsThatOnceMissedAPacket) {
  struct run_case {
    unsigned char letter;
    uint64_t seed;
    bool first_lost;
  };
  for (const run_case& t : {run_case{'T', 7686590859708, false}, run_case{'U', 7425136065921, true}}) {
    const pelk_test::sim_config c = no_arq_config(t.letter, t.seed);
    SCOPED_TRACE(testing::Message() << t.letter << " seed=" << c.seed);
    const pelk_test::sim_result r = pelk_test::run_loss_sim(c);
    expect_fec_rebuilds_what_the_blocks_cover(c, r);
    ASSERT_FALSE(r.lost_indices.empty());
    EXPECT_EQ(r.lost_indices.front() == 0, t.first_lost);
    if (t.first_lost) {
      ASSERT_FALSE(r.fec_uncoverable_indices.empty());
      EXPECT_EQ(r.fec_uncoverable_indices.front(), 0u);
    }
  }
}

}  // namespace
