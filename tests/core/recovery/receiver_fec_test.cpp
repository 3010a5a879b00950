#include "core/recovery/receiver_fec.h"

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
#include "core/recovery/qos_filter.h"
#include "tests/support/loss_sim.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_seed.h"

namespace {

using pelk_test::make_native_fec_packets;
using pelk_test::set_native_fec_block;

// A live data packet (type 86) of `size` bytes with random payload and the
// block number stamped; capacity = size + room.
buffer_ptr data_packet(uint16_t seq, unsigned block, unsigned size, std::mt19937_64& rng, unsigned room = 0) {
  buffer_ptr p(new buffer_impl(size + room));
  unsigned char* b = p.data();
  for (unsigned i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(rng());
  b[1] = 86;
  b[2] = static_cast<unsigned char>(seq);
  b[3] = static_cast<unsigned char>(seq >> 8);
  p.set_payload_size(size);
  set_native_fec_block(p, block);
  return p;
}

std::vector<unsigned char> bytes_of(const buffer_ptr& p) { return {p.data(), p.data() + p.payload_size()}; }

uint16_t seq_of(const buffer_ptr& p) { return static_cast<uint16_t>(p.data()[2] | p.data()[3] << 8); }

// A block of k data packets from `first`, with m FEC packets made by the
// sender-side encoder.
struct test_block {
  std::vector<buffer_ptr> data;
  std::vector<buffer_ptr> fec;
};

test_block make_block(unsigned char letter, unsigned block, uint16_t first, int k, int m, std::mt19937_64& rng,
                      bool vary_sizes = false, unsigned room = 0) {
  test_block b;
  for (int i = 0; i < k; ++i) {
    const unsigned size = vary_sizes ? 12 + static_cast<unsigned>(rng() % 300) : 200;
    b.data.push_back(data_packet(static_cast<uint16_t>(first + i), block, size, rng, room));
  }
  b.fec = make_native_fec_packets(letter, block, b.data, m);
  return b;
}

// What a rebuilt packet must be: the original with payload type 42 and the
// block's bit 8 in byte 1.
void expect_rebuilt(const buffer_ptr& got, const buffer_ptr& original, unsigned block) {
  ASSERT_EQ(got.payload_size(), original.payload_size());
  std::vector<unsigned char> want = bytes_of(original);
  want[1] = static_cast<unsigned char>(42 | ((block >> 8) & 1) << 7);
  EXPECT_EQ(bytes_of(got), want);
  EXPECT_TRUE(PAYLOAD_TYPES::is_recovered(got.data()));
}

TEST(ReceiverFecHeaders, BlockNumbersAndTypesFromTheirBits) {
  struct Case {
    unsigned char b0, b1, b6, b7;
    bool fec;
    uint32_t fec_block, data_block;
    uint16_t index, count;
  };
  const Case kCases[] = {
      {0x05, 84, 0x00, 0x00, true, 5, 5, 0, 0},
      {0xFF, 0x80 | 85, 0x01, 0x00, true, 0x3FF, 0x1FF, 0, 0},
      {0x00, 0x80 | 84, 0x00, 0x80, true, 0x100, 0x300, 0, 64},
      {0x12, 84, 0xFF, 0xFF, true, 0x212, 0x212, 0xFF, 127},
      {0x07, 86, 0x00, 0x80, false, 0, 0x207, 0, 0},
      {0x07, 0x80 | 42, 0x00, 0x00, false, 0, 0x107, 0, 0},
  };
  for (const Case& c : kCases) {
    unsigned char p[14] = {c.b0, c.b1, 1, 0, 2, 0, c.b6, c.b7};
    EXPECT_EQ(receiver_fec::is_fec_packet(p, sizeof p), c.fec) << int(c.b1);
    uint32_t block = 0;
    ASSERT_TRUE(receiver_fec::read_data_block(p, sizeof p, block));
    EXPECT_EQ(block, c.data_block) << int(c.b0);
    if (c.fec) {
      FecHeader h;
      ASSERT_TRUE(receiver_fec::read_fec_header(p, sizeof p, h));
      EXPECT_EQ(h.block, c.fec_block);
      EXPECT_EQ(h.first, 1);
      EXPECT_EQ(h.last, 2);
      EXPECT_EQ(h.index, c.index);
      EXPECT_EQ(h.count, c.count);
    }
  }
  const unsigned char p[14] = {};
  FecHeader h;
  uint32_t block = 0;
  EXPECT_FALSE(receiver_fec::read_fec_header(p, 13, h));
  EXPECT_FALSE(receiver_fec::read_data_block(p, 7, block));
  EXPECT_FALSE(receiver_fec::is_fec_packet(p, 1));

  struct Diff { uint32_t a, b; int d; };
  const Diff kDiffs[] = {{1, 0, 1}, {0, 1023, 1}, {1023, 0, -1}, {511, 0, 511}, {512, 0, -512}, {5, 5, 0}};
  for (const Diff& d : kDiffs) EXPECT_EQ(receiver_fec::block_diff(d.a, d.b), d.d) << d.a << "," << d.b;
}

// One lost data packet and one FEC packet: the packet comes back byte for
// byte with its header bits restored, the list holds the whole block in
// order, and a second request for the block gives nothing.
TEST(ReceiverFec, RebuildsOneLostPacketWithItsHeaderBits) {
  struct Case {
    unsigned char letter;
    unsigned block;
    uint16_t first;
    int k;
    int lost;  // position within the block
  };
  const Case kCases[] = {
      {'T', 5, 100, 10, 3},     {'U', 5, 100, 10, 0},     {'T', 0x1FF, 2000, 8, 7},
      {'U', 0x3FF, 40000, 5, 2}, {'T', 0x2AA, 65530, 12, 6},  // the range wraps through 65535 to 0
      {'U', 0x155, 65533, 6, 4},
  };
  std::mt19937_64 rng(pelk_test::test_seed("RebuildsOneLostPacketWithItsHeaderBits"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.letter << " block=" << c.block << " first=" << c.first);
    receiver_fec rx(c.letter, nullptr, false);
    test_block b = make_block(c.letter, c.block, c.first, c.k, 1, rng, /*vary_sizes=*/true);
    for (int i = 0; i < c.k; ++i)
      if (i != c.lost) rx.put(b.data[static_cast<size_t>(i)], 0);
    rx.put(b.fec[0], 0);

    std::list<buffer_ptr> out;
    ASSERT_TRUE(rx.get(static_cast<uint16_t>(c.first + c.lost), out));
    ASSERT_EQ(out.size(), static_cast<size_t>(c.k));
    int i = 0;
    for (const buffer_ptr& p : out) {
      EXPECT_EQ(seq_of(p), static_cast<uint16_t>(c.first + i));
      if (i == c.lost) {
        expect_rebuilt(p, b.data[static_cast<size_t>(i)], c.block);
      } else {
        EXPECT_EQ(p.get(), b.data[static_cast<size_t>(i)].get());
        EXPECT_EQ(p.payload_size(), b.data[static_cast<size_t>(i)].payload_size());
      }
      ++i;
    }
    std::list<buffer_ptr> again;
    EXPECT_TRUE(rx.get(c.first, again));
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(rx.refused_blocks(), 0u);
  }
}

// Several losses, packets of different lengths, some buffers that cannot be
// padded in place, and the FEC packets arriving before, between and after
// the data: every lost packet is rebuilt while losses <= FEC packets.
TEST(ReceiverFec, RebuildsAsManyLossesAsFecPacketsInAnyOrder) {
  const uint64_t seed = pelk_test::test_seed("RebuildsAsManyLossesAsFecPacketsInAnyOrder");
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 40; ++round) {
    const unsigned char letter = round % 2 ? 'T' : 'U';
    const int k = 1 + static_cast<int>(rng() % (letter == 'T' ? 300 : 200));
    const int m = 1 + static_cast<int>(rng() % 8);
    const unsigned block = static_cast<unsigned>(rng() % 1024);
    const uint16_t first = static_cast<uint16_t>(rng());
    SCOPED_TRACE(testing::Message() << "round=" << round << " k=" << k << " m=" << m << " first=" << first);
    test_block b = make_block(letter, block, first, k, m, rng, true, round % 3 == 0 ? 0 : 400);
    std::vector<int> order(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    const int losses = std::min(k, 1 + static_cast<int>(rng() % static_cast<uint64_t>(m)));
    std::set<int> lost(order.begin(), order.begin() + losses);
    // Usable FEC packets: drop some, but keep at least `losses`.
    std::vector<buffer_ptr> fec = b.fec;
    std::shuffle(fec.begin(), fec.end(), rng);
    fec.resize(static_cast<size_t>(losses + static_cast<int>(rng() % static_cast<uint64_t>(m - losses + 1))));

    receiver_fec rx(letter, nullptr, false);
    size_t f = 0;
    for (int i = 0; i < k; ++i) {
      if (f < fec.size() && rng() % 4 == 0) rx.put(fec[f++], 0);
      if (!lost.count(i)) rx.put(b.data[static_cast<size_t>(i)], 0);
    }
    while (f < fec.size()) rx.put(fec[f++], 0);

    std::list<buffer_ptr> out;
    ASSERT_TRUE(rx.get(static_cast<uint16_t>(first + *lost.begin()), out));
    ASSERT_EQ(out.size(), static_cast<size_t>(k));
    int i = 0;
    for (const buffer_ptr& p : out) {
      if (lost.count(i)) {
        expect_rebuilt(p, b.data[static_cast<size_t>(i)], block);
      } else {
        EXPECT_EQ(p.get(), b.data[static_cast<size_t>(i)].get());
      }
      ++i;
    }
  }
}

TEST(ReceiverFec, TooFewFecPacketsWaitsForMore) {
  std::mt19937_64 rng(pelk_test::test_seed("TooFewFecPacketsWaitsForMore"));
  receiver_fec rx('T', nullptr, false);
  test_block b = make_block('T', 9, 500, 10, 2, rng);
  for (int i = 0; i < 10; ++i)
    if (i != 2 && i != 5 && i != 6) rx.put(b.data[static_cast<size_t>(i)], 0);
  rx.put(b.fec[0], 0);
  rx.put(b.fec[0], 0);  // a duplicate counts once
  std::list<buffer_ptr> out;
  EXPECT_TRUE(rx.get(502, out));
  EXPECT_TRUE(out.empty());
  // The retransmitted packet (type 88) fills one gap; one more FEC packet
  // then covers the other two.
  buffer_ptr again = b.data[5].clone();
  again.data()[1] = static_cast<unsigned char>((again.data()[1] & 0x80) | 88);
  rx.put(again, 0);
  rx.put(b.fec[1], 0);
  EXPECT_TRUE(rx.get(502, out));
  ASSERT_EQ(out.size(), 10u);
  auto it = out.begin();
  std::advance(it, 2);
  expect_rebuilt(*it, b.data[2], 9);
  std::advance(it, 4);
  expect_rebuilt(*it, b.data[6], 9);
  // Nothing covers a sequence number outside every block.
  EXPECT_FALSE(rx.get(400, out));
}

TEST(ReceiverFec, ActiveBlocksAndThePendingBlock) {
  std::mt19937_64 rng(pelk_test::test_seed("ActiveBlocksAndThePendingBlock"));
  receiver_fec rx('U', nullptr, false);
  std::vector<fec_block_metadata_t*> out(fec_receiver::kMaxActiveBlocks, nullptr);

  // Only data seen: just the pending block.
  test_block b1 = make_block('U', 1, 10, 5, 2, rng);
  test_block b2 = make_block('U', 2, 15, 5, 2, rng);
  for (int i : {0, 1, 3, 4}) rx.put(b1.data[static_cast<size_t>(i)], 0);
  ASSERT_EQ(rx.get_curr_active_fec_blocks(out.data(), static_cast<int>(out.size())), 1);
  EXPECT_EQ(out[0]->needed, fec_block_metadata_t::kPending);
  EXPECT_EQ(out[0]->received, fec_block_metadata_t::kPending);
  EXPECT_EQ(out[0]->block, 1u);
  EXPECT_EQ(out[0]->first, 10);
  EXPECT_EQ(out[0]->last, 14);

  // Block 1's FEC packet replaces the pending block; block 2's data makes a
  // new pending one.
  rx.put(b1.fec[0], 0);
  for (int i : {0, 2, 3}) rx.put(b2.data[static_cast<size_t>(i)], 0);
  ASSERT_EQ(rx.get_curr_active_fec_blocks(out.data(), static_cast<int>(out.size())), 2);
  EXPECT_EQ(out[0]->block, 1u);
  EXPECT_EQ(out[0]->needed, 1);
  EXPECT_EQ(out[0]->needed_arq, 0);
  EXPECT_TRUE(out[0]->fec_fixable);
  EXPECT_EQ(out[1]->block, 2u);
  EXPECT_EQ(out[1]->needed, fec_block_metadata_t::kPending);
  EXPECT_EQ(out[1]->first, 15);
  EXPECT_EQ(out[1]->last, 18);

  // Block 2 short by two with one FEC packet: one for ARQ.
  rx.put(b2.fec[1], 0);
  ASSERT_EQ(rx.get_curr_active_fec_blocks(out.data(), static_cast<int>(out.size())), 2);
  EXPECT_EQ(out[1]->block, 2u);
  EXPECT_EQ(out[1]->needed, 2);
  EXPECT_EQ(out[1]->needed_arq, 1);
  EXPECT_FALSE(out[1]->fec_fixable);

  // A caller's array too short: the rest is refused, never written.
  EXPECT_EQ(rx.get_curr_active_fec_blocks(out.data(), 1), 1);
  EXPECT_EQ(rx.refused_blocks(), 1u);

  // An FEC packet with block 2's number but another range replaces it.
  test_block other = make_block('U', 2, 30, 4, 1, rng);
  rx.put(other.fec[0], 0);
  ASSERT_EQ(rx.get_curr_active_fec_blocks(out.data(), static_cast<int>(out.size())), 2);
  EXPECT_EQ(out[1]->first, 30);
  EXPECT_EQ(out[1]->needed, 4);
  EXPECT_EQ(out[1]->received, 1);
}

TEST(ReceiverFec, ReleasedPacketsDropOlderBlocksAndLateData) {
  std::mt19937_64 rng(pelk_test::test_seed("ReleasedPacketsDropOlderBlocksAndLateData"));
  receiver_fec rx('T', nullptr, false);
  // Blocks 1023 and 0 across the block-number wrap, 65530.. across the
  // sequence wrap.
  test_block b1 = make_block('T', 1023, 65530, 8, 1, rng);
  test_block b2 = make_block('T', 0, 2, 8, 1, rng);
  for (int i = 1; i < 8; ++i) rx.put(b1.data[static_cast<size_t>(i)], 0);
  rx.put(b1.fec[0], 0);
  for (int i = 0; i < 7; ++i) rx.put(b2.data[static_cast<size_t>(i)], 0);
  rx.put(b2.fec[0], 0);

  // Releasing a packet of block 1023 keeps both.
  rx.update_relevant_fec_block_num(1023, 65535);
  std::list<buffer_ptr> out;
  EXPECT_TRUE(rx.get(65530, out));
  EXPECT_EQ(out.size(), 8u);
  // Releasing block 0 frees block 1023 and its data.
  rx.update_relevant_fec_block_num(0, 2);
  out.clear();
  EXPECT_FALSE(rx.get(65531, out));
  EXPECT_TRUE(rx.get(9, out));
  ASSERT_EQ(out.size(), 8u);
  expect_rebuilt(out.back(), b2.data[7], 0);

  // A data packet from before the kept range is dropped: the block it
  // belongs to still misses it.
  test_block b3 = make_block('T', 1, 0, 4, 1, rng);
  rx.update_relevant_fec_block_num(1, 0);  // block 0 freed; packets from 2 on kept
  rx.put(b3.data[1], 0);                   // sequence 1: too late, dropped
  rx.put(b3.fec[0], 0);
  std::vector<fec_block_metadata_t*> active(fec_receiver::kMaxActiveBlocks, nullptr);
  const int n = rx.get_curr_active_fec_blocks(active.data(), static_cast<int>(active.size()));
  ASSERT_GE(n, 1);
  EXPECT_EQ(active[static_cast<size_t>(n - 1)]->block, 1u);
  EXPECT_EQ(active[static_cast<size_t>(n - 1)]->needed, 4);
}

// A stand-in for a code that will not take any block shape.
class refusing_code : public fec_code {
 public:
  int max_block() override { return 255; }
  bool fec_init(int, int) override { return false; }
  void fec_free() override {}
  void fec_encode(const unsigned char* const* const*, unsigned char*, int, const int*, int) override {}
  int fec_decode(const unsigned char** const*, int*, const int*, int, unsigned char* const*) override {
    decodes += 1;
    return 0;
  }
  int fec_decode_x_scattered(const unsigned char** const*, int*, const int*, int, unsigned char** const*,
                             int) override {
    decodes += 1;
    return 0;
  }
  int decodes = 0;
};

class receiver_with_code : public receiver_fec {
 public:
  using receiver_fec::receiver_fec;
  refusing_code* use_refusing_code() {
    auto c = std::make_unique<refusing_code>();
    refusing_code* raw = c.get();
    code_ = std::move(c);
    return raw;
  }
};

// The receiver's limits: each refuses the block (logged, counted) and hands
// out nothing.
TEST(ReceiverFec, BlocksBeyondTheLimitsAreRefused) {
  std::mt19937_64 rng(pelk_test::test_seed("BlocksBeyondTheLimitsAreRefused"));
  auto fec_header = [](unsigned char letter, unsigned block, uint16_t first, uint16_t last, unsigned index,
                       unsigned count, unsigned symbol) {
    buffer_ptr p(new buffer_impl(14 + symbol));
    unsigned char* b = p.data();
    std::memset(b, 0, 14 + symbol);
    b[0] = static_cast<unsigned char>(block);
    b[1] = static_cast<unsigned char>((letter == 'T' ? 84 : 85) | ((block >> 8) & 1) << 7);
    b[2] = static_cast<unsigned char>(first);
    b[3] = static_cast<unsigned char>(first >> 8);
    b[4] = static_cast<unsigned char>(last);
    b[5] = static_cast<unsigned char>(last >> 8);
    const unsigned w = ((block >> 9) & 1) | index << 1 | count << 9;
    b[6] = static_cast<unsigned char>(w);
    b[7] = static_cast<unsigned char>(w >> 8);
    p.set_payload_size(14 + symbol);
    return p;
  };
  struct Case {
    const char* what;
    unsigned char letter;
    uint16_t first, last;
    unsigned count;
  };
  const Case kCases[] = {
      {"more packets than staging positions", 'T', 0, 2048, 1},
      {"more packets than the GF(2^8) block", 'U', 100, 356, 1},
      {"more symbols than the code", 'U', 0, 249, 10},
      {"whole sequence space", 'T', 5, 4, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    receiver_fec rx(c.letter, nullptr, false);
    rx.put(fec_header(c.letter, 3, c.first, c.last, 0, c.count, 100), 0);
    EXPECT_EQ(rx.refused_blocks(), 1u);
    std::list<buffer_ptr> out;
    EXPECT_FALSE(rx.get(c.first, out));
    EXPECT_TRUE(out.empty());
  }

  {
    SCOPED_TRACE("a later FEC packet of the block claims more symbols");
    receiver_fec rx('U', nullptr, false);
    for (uint16_t s = 2; s < 250; ++s) rx.put(data_packet(s, 3, 100, rng), 0);
    rx.put(fec_header('U', 3, 0, 249, 5, 6, 100), 0);
    rx.put(fec_header('U', 3, 0, 249, 0, 100, 100), 0);
    std::list<buffer_ptr> out;
    EXPECT_TRUE(rx.get(0, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rx.refused_blocks(), 1u);
  }
  {
    SCOPED_TRACE("decoded length word beyond the symbol");
    receiver_fec rx('T', nullptr, false);
    test_block b = make_block('T', 4, 10, 4, 1, rng);
    // The FEC packet cut to a 100-byte symbol: the rebuilt length word (200)
    // lies beyond it.
    b.fec[0].set_payload_size(14 + 100);
    for (int i = 1; i < 4; ++i) rx.put(b.data[static_cast<size_t>(i)], 0);
    rx.put(b.fec[0], 0);
    std::list<buffer_ptr> out;
    EXPECT_TRUE(rx.get(10, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rx.refused_blocks(), 1u);
  }
  {
    SCOPED_TRACE("symbol larger than the pool's buffers");
    auto pool = std::make_shared<chunked_buffer_pool>(64, 8, false);
    pool->set_size(8);
    receiver_fec rx('U', pool, false);
    test_block b = make_block('U', 4, 10, 4, 1, rng);
    for (int i = 1; i < 4; ++i) rx.put(b.data[static_cast<size_t>(i)], 0);
    rx.put(b.fec[0], 0);
    std::list<buffer_ptr> out;
    EXPECT_TRUE(rx.get(10, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rx.refused_blocks(), 1u);
  }
  {
    SCOPED_TRACE("code refused to initialise");
    receiver_with_code rx('U', nullptr, false);
    refusing_code* code = rx.use_refusing_code();
    test_block b = make_block('U', 4, 10, 4, 1, rng);
    for (int i = 1; i < 4; ++i) rx.put(b.data[static_cast<size_t>(i)], 0);
    rx.put(b.fec[0], 0);
    std::list<buffer_ptr> out;
    EXPECT_TRUE(rx.get(10, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(code->decodes, 0);
    EXPECT_EQ(rx.refused_blocks(), 1u);
  }
  {
    SCOPED_TRACE("no code for the letter");
    receiver_fec rx('X', nullptr, false);
    test_block b = make_block('U', 4, 10, 4, 1, rng);
    for (int i = 1; i < 4; ++i) rx.put(b.data[static_cast<size_t>(i)], 0);
    rx.put(b.fec[0], 0);
    std::list<buffer_ptr> out;
    EXPECT_FALSE(rx.get(10, out));
    EXPECT_EQ(rx.refused_blocks(), 1u);
  }
}

TEST(ReceiverFec, StatisticsOverHalfSecondWindows) {
  std::mt19937_64 rng(pelk_test::test_seed("StatisticsOverHalfSecondWindows"));
  pelk_test::manual_clock clock;
  receiver_fec rx('T', nullptr, false, &clock);
  test_block b = make_block('T', 1, 0, 10, 4, rng);  // FEC packets of 214 bytes
  for (const buffer_ptr& f : b.fec) rx.put(f, 0);
  fec_recv_stats s;
  clock.ms += 499;
  rx.get_stats(s);
  EXPECT_EQ(s.fec_packets_total, 0u);
  EXPECT_EQ(s.fec_bitrate, 0u);
  clock.ms += 501;  // 1000 ms in the window
  rx.get_stats(s);
  EXPECT_EQ(s.fec_packets_total, 4u);
  EXPECT_EQ(s.fec_packet_rate, 4u);
  EXPECT_EQ(s.fec_bitrate, 4u * 214 * 8);
  EXPECT_EQ(s.fec_rebuilt, 0u);
  fec_recv_stats again;
  clock.ms += 100;
  rx.get_stats(again);
  EXPECT_EQ(again.fec_bitrate, s.fec_bitrate);
  EXPECT_EQ(again.fec_packet_rate, s.fec_packet_rate);
  rx.reset_stats();
  rx.get_stats(again);
  EXPECT_EQ(again.fec_packets_total, 0u);
}

// The receive chain with FEC on the simulated lossy link.
std::set<uint32_t> sequences_of(const pelk_test::sim_config& c, const std::vector<uint64_t>& indices) {
  std::set<uint32_t> out;
  for (uint64_t i : indices) out.insert(static_cast<uint32_t>((c.first_sequence + i) & 0xFFFF));
  return out;
}

void expect_in_order(const pelk_test::sim_result& r) {
  uint64_t previous = 0;
  bool any = false;
  for (const auto& o : r.output) {
    ASSERT_FALSE(o.null_packet);
    if (any) {
      ASSERT_GT(o.index, previous);
    }
    previous = o.index;
    any = true;
  }
}

TEST(ReceiverFecSimulation, WithoutArqFecRebuildsWhatTheBlocksCover) {
  const uint64_t seed = pelk_test::test_seed("WithoutArqFecRebuildsWhatTheBlocksCover");
  for (unsigned char letter : {'T', 'U'}) {
    pelk_test::sim_config c;
    c.name = "fec-no-arq";
    c.format.ts_sizes = true;  // rebuilt packets of every TS size, compared byte for byte
    c.packets = 4000;
    c.loss.iid = 0.05;
    c.fec_type = letter;
    c.fec_block = 20;  // 3 FEC packets per 20: 15% overhead
    c.fec_packets = 3;
    c.fec_first_block = 900;  // block numbers wrap through 1023 to 0
    c.first_sequence = 63000;  // and sequence numbers through 65535 to 0
    c.set_expected_put = true;
    c.no_requests = true;
    c.seed = seed + letter;
    SCOPED_TRACE(testing::Message() << letter << " seed=" << c.seed);
    const pelk_test::sim_result r = pelk_test::run_loss_sim(c);
    ASSERT_GT(r.lost_on_link, 100u);
    EXPECT_EQ(r.request_packets, 0u);
    EXPECT_EQ(r.fec.fec_rebuilt, r.fec_coverable);
    EXPECT_EQ(r.output.size(), c.packets - r.fec_uncoverable_indices.size());
    EXPECT_EQ(r.fec.fec_packets_total, r.fec_packets_sent - r.fec_packets_lost);
    EXPECT_EQ(r.damaged, 0u);
    expect_in_order(r);
  }
}

TEST(ReceiverFecSimulation, WithArqFecFirstAndRequestsOnlyWhatItCannot) {
  const uint64_t seed = pelk_test::test_seed("WithArqFecFirstAndRequestsOnlyWhatItCannot");
  pelk_test::sim_config c;
  c.name = "fec-arq";
  c.format.ts_sizes = true;
  c.packets = 4000;
  c.loss.iid = 0.05;
  c.fec_type = 'T';
  c.fec_block = 20;
  c.fec_packets = 3;
  c.first_sequence = 64000;
  c.set_expected_put = true;
  c.seed = seed;
  const pelk_test::sim_result r = pelk_test::run_loss_sim(c);
  ASSERT_GT(r.lost_on_link, 100u);
  const std::set<uint32_t> uncoverable = sequences_of(c, r.fec_uncoverable_indices);
  for (uint32_t s : r.requested_sequences) EXPECT_TRUE(uncoverable.count(s)) << "requested seq=" << s;
  EXPECT_GE(r.fec.fec_rebuilt, r.fec_coverable);
  // Every packet up to the last original that arrived comes out (losses
  // after it are never noticed, though FEC may still bring them back).
  const uint64_t noticed = c.packets - r.trailing_lost;
  EXPECT_EQ(std::count_if(r.output.begin(), r.output.end(), [&](const auto& o) { return o.index < noticed; }),
            static_cast<std::ptrdiff_t>(noticed));
  EXPECT_EQ(r.damaged, 0u);
  expect_in_order(r);
}

}  // namespace

namespace {

// A chain with FEC "T" and no requests (or with requests, which it records
// and which are never answered), fed block by block on a simulated clock of
// one packet per millisecond; records the indices it releases.
class fec_chain : public qos_filter_handler, public recovery_filter_handler {
 public:
  explicit fec_chain(bool requests = false) {
    chain.configure(this, 1000, false, false, false, 'T', 0, 500, 20, !requests, false, nullptr, false, false,
                    false, false, 500);
  }
  bool qos_packet_ready(buffer_ptr const& packet, unsigned) override {
    out.push_back(pelk_test::sim_packet_index(packet));
    return true;
  }
  void stuff_null_packet() override {}
  bool send_recovery_request(buffer_ptr const& request) override {
    for (uint32_t s : pelk_test::parse_request(pelk_test::sim_kind::live, request)) requested.insert(s);
    return true;
  }

  // Sends k packets (indices from index0, sequence numbers from seq0) of FEC
  // block `block`, losing those at the positions in `lost`, then the first
  // `fec` of 3 FEC packets; returns the block's data and FEC packets.
  test_block send_block(uint64_t index0, uint16_t seq0, unsigned block, const std::set<int>& lost, int fec,
                        int k = 20) {
    pelk_test::sim_packet_format format;
    format.payload = 100;
    std::vector<buffer_ptr> data;
    for (int i = 0; i < k; ++i) {
      buffer_ptr p = pelk_test::make_sim_packet(format, index0 + static_cast<uint64_t>(i),
                                                static_cast<uint16_t>(seq0 + i), stream_time(), false);
      set_native_fec_block(p, block);
      data.push_back(p);
      if (!lost.count(i)) chain.put(p, stream_time(), clock.now(), 0);
      tick(1);
    }
    const std::vector<buffer_ptr> parity = make_native_fec_packets('T', block, data, 3);
    for (int j = 0; j < fec; ++j) chain.put(parity[static_cast<size_t>(j)], stream_time(), clock.now(), 0);
    return test_block{data, parity};
  }
  void tick(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock.advance_ms(1);
      chain.put(buffer_ptr(), stream_time(), clock.now(), 0);
    }
  }
  unsigned stream_time() const { return static_cast<unsigned>((clock.now() / 90 * 90) & 0x7FFFFFFF); }
  uint64_t not_recovered() {
    network_recv_stats network;
    arq_recv_stats arq;
    fec_recv_stats fec;
    chain.get_stats(network, arq, fec);
    return arq.not_recovered;
  }

  pelk_test::sim_clock clock;
  qos_filter chain{this, &clock};
  std::vector<uint64_t> out;
  std::set<uint32_t> requested;
};

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// After a reset whose numbers jump back (or far forward) the FEC receiver
// starts over with the filter: the new stream's data packets are kept and
// its blocks rebuild.
TEST(ReceiverFecChain, ResetReanchorsTheReceiver) {
  for (uint16_t next : {uint16_t{520}, uint16_t{1020 + 40000}}) {
    SCOPED_TRACE(next);
    fec_chain c;
    c.send_block(0, 1000, 5, {}, 1);
    c.tick(50);
    c.chain.reset();
    c.chain.set_expected_put(next);
    c.send_block(100, next, 6, {5}, 2);
    c.tick(600);
    std::vector<uint64_t> want = range(0, 19);
    for (uint64_t i : range(100, 119)) want.push_back(i);
    EXPECT_EQ(c.out, want);
  }
}

// A gap that starts in a block FEC cannot rebuild and runs into the next
// one: the next block's losses come back; only the first block's are lost.
TEST(ReceiverFecChain, EveryMissingPacketOfAGapIsAskedOfFec) {
  fec_chain c;
  c.chain.set_expected_put(100);
  c.send_block(0, 100, 1, {17, 18, 19}, 1);
  c.send_block(20, 120, 2, {0, 1}, 3);
  c.send_block(40, 140, 3, {}, 1);
  c.tick(600);
  std::vector<uint64_t> want = range(0, 16);
  for (uint64_t i : range(20, 59)) want.push_back(i);
  EXPECT_EQ(c.out, want);
  EXPECT_EQ(c.not_recovered(), 3u);
}

// The end of a stream: its last packets are lost and the sender names the
// last one (the last-packet message, which overtakes the block's FEC
// packets); no later packet shows the gap. FEC rebuilds them, whether the
// requests are held back or withdrawn for it, and also once a retransmission
// makes the block rebuildable; without FEC the requests bring them.
TEST(ReceiverFecChain, LostEndOfAStreamIsDelivered) {
  struct end_case {
    const char* name;
    bool requests;
    std::set<int> lost;    // positions lost in the last block
    int fec;               // its FEC packets that arrive, after the message
    std::set<int> resent;  // positions whose requests are answered
  };
  const end_case cases[] = {
      {"fec, no requests", false, {18, 19}, 3, {}},
      {"fec, requests withdrawn", true, {18, 19}, 3, {}},
      {"fec after a retransmission", true, {18, 19}, 1, {18}},
      {"no fec, retransmissions", true, {18, 19}, 0, {18, 19}},
  };
  pelk_test::sim_packet_format format;
  format.payload = 100;
  for (const end_case& e : cases) {
    SCOPED_TRACE(e.name);
    fec_chain c(e.requests);
    c.chain.set_expected_put(100);
    c.send_block(0, 100, 1, {}, 1);
    const test_block last = c.send_block(20, 120, 2, e.lost, 0);
    c.chain.set_expected_last(139);
    c.tick(5);
    for (int j = 0; j < e.fec; ++j) c.chain.put(last.fec[static_cast<size_t>(j)], c.stream_time(), c.clock.now(), 0);
    c.tick(100);
    for (int i : e.resent) {
      const uint16_t s = static_cast<uint16_t>(120 + i);
      EXPECT_TRUE(c.requested.count(s)) << s;
      const buffer_ptr again = pelk_test::make_sim_packet(format, 20 + static_cast<uint64_t>(i), s,
                                                          last.data[static_cast<size_t>(i)].ts(), true);
      set_native_fec_block(again, 2);
      c.chain.put(again, c.stream_time(), c.clock.now(), 0);
      c.tick(20);
    }
    c.tick(600);
    EXPECT_EQ(c.out, range(0, 39));
  }
}

}  // namespace
