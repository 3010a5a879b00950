/*
 * Checks ts_compressor, which expands compact datagrams back into 188-byte transport-stream
 * packets. decompress_rle is driven directly from a table of escape sequences, room limits and
 * return codes. decompress is fed two input forms: one coded per packet, where 0xFF 0xFF alone
 * stands for a null packet and other input fills the 187 bytes behind an implied 0x47; and a whole
 * form opened by 0xEF 0xFF. The tests pin the seven-packet (1316-byte) limit, the room behind the
 * offset, refused(), flag copying, exact round trips and bounded output on damaged input.
 */
#include "core/client/ts_compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tests/core/client/compact_encoders.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_seed.h"

namespace {

using pelk_test::bytes;

// Capacity is at least 1500, so the room behind the offset is the capacity less the offset. The
// bytes before the offset hold their own index, and b is copied in as the payload at the offset.
buffer_ptr datagram(const bytes& b, int offset = 0) {
  const unsigned capacity = std::max<unsigned>(1500, static_cast<unsigned>(offset + b.size()));
  buffer_ptr p(new buffer_impl(capacity));
  std::memset(p.data(), 0xAA, capacity);
  for (int i = 0; i < offset; ++i) p.data()[i] = static_cast<uint8_t>(i);
  // From here on, data() is read relative to the offset, as the check of the leading bytes in
  // per_packet_framing relies on.
  p.set_offset(offset);
  if (!b.empty()) std::memcpy(p.data(), b.data(), b.size());
  p.set_payload_size(static_cast<unsigned>(b.size()));
  return p;
}

bytes payload_of(const buffer_ptr& p) { return bytes(p.data(), p.data() + p.payload_size()); }

struct RleCase {
  const char* name;
  bytes src;
  int room;
  bool with_produced;
  int result;
  bytes out;
};

TEST(ts_compressor, decompress_rle_cases) {
  bytes fb_room(300, 0);
  // After 0xFF 0xFF, a count of 0 or 1 gives two or three literal 0xFF bytes, and a count n
  // repeats the next byte n times, so 41 FF FF 05 42 43 gives 41, five 42s, 43. A result of zero
  // or more is the number of source bytes consumed. The table expects -1 when literal output
  // overruns the room (or, without produced, leaves it short), -2 for a run past the room, -3 for
  // a missing value byte and -4 for the count 0xFB.
  const RleCase kCases[] = {
      {"run", {0x41, 0xFF, 0xFF, 0x05, 0x42, 0x43}, 16, true, 6, {0x41, 0x42, 0x42, 0x42, 0x42, 0x42, 0x43}},
      {"two FF", {0xFF, 0xFF, 0x00}, 16, true, 3, {0xFF, 0xFF}},
      {"three FF", {0xFF, 0xFF, 0x01}, 16, true, 3, {0xFF, 0xFF, 0xFF}},
      {"FF FF FF is a literal first", {0xFF, 0xFF, 0xFF, 0x02, 0x00}, 16, true, 5, {0xFF, 0x00, 0x00}},
      {"invalid run length, room", {0xFF, 0xFF, 0xFB, 0x00}, 251, true, -4, {}},
      {"invalid run length, no room", {0xFF, 0xFF, 0xFB, 0x00}, 250, true, -2, {}},
      {"value byte missing", {0xFF, 0xFF, 0x05}, 16, true, -3, {}},
      {"last two bytes literal", {0x41, 0xFF, 0xFF}, 16, true, 3, {0x41, 0xFF, 0xFF}},
      {"run beyond room", {0xFF, 0xFF, 0x05, 0x42}, 4, true, -2, {}},
      {"three FF without room", {0x41, 0xFF, 0xFF, 0x01}, 3, true, -1, {}},
      {"two FF without room", {0x41, 0x41, 0xFF, 0xFF, 0x00}, 3, true, -1, {}},
      {"not filled without produced", {0x41, 0x42}, 3, false, -1, {}},
      {"filled without produced", {0x41, 0x42, 0x43, 0x44}, 3, false, 3, {0x41, 0x42, 0x43}},
  };
  for (const auto& c : kCases) {
    // The guard bytes of 0xEE past room must survive every call.
    bytes dst(static_cast<size_t>(c.room) + 8, 0xEE);
    int produced = -1;
    const int r = ts_compressor::decompress_rle(c.src.data(), static_cast<int>(c.src.size()), dst.data(), c.room,
                                                c.with_produced ? &produced : nullptr);
    EXPECT_EQ(r, c.result) << c.name;
    for (size_t i = static_cast<size_t>(c.room); i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << c.name;
    // Without produced, a success fills the whole room, so the whole room is compared.
    if (r >= 0 && c.with_produced) {
      EXPECT_EQ(bytes(dst.begin(), dst.begin() + produced), c.out) << c.name;
    } else if (r >= 0) {
      EXPECT_EQ(bytes(dst.begin(), dst.begin() + c.room), c.out) << c.name;
    }
  }
}

TEST(ts_compressor, per_packet_framing) {
  ts_compressor c;
  // One null packet from two bytes.
  buffer_ptr out = c.decompress(datagram({0xFF, 0xFF}));
  ASSERT_NE(out, nullptr);
  bytes null_packet{0x47, 0x1F, 0xFF, 0x10};
  null_packet.resize(188, 0xFF);
  EXPECT_EQ(payload_of(out), null_packet);

  // A stream of 186 bytes fails; one that crosses the 187th byte fails.
  bytes short_stream{0x01, 0x00, 0x10, 0xFF, 0xFF, 183, 0x42};
  // Three header bytes and a run of 183 give 186 bytes. A run of 185 gives 188, one past the 187.
  EXPECT_EQ(c.decompress(datagram(short_stream)), nullptr);
  bytes crossing{0x01, 0x00, 0x10, 0xFF, 0xFF, 185, 0x42};
  EXPECT_EQ(c.decompress(datagram(crossing)), nullptr);

  // Bytes after the 187th begin the next packet.
  bytes two{0x01, 0x00, 0x10, 0xFF, 0xFF, 184, 0x42, 0xFF, 0xFF};
  // Three header bytes and a run of 184 give 187 bytes, from seven compact bytes. The trailing
  // null packet brings consumed to 9 and the payload to 2 × 188 = 376.
  int consumed = 0;
  out = c.decompress(datagram(two, 12), consumed);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(consumed, 9);
  ASSERT_EQ(out.payload_size(), 376u);
  EXPECT_EQ(out.offset(), 12);
  EXPECT_EQ(out.data()[0], 0x47);
  EXPECT_EQ(out.data()[4], 0x42);
  EXPECT_EQ(bytes(out.data() + 188, out.data() + 376), null_packet);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out.data()[i - 12], i);  // the bytes in front come along
}

TEST(ts_compressor, refuses_expansions_beyond_seven_packets_or_the_room) {
  pelk_test::log_capture logs(2);
  ts_compressor c;
  // The whole form may not pass seven packets (1316 bytes).
  bytes whole{0xEF, 0xFF};
  // In the whole form, runs write every output byte, sync bytes included. Six runs of 220 come to
  // 1320 bytes, four past the limit.
  for (int i = 0; i < 6; ++i) whole.insert(whole.end(), {0xFF, 0xFF, 220, 0x47});
  EXPECT_EQ(c.decompress(datagram(whole)), nullptr);  // 1320 bytes
  EXPECT_EQ(c.refused(), 1u);
  bytes fits{0xEF, 0xFF};
  for (int i = 0; i < 7; ++i) fits.insert(fits.end(), {0xFF, 0xFF, 188, 0x47});
  buffer_ptr out = c.decompress(datagram(fits));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out.payload_size(), 1316u);

  // Per packet, seven packets need 1316 bytes behind the offset.
  bytes nulls;
  // With a capacity of 1500, offset 200 leaves 1300 bytes, short of 1316, while 184 leaves exactly
  // 1316.
  for (int i = 0; i < 7; ++i) nulls.insert(nulls.end(), {0xFF, 0xFF});
  EXPECT_EQ(c.decompress(datagram(nulls, 200)), nullptr);
  EXPECT_EQ(c.refused(), 2u);
  out = c.decompress(datagram(nulls, 184));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out.payload_size(), 1316u);
  EXPECT_TRUE(logs.contains("ts_compressor::decompress - no room for packet"));

  // An eighth packet is left unread.
  bytes eight = nulls;
  eight.insert(eight.end(), {0xFF, 0xFF});
  int consumed = 0;
  out = c.decompress(datagram(eight), consumed);
  ASSERT_NE(out, nullptr);
  // Decoding stops after the seventh packet, so only 7 × 2 of the 16 bytes are consumed.
  EXPECT_EQ(consumed, 14);
  EXPECT_EQ(out.payload_size(), 1316u);
}

TEST(ts_compressor, keeps_flags_of_the_input) {
  ts_compressor c;
  buffer_ptr in = datagram({0xFF, 0xFF});
  in.first(true);
  in.discontinuity(true);
  buffer_ptr out = c.decompress(in);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out.first());
  EXPECT_TRUE(out.discontinuity());
}

TEST(ts_compressor, round_trip_of_real_streams) {
  const uint64_t seed = pelk_test::test_seed("ts_compressor.round_trip_of_real_streams");
  for (const char* file : {"compact_low_pids.ts", "h264_aac.ts"}) {
    const bytes ts = pelk_test::read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/" + file);
    ASSERT_EQ(ts.size() % 188, 0u) << file;
    for (bool whole : {false, true}) {
      // The generator is reseeded for each form, so both forms split the stream into the same
      // datagrams of 1 to 7 packets.
      std::mt19937_64 rng(seed);
      ts_compressor dec;
      bytes out;
      size_t compact_bytes = 0;
      for (size_t i = 0; i < ts.size() / 188;) {
        const size_t n = std::min<size_t>(1 + rng() % 7, ts.size() / 188 - i);
        bytes compact = whole ? pelk_test::compressor_encode_whole(ts.data() + i * 188, n)
                              : pelk_test::compressor_encode_packets(ts.data() + i * 188, n);
        ASSERT_FALSE(compact.empty()) << file << " packet " << i;
        compact_bytes += compact.size();
        int consumed = 0;
        buffer_ptr d = dec.decompress(datagram(compact, 14), consumed);
        ASSERT_NE(d, nullptr) << file << " packet " << i << " whole " << whole;
        // In the whole form, consumed leaves out the two prefix bytes.
        EXPECT_EQ(consumed, static_cast<int>(compact.size()) - (whole ? 2 : 0));
        const bytes got = payload_of(d);
        out.insert(out.end(), got.begin(), got.end());
        i += n;
      }
      EXPECT_EQ(out, ts) << file << " whole " << whole;
      EXPECT_LT(compact_bytes, ts.size()) << file;
    }
  }
}

TEST(ts_compressor, truncation_and_corruption_are_refused_cleanly) {
  const uint64_t seed = pelk_test::test_seed("ts_compressor.truncation_and_corruption_are_refused_cleanly");
  const bytes ts = pelk_test::read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/compact_low_pids.ts");
  ASSERT_GE(ts.size(), 188u * 28);
  std::vector<bytes> datagrams;
  for (size_t i = 0; i < 28; i += 7) {
    datagrams.push_back(pelk_test::compressor_encode_packets(ts.data() + i * 188, 7));
    datagrams.push_back(pelk_test::compressor_encode_whole(ts.data() + i * 188, 7));
  }
  ts_compressor dec;
  for (const bytes& d : datagrams) {
    // Every prefix of each datagram is decoded. A refusal passes, but any output must stay within
    // seven packets.
    for (size_t cut = 0; cut < d.size(); ++cut) {
      buffer_ptr r = dec.decompress(datagram(bytes(d.begin(), d.begin() + static_cast<long>(cut)), 20));
      if (r != nullptr) {
        EXPECT_LE(r.payload_size(), 1316u);
      }
    }
  }
  std::mt19937_64 rng(seed);
  // Each round overwrites 1 to 4 random bytes of a random datagram and decodes it at a random
  // offset below 300.
  for (int round = 0; round < 2000; ++round) {
    bytes d = datagrams[rng() % datagrams.size()];
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) d[rng() % d.size()] = static_cast<uint8_t>(rng());
    buffer_ptr r = dec.decompress(datagram(d, static_cast<int>(rng() % 300)));
    if (r != nullptr) {
      EXPECT_LE(r.payload_size(), 1316u);
    }
  }
}

}  // namespace
