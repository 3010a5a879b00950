// The FEC code interface: both codes behind fec_code as the receivers use
// them (two pieces: a 2-byte length and the packet image), refused shapes and
// blocks, and the MMT readiness test.
#include "core/recovery/fec_code.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/common/logging.h"
#include "core/recovery/fec_code_rs_dravo.h"
#include "core/recovery/fec_code_rs_quad_16.h"
#include "tests/core/recovery/symbol_block.h"
#include "tests/support/test_seed.h"

namespace {

using erasure_test::decode_inputs;
using erasure_test::decode_outputs;
using erasure_test::symbol_block;

// Picks the GF(2^16) code when gf16 is set, else the GF(2^8) one, so each test runs the same body
// once per code through the fec_code interface.
std::unique_ptr<fec_code> make_code(bool gf16) {
  if (gf16) return std::make_unique<fec_code_rs_quad_16>();
  return std::make_unique<fec_code_rs_dravo>();
}

// Builds the data view once and reuses one contiguous scratch symbol: each parity index s from k
// to n-1 is encoded into it, then split back into the block's pieces. With k=20, n=25 that is five
// encode calls.
void encode_parity(fec_code& code, symbol_block& b) {
  const auto view = b.data();
  std::vector<unsigned char> sym(b.symbol_bytes());
  for (int s = b.k; s < b.n; ++s) {
    code.fec_encode(view.arrays.data(), sym.data(), s, b.sizes.data(), b.pieces());
    b.split_into(s, sym);
  }
}

// round_2_field_size leaves a length alone for GF(2^8) but rounds it up to even for GF(2^16), so
// 1461 becomes 1462 and 1462 stays.
TEST(FecCode, SizesAndLimits) {
  fec_code_rs_dravo gf8;
  fec_code_rs_quad_16 gf16;
  EXPECT_EQ(gf8.round_2_field_size(1461), 1461u);
  EXPECT_EQ(gf16.round_2_field_size(1461), 1462u);
  EXPECT_EQ(gf16.round_2_field_size(1462), 1462u);
  EXPECT_EQ(gf8.max_block(), 255);
  EXPECT_EQ(gf16.max_block(), 2047);

  struct InitCase {
    int k, n;
    bool gf8, gf16;
  };
  // Each case gives k, n and whether each code accepts the shape. The GF(2^8) code takes n up to
  // 256, so 256/256 passes and 10/257 does not. The GF(2^16) code takes n up to 4096. Both refuse
  // k above n and k of 0.
  const InitCase kInit[] = {{1, 1, true, true},      {20, 25, true, true},   {256, 256, true, true},
                            {10, 257, false, true},  {5, 4, false, false},   {0, 4, false, false},
                            {100, 4096, false, true}, {100, 4097, false, false}};
  for (const auto& c : kInit) {
    EXPECT_EQ(gf8.fec_init(c.k, c.n), c.gf8) << c.k << "," << c.n;
    EXPECT_EQ(gf16.fec_init(c.k, c.n), c.gf16) << c.k << "," << c.n;
  }
  // The GF(2^8) code is freed twice on purpose; a second free must do no harm.
  gf8.fec_free();
  gf8.fec_free();
  gf16.fec_free();
}

// Both codes through the interface, with the native receiver's pieces.
TEST(FecCode, RebuildsLostPacketsThroughTheInterface) {
  std::mt19937_64 rng(pelk_test::test_seed("FecCode.RebuildsLostPacketsThroughTheInterface"));
  for (bool gf16 : {false, true}) {
    auto code = make_code(gf16);
    const int k = 20, n = 25;
    // Symbol length is rounded for the field. 1316 is already even, so both codes use 1316 here.
    // The two pieces are a 2-byte length and the packet image.
    const int len = static_cast<int>(code->round_2_field_size(1316));
    symbol_block b(k, n, {2, len});
    b.fill_data(rng);
    ASSERT_TRUE(code->fec_init(k, n));
    encode_parity(*code, b);
    for (int trial = 0; trial < 4; ++trial) {
      const auto received = erasure_test::random_received(rng, k, n);
      decode_inputs in(b, received);
      const int missing = static_cast<int>(in.missing.size());
      if (trial == 3 && !gf16) in.shuffle(rng);  // the GF(2^8) code reorders
      decode_outputs out(b, missing);
      // Decoding must succeed (0). Each rebuilt symbol r is the lost data symbol in.missing[r],
      // compared piece by piece after joining.
      ASSERT_EQ(code->fec_decode_x_scattered(in.arrays.data(), in.index.data(), b.sizes.data(), 2,
                                             out.arrays.data(), missing),
                0);
      for (int r = 0; r < missing; ++r) ASSERT_EQ(out.joined(r), b.joined(in.missing[r])) << gf16;

      // A second decode_inputs from the same received list, never shuffled, feeds the contiguous
      // decoder, which writes each rebuilt symbol whole into one buffer.
      decode_inputs again(b, received);
      std::vector<std::vector<unsigned char>> whole(missing, std::vector<unsigned char>(b.symbol_bytes()));
      std::vector<unsigned char*> ptrs;
      for (auto& w : whole) ptrs.push_back(w.data());
      ASSERT_EQ(code->fec_decode(again.arrays.data(), again.index.data(), b.sizes.data(), 2,
                                 ptrs.data()),
                0);
      for (int r = 0; r < missing; ++r) ASSERT_EQ(whole[r], b.joined(again.missing[r])) << gf16;
    }
    code->fec_free();
  }
}

// A receiver keeps one code and inits and frees it around every block; the
// code kept from block to block (shapes repeating and changing) encodes and
// decodes byte for byte as a fresh one, and refuses between blocks.
TEST(FecCode, KeptCodeWorksAsAFreshOne) {
  std::mt19937_64 rng(pelk_test::test_seed("FecCode.KeptCodeWorksAsAFreshOne"));
  // Shapes repeat, change and come back, so the kept code is reused after both the same and a
  // different shape.
  const std::pair<int, int> kShapes[] = {{20, 25}, {20, 25}, {10, 14}, {20, 25}, {20, 30},
                                         {1, 3},   {20, 25}, {60, 70}, {60, 70}, {20, 25}};
  for (bool gf16 : {false, true}) {
    auto kept = make_code(gf16);
    for (const auto& [k, n] : kShapes) {
      SCOPED_TRACE(::testing::Message() << "gf16=" << gf16 << " k=" << k << " n=" << n);
      symbol_block b(k, n, {2, static_cast<int>(kept->round_2_field_size(301))});
      b.fill_data(rng);
      auto fresh = make_code(gf16);
      // The fresh code encodes b and the kept code encodes a copy. The parity rows must then match
      // byte for byte before either decodes.
      ASSERT_TRUE(fresh->fec_init(k, n));
      encode_parity(*fresh, b);
      ASSERT_TRUE(kept->fec_init(k, n));
      symbol_block again = b;
      encode_parity(*kept, again);
      for (int s = k; s < n; ++s) ASSERT_EQ(again.joined(s), b.joined(s)) << "parity " << s;

      const auto received = erasure_test::random_received(rng, k, n);
      // Separate inputs and outputs for each code, so neither decode can see what the other wrote.
      decode_inputs in(b, received), in_fresh(b, received);
      const int missing = static_cast<int>(in.missing.size());
      decode_outputs out(b, missing), out_fresh(b, missing);
      ASSERT_EQ(kept->fec_decode_x_scattered(in.arrays.data(), in.index.data(), b.sizes.data(), 2,
                                             out.arrays.data(), missing),
                0);
      ASSERT_EQ(fresh->fec_decode_x_scattered(in_fresh.arrays.data(), in_fresh.index.data(), b.sizes.data(), 2,
                                              out_fresh.arrays.data(), missing),
                0);
      for (int r = 0; r < missing; ++r) {
        ASSERT_EQ(out.joined(r), out_fresh.joined(r)) << r;
        ASSERT_EQ(out.joined(r), b.joined(in.missing[r])) << r;
      }
      // After fec_free the kept code must refuse to decode. With nothing missing there is nothing
      // to refuse, so the check is skipped.
      kept->fec_free();
      if (missing == 0) continue;
      decode_inputs late(b, received);
      decode_outputs untouched(b, missing);
      EXPECT_NE(kept->fec_decode_x_scattered(late.arrays.data(), late.index.data(), b.sizes.data(), 2,
                                             untouched.arrays.data(), missing),
                0)
          << "freed";
      // decode_outputs starts filled with 0xEE; a refused decode must leave that fill.
      EXPECT_EQ(untouched.joined(0), std::vector<unsigned char>(b.symbol_bytes(), 0xEE));
    }
  }
#ifndef NDEBUG
  // The GF(2^8) block of a repeated shape is not built again.
  fec_code_rs_dravo gf8;
  ASSERT_TRUE(gf8.fec_init(20, 25));
  gf8.fec_free();
  // The allocation counter is read only after a first init and free of 20/25. A second init of the
  // same shape then must allocate nothing.
  const uint64_t before = fec_allocations_for_testing();
  ASSERT_TRUE(gf8.fec_init(20, 25));
  gf8.fec_free();
  EXPECT_EQ(fec_allocations_for_testing(), before);
#endif
}

// Refused blocks give a non-zero result and leave the outputs alone.
TEST(FecCode, RefusesBadBlocks) {
  std::mt19937_64 rng(pelk_test::test_seed("FecCode.RefusesBadBlocks"));
  struct BadCase {
    const char* what;
    bool init;          // fec_init(4, 6) before, else a refused fec_init(6, 4)
    std::vector<int> index;
    int count;
  };
  // Each case decodes a 4-of-6 block with the listed indices. In "more missing than outputs",
  // indices 4 and 5 stand in for data 1 and 2, so two symbols are missing but only one output is
  // offered.
  const BadCase kCases[] = {
      {"refused init", false, {0, 1, 2, 3}, 4},
      {"more missing than outputs", true, {0, 4, 5, 3}, 1},
      {"index n", true, {0, 1, 6, 3}, 4},
      {"negative index", true, {0, 1, -2, 3}, 4},
      {"parity twice", true, {0, 4, 4, 3}, 4},
  };
  for (bool gf16 : {false, true}) {
    auto code = make_code(gf16);
    symbol_block b(4, 6, {2, 10});
    b.fill_data(rng);
    // Parity is made once with a good init; each case then re-inits, or tries a refused 6/4,
    // before the bad decode.
    ASSERT_TRUE(code->fec_init(4, 6));
    encode_parity(*code, b);
    for (const auto& c : kCases) {
      if (c.init) {
        ASSERT_TRUE(code->fec_init(4, 6));
      } else {
        ASSERT_FALSE(code->fec_init(6, 4));
      }
      std::vector<std::vector<const unsigned char*>> per_piece(2);
      // The inputs are the four data symbols' pieces in order. Their contents do not matter, since
      // every case must be refused before they are read.
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 4; ++i) per_piece[j].push_back(b.bytes[i][j].data());
      const unsigned char** arrays[] = {per_piece[0].data(), per_piece[1].data()};
      decode_outputs out(b, 4);
      std::vector<int> index = c.index;
      EXPECT_NE(code->fec_decode_x_scattered(arrays, index.data(), b.sizes.data(), 2,
                                             out.arrays.data(), c.count),
                0)
          << c.what << " gf16=" << gf16;
      // 12 bytes is the 2-byte piece plus the 10-byte piece.
      for (int r = 0; r < 4; ++r)
        EXPECT_EQ(out.joined(r), std::vector<unsigned char>(12, 0xEE)) << c.what;
      // Encoding with a refused code writes nothing either.
      if (!c.init) {
        std::vector<unsigned char> sym(12, 0xAA);
        const auto view = b.data();
        code->fec_encode(view.arrays.data(), sym.data(), 4, b.sizes.data(), 2);
        EXPECT_EQ(sym, std::vector<unsigned char>(12, 0xAA)) << gf16;
      }
    }
  }
}

// ---- has_enough_data_to_recover ----

// A repair MMTP packet with the FEC payload ID after the header.
buffer_ptr repair_packet(uint32_t ss_start, uint32_t rsb_length, uint32_t ssb_length,
                         bool counter = false, int extension = -1, size_t cut = 0) {
  // The first byte takes 0x20 when the counter is asked for and 0x04 when an extension is. The
  // header is 14 bytes, or 18 with the counter.
  std::vector<unsigned char> p = {static_cast<unsigned char>(0x50 | (counter ? 0x20 : 0) |
                                                             (extension >= 0 ? 0x04 : 0)),
                                  0x03};
  p.resize(counter ? 18 : 14, 0);
  // The extension adds four bytes, the last two holding its length big-endian, then that many 0x77
  // bytes.
  if (extension >= 0) {
    p.insert(p.end(), {0x50, 0x6B, static_cast<unsigned char>(extension >> 8),
                       static_cast<unsigned char>(extension)});
    p.resize(p.size() + extension, 0x77);
  }
  // The payload ID holds SS_start in 4 bytes big-endian, then the low 24 bits of RSB_length, three
  // fixed bytes, and the low 24 bits of SSB_length. So 0x10000 still reaches the reader intact.
  const unsigned char id[] = {
      static_cast<unsigned char>(ss_start >> 24), static_cast<unsigned char>(ss_start >> 16),
      static_cast<unsigned char>(ss_start >> 8),  static_cast<unsigned char>(ss_start),
      static_cast<unsigned char>(rsb_length >> 16), static_cast<unsigned char>(rsb_length >> 8),
      static_cast<unsigned char>(rsb_length),     0, 0, 1,
      static_cast<unsigned char>(ssb_length >> 16), static_cast<unsigned char>(ssb_length >> 8),
      static_cast<unsigned char>(ssb_length)};
  p.insert(p.end(), id, id + sizeof id);
  p.resize(p.size() + 20, 0x11);  // repair symbol
  // Drops cut bytes from the end, capped at the packet size so a large cut empties it rather than
  // running past the start.
  p.erase(p.end() - static_cast<std::ptrdiff_t>(std::min(cut, p.size())), p.end());
  // The buffer is one byte larger than the packet, but the payload size marks only the packet.
  // Readers must go by the payload size.
  buffer_ptr b(new buffer_impl(static_cast<unsigned>(p.size()) + 1));
  std::memcpy(b.data(), p.data(), p.size());
  b.set_payload_size(static_cast<unsigned>(p.size()));
  return b;
}

// Routes log lines into this object while it lives and turns logging off when it is destroyed. One
// is made per case, so counts cover that case only.
struct log_capture {
  // Keeps every line's text whatever its level.
  static void on_line(void* user, int level, const char* text) {
    static_cast<log_capture*>(user)->lines.emplace_back(text);
  }
  log_capture() { set_advanced_logging(1, &log_capture::on_line, this); }
  ~log_capture() { set_no_logging(); }
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> lines;
};

TEST(FecCode, HasEnoughDataToRecover) {
  // One slot per 16-bit SS_ID. Block SS_IDs are masked with 0xFFFF before use as slot indices.
  std::vector<buffer_ptr> slots(65536);
  const buffer_ptr source(new buffer_impl(16));
  struct Case {
    const char* what;
    uint32_t ss_start, rsb, ssb;
    int repairs;
    std::vector<uint32_t> present;  // SS_IDs held in the slots
    bool counter;
    int extension;
    bool expect;
    int failed_lines;
  };
  // A block is recoverable when repairs plus sources present in the block reach SSB_length. 3
  // repairs with 7 of 10 sources gives 10, so true; with 6 it gives 9, so false with one FAILED
  // line. In the wrap case SS_start 0x1FFFE covers slots 0xFFFE, 0xFFFF, 0, 1 and 2. Sources
  // 0xFFFF and 0x10000 (slot 0) plus 3 repairs make 5, so true.
  const Case kCases[] = {
      {"3 repairs + 7 sources of 10", 1000, 3, 10, 3, {1000, 1001, 1003, 1004, 1006, 1008, 1009}, false, -1, true, 0},
      {"3 repairs + 6 sources of 10", 1000, 3, 10, 3, {1000, 1001, 1003, 1004, 1006, 1008}, false, -1, false, 1},
      {"sources outside the block", 1000, 3, 10, 3, {999, 1010, 1011, 1012, 1013, 1014, 1015}, false, -1, false, 1},
      {"more repairs than RSB_length", 1000, 2, 10, 3, {1000, 1001, 1002, 1003, 1004, 1005, 1006}, false, -1, false, 0},
      {"RSB_length above 0xffff", 1000, 0x10000, 10, 3, {}, false, -1, false, 0},
      {"SSB_length above 0xffff", 1000, 3, 0x10000, 3, {}, false, -1, false, 0},
      {"SSB_length 0", 1000, 3, 0, 1, {}, false, -1, false, 1},
      {"enough repairs alone", 1000, 4, 4, 4, {}, false, -1, true, 0},
      {"SS_ID wraps at 65536", 0x0001FFFE, 3, 5, 3, {0xFFFF, 0x10000}, false, -1, true, 0},
      {"counter flag and extension", 7, 1, 3, 1, {7, 8}, true, 5, true, 0},
  };
  for (const auto& c : kCases) {
    for (auto& s : slots) s.reset();
    for (uint32_t id : c.present) slots[id & 0xFFFF] = source;
    std::map<uint16_t, buffer_ptr> repairs;
    for (int r = 0; r < c.repairs; ++r)
      repairs[static_cast<uint16_t>(r)] = repair_packet(c.ss_start, c.rsb, c.ssb, c.counter, c.extension);
    fec_code_rs_dravo code;
    log_capture log;
    EXPECT_EQ(code.has_enough_data_to_recover(slots.data(), repairs), c.expect) << c.what;
    EXPECT_EQ(log.count("fec_code::has_enough_data_to_recover - FAILED; block start SS_ID="),
              c.failed_lines)
        << c.what;
  }

  fec_code_rs_quad_16 code;
  std::map<uint16_t, buffer_ptr> repairs;
  // No repair packets means no block to judge, and null slots are refused. One repair with
  // RSB_length and SSB_length of 1 is enough on its own.
  EXPECT_FALSE(code.has_enough_data_to_recover(slots.data(), repairs));
  repairs[0] = repair_packet(0, 1, 1);
  EXPECT_FALSE(code.has_enough_data_to_recover(nullptr, repairs));
  EXPECT_TRUE(code.has_enough_data_to_recover(slots.data(), repairs));
  // Repair packets cut short: header and payload ID (27 bytes, or 75 with
  // counter and a 40-byte extension) must be at hand, else no.
  struct CutCase {
    bool counter;
    int extension;
    size_t cut;
    bool expect;
  };
  // The whole packet is 14+13+20=47 bytes, or 18+44+13+20=95 with counter and extension. Cutting
  // 20 leaves exactly the 27 or 75 needed, while cutting 21 leaves one byte short.
  const CutCase kCuts[] = {{false, -1, 20, true}, {false, -1, 21, false}, {false, -1, 34, false},
                           {false, -1, 47, false}, {true, 40, 20, true},  {true, 40, 21, false},
                           {true, 40, 60, false},  {true, 40, 74, false}};
  for (const auto& c : kCuts) {
    repairs[0] = repair_packet(0, 1, 1, c.counter, c.extension, c.cut);
    EXPECT_EQ(code.has_enough_data_to_recover(slots.data(), repairs), c.expect) << c.cut;
  }
  repairs[0] = repair_packet(0, 1, 1);
  // Only the first byte changes; a repair packet with this header must be refused.
  repairs[0].data()[0] = 0x90;  // version 10
  EXPECT_FALSE(code.has_enough_data_to_recover(slots.data(), repairs));
}

}  // namespace
