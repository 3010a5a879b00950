#include "core/client/ts_kompressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/core/client/compact_encoders.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_seed.h"

namespace {

using pelk_test::bytes;

// A buffer holding the compact bytes at `offset`, with `capacity` bytes in all.
buffer_ptr datagram(const bytes& b, unsigned capacity = 1452, int offset = 0) {
  buffer_ptr p(new buffer_impl(capacity));
  std::memset(p.data(), 0xAA, capacity);
  p.set_offset(offset);
  if (!b.empty()) std::memcpy(p.data(), b.data(), b.size());
  p.set_payload_size(static_cast<unsigned>(b.size()));
  return p;
}

bytes payload_of(const buffer_ptr& p) { return bytes(p.data(), p.data() + p.payload_size()); }

bytes filled(size_t n, uint8_t first) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// A PAT section listing the given programme-map PIDs (CRC not checked).
bytes pat_section(const std::vector<int>& pids) {
  const int length = 5 + 4 * static_cast<int>(pids.size()) + 4;
  bytes s{0x00, static_cast<uint8_t>(0xB0 | length >> 8), static_cast<uint8_t>(length & 0xFF), 0, 1, 0xC1, 0, 0};
  int program = 1;
  for (int pid : pids) {
    s.insert(s.end(), {0, static_cast<uint8_t>(program++), static_cast<uint8_t>(0xE0 | pid >> 8),
                       static_cast<uint8_t>(pid & 0xFF)});
  }
  s.insert(s.end(), {1, 2, 3, 4});
  return s;
}

struct decoded {
  bool ok;
  bytes out;
  int consumed;
};

decoded run(ts_kompressor& k, const bytes& in) {
  buffer_ptr p = datagram(in);
  int consumed = -1;
  buffer_ptr out = k.dekompress(p, consumed);
  if (out == nullptr) return {false, {}, consumed};
  return {true, payload_of(out), consumed};
}

TEST(ts_kompressor, rebuilds_headers_and_continuity_counters) {
  ts_kompressor k(true);
  bytes body = filled(184, 1);
  bytes in{0x45};
  in.insert(in.end(), body.begin(), body.end());
  decoded a = run(k, in);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.out.size(), 188u);
  EXPECT_EQ(bytes(a.out.begin(), a.out.begin() + 4), (bytes{0x47, 0x00, 0x11, 0x10}));
  EXPECT_EQ(bytes(a.out.begin() + 4, a.out.end()), body);
  EXPECT_EQ(a.consumed, 185);

  decoded b = run(k, in);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.out[3], 0x11);  // counter 1

  // Adaptation only (no payload): the counter stays.
  bytes af_only{0x46, 183, 0x10};
  bytes rest = filled(182, 9);
  af_only.insert(af_only.end(), rest.begin(), rest.end());
  decoded c = run(k, af_only);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.out[3], 0x21);
  EXPECT_EQ(c.out[4], 183);

  // Code 31: a null packet from one byte.
  decoded n = run(k, bytes{0x7D});
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(bytes(n.out.begin(), n.out.begin() + 4), (bytes{0x47, 0x1F, 0xFF, 0x10}));
  EXPECT_EQ(bytes(n.out.begin() + 4, n.out.end()), bytes(184, 0xFF));
  EXPECT_EQ(n.consumed, 1);
}

TEST(ts_kompressor, pat_makes_programme_map_codes_sections) {
  ts_kompressor k(true);
  bytes pat = pat_section({3, 17});
  bytes in{0x81};  // PUSI, code 0, payload
  in.insert(in.end(), pat.begin(), pat.end());
  decoded a = run(k, in);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.out[1], 0x40);
  EXPECT_EQ(a.out[4], 0x00);  // pointer field
  EXPECT_EQ(bytes(a.out.begin() + 5, a.out.begin() + 5 + static_cast<long>(pat.size())), pat);
  EXPECT_EQ(bytes(a.out.begin() + 5 + static_cast<long>(pat.size()), a.out.end()), bytes(183 - pat.size(), 0xFF));

  // Code 3 is now a section: pointer field, section, 0xFF fill.
  bytes pmt{0x02, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00, 9, 9, 9, 9};
  bytes in3{0x8D};  // PUSI, code 3, payload
  in3.insert(in3.end(), pmt.begin(), pmt.end());
  decoded b = run(k, in3);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.out[2], 3);
  EXPECT_EQ(b.out[4], 0);
  EXPECT_EQ(bytes(b.out.begin() + 5, b.out.begin() + 21), pmt);
  EXPECT_EQ(b.out[21], 0xFF);
  EXPECT_EQ(b.consumed, 17);

  // Code 17 was listed too but stays a payload code.
  bytes in17{0x45};
  bytes body = filled(184, 0);
  in17.insert(in17.end(), body.begin(), body.end());
  decoded c = run(k, in17);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(bytes(c.out.begin() + 4, c.out.end()), body);
}

TEST(ts_kompressor, adaptation_field_limits_and_stuffing) {
  struct Case {
    uint8_t control;
    uint8_t length;
    bool ok;
  };
  const Case kCases[] = {{0x47, 183, false}, {0x47, 182, true}, {0x46, 184, false}, {0x46, 183, true}};
  for (const auto& c : kCases) {
    ts_kompressor k(false);
    bytes in{c.control, c.length, 0x10};
    bytes rest = filled(182, 0);  // the rest of the field and the payload
    in.insert(in.end(), rest.begin(), rest.end());
    EXPECT_EQ(run(k, in).ok, c.ok) << int(c.control) << " " << int(c.length);
  }
  // A pure stuffing field travels as its length and flags byte.
  ts_kompressor k(true);
  bytes in{0x47, 7, 0x00};
  bytes body = filled(176, 1);
  in.insert(in.end(), body.begin(), body.end());
  decoded d = run(k, in);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(bytes(d.out.begin() + 4, d.out.begin() + 12), (bytes{7, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bytes(d.out.begin() + 12, d.out.end()), body);
  EXPECT_EQ(d.consumed, 3 + 176);
}

TEST(ts_kompressor, at_most_seven_packets_per_datagram) {
  ts_kompressor k(true);
  bytes in;
  for (int i = 0; i < 8; ++i) in.push_back(0x7D);
  decoded d = run(k, in);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.out.size(), 7u * 188);
  EXPECT_EQ(d.consumed, 7);
}

// A section that the rebuilt packet cannot hold is refused before anything
// is written: the stuffing form claims 184 bytes of adaptation field with
// three compact bytes, and a section may still follow it.
TEST(ts_kompressor, refuses_what_does_not_fit_and_stays_usable) {
  pelk_test::log_capture logs(2);
  ts_kompressor k(false);
  bytes pat = pat_section({});
  struct Case {
    const char* name;
    bytes in;
  };
  bytes stuffing_then_pat{0x83, 180, 0x00};
  stuffing_then_pat.insert(stuffing_then_pat.end(), pat.begin(), pat.end());
  bytes long_section{0x81, 0x00, 0xB0, 181};
  long_section.resize(4 + 181, 0);
  bytes pat_in_full_af{0x83, 171, 0x10};
  pat_in_full_af.resize(2 + 171, 0);
  pat_in_full_af.insert(pat_in_full_af.end(), pat.begin(), pat.end());
  const Case kCases[] = {{"stuffing then section", stuffing_then_pat},
                         {"section longer than a packet", long_section},
                         {"section after a long field", pat_in_full_af},
                         {"truncated raw packet", bytes(100, 0xFF)},
                         {"truncated payload", bytes{0x45, 1, 2, 3}},
                         {"length bits set", bytes{0x81, 0x00, 0xBC, 0x0D}}};
  uint64_t refused = 0;
  for (const auto& c : kCases) {
    EXPECT_FALSE(run(k, c.in).ok) << c.name;
    EXPECT_EQ(k.refused(), ++refused) << c.name;
  }
  EXPECT_TRUE(logs.contains("ts_kompressor::dekompress - pat failed; section_length="));
  EXPECT_TRUE(run(k, bytes{0x7D}).ok);

  // In place, the received buffer must have room for the packets.
  ts_kompressor in_place(true);
  bytes two{0x7D, 0x7D};
  buffer_ptr small = datagram(two, 300, 0);
  int consumed = 0;
  EXPECT_EQ(in_place.dekompress(small, consumed), nullptr);
  EXPECT_EQ(in_place.refused(), 1u);
  EXPECT_EQ(payload_of(small), two);  // unchanged
  EXPECT_TRUE(logs.contains("ts_kompressor::dekompress - no room"));
}

struct sample {
  const char* file;
  bool expect_mostly_compact;
};
const sample kSamples[] = {{"compact_low_pids.ts", true}, {"h264_aac.ts", false}};

// Real streams made by ffmpeg, through the test encoder in datagrams of 1 to
// 7 packets, come back byte for byte in both output modes, with the state
// carried from one datagram to the next.
TEST(ts_kompressor, round_trip_of_real_streams) {
  const uint64_t seed = pelk_test::test_seed("ts_kompressor.round_trip_of_real_streams");
  for (const auto& s : kSamples) {
    const bytes ts = pelk_test::read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/" + s.file);
    ASSERT_EQ(ts.size() % 188, 0u) << s.file;
    ASSERT_GT(ts.size(), 0u) << s.file;
    for (bool in_place : {true, false}) {
      std::mt19937_64 rng(seed);
      pelk_test::kompressor_encoder enc;
      ts_kompressor dec(in_place);
      bytes out;
      for (size_t i = 0; i < ts.size() / 188;) {
        const size_t n = std::min<size_t>(1 + rng() % 7, ts.size() / 188 - i);
        bytes compact = enc.encode(ts.data() + i * 188, n);
        decoded d = run(dec, compact);
        ASSERT_TRUE(d.ok) << s.file << " packet " << i;
        ASSERT_EQ(d.consumed, static_cast<int>(compact.size()));
        out.insert(out.end(), d.out.begin(), d.out.end());
        i += n;
      }
      EXPECT_EQ(out, ts) << s.file;
      if (s.expect_mostly_compact) {
        // All but the null packets (whose counters the form rebuilds, and
        // ffmpeg leaves at 0) and a first PCR packet at counter 15.
        int not_null = 0;
        for (size_t i = 0; i < ts.size(); i += 188) not_null += ts[i + 1] != 0x1F || ts[i + 2] != 0xFF;
        EXPECT_GE(enc.compact_packets, not_null - 1) << s.file;
      } else {
        EXPECT_GT(enc.compact_packets, 0) << s.file;
      }
    }
  }
}

// Every cut of a datagram, and seeded corruption, is refused or decoded
// within bounds (the sanitizers watch the writes).
TEST(ts_kompressor, truncation_and_corruption_are_refused_cleanly) {
  const uint64_t seed = pelk_test::test_seed("ts_kompressor.truncation_and_corruption_are_refused_cleanly");
  const bytes ts = pelk_test::read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/compact_low_pids.ts");
  ASSERT_GE(ts.size(), 188u * 28);
  pelk_test::kompressor_encoder enc;
  std::vector<bytes> datagrams;
  for (size_t i = 0; i < 28; i += 7) datagrams.push_back(enc.encode(ts.data() + i * 188, 7));
  ts_kompressor dec(true);
  for (const bytes& d : datagrams) {
    for (size_t cut = 0; cut < d.size(); ++cut) {
      decoded r = run(dec, bytes(d.begin(), d.begin() + static_cast<long>(cut)));
      if (r.ok) {
        EXPECT_EQ(r.out.size() % 188, 0u);
        EXPECT_LE(r.consumed, static_cast<int>(cut));
      }
    }
  }
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 2000; ++round) {
    bytes d = datagrams[rng() % datagrams.size()];
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) d[rng() % d.size()] = static_cast<uint8_t>(rng());
    decoded r = run(dec, d);
    if (r.ok) {
      EXPECT_LE(r.out.size(), 7u * 188);
    }
  }
}

}  // namespace
