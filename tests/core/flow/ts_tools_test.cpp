// TS, PSI and PES readers, CRC-32 and the SCTE 35 section reader.
#include "core/flow/ts_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/flow/language_table.h"

#include "tests/core/flow/ts_test_util.h"
#include "tests/support/test_seed.h"

using namespace ts_test;

// The nine ASCII digits give the known check value of the CRC-32 used by MPEG-2 sections. An empty
// input returns the all-ones starting register unchanged, so no final inversion is applied; that
// is also why a whole section run through with its own CRC_32 comes out 0 below.
TEST(TsTools, Crc32) {
  const char* check = "123456789";
  EXPECT_EQ(calc_crc32(reinterpret_cast<const unsigned char*>(check), 9), 0x0376E6E7u);
  EXPECT_EQ(calc_crc32(nullptr, 0), 0xFFFFFFFFu);
  // ffmpeg's PAT and PMT sections, CRC_32 included, give 0.
  const bytes ts = read_file("h264_aac.ts");
  int checked = 0;
  // Walks the sample in 188-byte packets and stops once two sections are checked; the final EXPECT
  // fails if fewer than two turn up.
  for (size_t pos = 0; pos + 188 <= ts.size() && checked < 2; pos += 188) {
    uint8_t* p = const_cast<uint8_t*>(&ts[pos]);
    ts_header h(p);
    // Only packets that start a section on PID 0 or 0x1000 are used; s then points at the
    // section's table_id byte.
    if ((h.PID() != 0 && h.PID() != 0x1000) || !h.payload_unit_start_indicator()) continue;
    const PSI psi(p);
    const uint8_t* s = psi.pointer_field();
    ASSERT_NE(s, nullptr);
    // section_length is the low 12 bits of bytes 1 and 2 and counts only what follows byte 2, so 3
    // is added: a section_length of 13 gives a 16-byte section with CRC_32 last.
    const int length = (((s[1] & 0x0F) << 8) | s[2]) + 3;
    // The CRC is taken over this one packet's bytes, so the section must end inside it.
    ASSERT_LE(length, psi.bytes_in_packet());
    EXPECT_EQ(calc_crc32(s, length), 0u) << "pid " << h.PID();
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

TEST(TsTools, HeaderAccessorsAndPcr) {
  bytes p(188, 0);
  p[0] = 0x47;
  p[1] = 0xE1;  // error, unit start, priority, PID high 1
  // With the low five bits of byte 1 (0x01), this byte makes the PID 0x123.
  p[2] = 0x23;
  p[3] = 0x37;  // adaptation + payload, cc 7
  // adaptation_field_length 7, so the payload starts at 4 + 1 + 7 = 12.
  p[4] = 7;
  // 0x10 in the adaptation flags is PCR_flag; without it ts_parse_pcr finds no PCR.
  p[5] = 0x10;
  ts_header h(p.data());
  EXPECT_EQ(h.PID(), 0x123);
  EXPECT_EQ(h.payload_offset(), 12);
  // The PCR fills bytes 6 to 11 as a 33-bit base, six reserved bits and a 9-bit extension; the
  // reserved bits land in byte 10 and must be written as ones.
  ts_save_pcr(0x1ABCDEF01LL, 0x1A5, p.data());
  long long base = 0;
  int ext = 0;
  ASSERT_EQ(ts_parse_pcr(&base, &ext, p.data()), 0);
  EXPECT_EQ(base, 0x1ABCDEF01LL);
  EXPECT_EQ(ext, 0x1A5);
  EXPECT_EQ(p[10] & 0x7E, 0x7E);
  // The counter keeps four bits, so 17 wraps to 1.
  h.set_continuity_counter(17);
  EXPECT_EQ(h.continuity_counter(), 1);
  // make_null keeps the three flag bits of byte 1 and the counter but leaves a payload-only packet
  // (0x11), so no adaptation field and no PCR remain.
  h.make_null();
  EXPECT_EQ(h.PID(), TS_NULL_PID);
  EXPECT_EQ(p[1] & 0xE0, 0xE0);
  EXPECT_EQ(p[3], 0x11);
  EXPECT_EQ(ts_parse_pcr(&base, &ext, p.data()), -1);
  // An adaptation field that fills the packet leaves no payload.
  p[3] = 0x31;
  // 4 + 1 + 183 = 188: the field takes every byte left, so payload_offset reports -1.
  p[4] = 183;
  EXPECT_EQ(h.payload_offset(), -1);
  // One byte less leaves byte 187 as a single payload byte.
  p[4] = 182;
  EXPECT_EQ(h.payload_offset(), 187);
}

TEST(TsTools, PesTimestamps) {
  struct pes_case {
    const char* name;
    bytes header;
    bool result;
    long long pts, dts;
  };
  // 0x1FFFFFFFF is the largest 33-bit PTS, so every PTS bit must survive; the first row expects a
  // DTS of -1 from this header.
  const bytes pts_only = pes_packet(0xC0, 0x1FFFFFFFFLL, -1, {});
  const bytes both = pes_packet(0xE0, 900000, 897000, {});
  // In "no PTS" byte 7 holds PTS_DTS_flags 0; stream_id 0xBE, padding, has no optional header; the
  // MPEG-1 row lacks the '10' marker bits at the top of byte 6; "cut short" keeps 12 bytes and so
  // ends inside the 5-byte PTS that starts at byte 9.
  const pes_case cases[] = {
      {"PTS only", pts_only, true, 0x1FFFFFFFFLL, -1},
      {"PTS and DTS", both, true, 900000, 897000},
      {"no PTS", {0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 0}, false, -1, -1},
      {"padding stream", {0, 0, 1, 0xBE, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}, false, 7, 7},
      {"MPEG-1 header", {0, 0, 1, 0xE0, 0, 4, 0x0F, 0xFF, 0xFF}, false, 7, 7},
      {"cut short", bytes(pts_only.begin(), pts_only.begin() + 12), false, -1, -1},
  };
  for (const auto& c : cases) {
    // Both outputs start at 7 so the table shows which cases write them: the padding and MPEG-1
    // rows leave 7, the others write -1 for any timestamp that is absent or out of reach.
    long long pts = 7, dts = 7;
    EXPECT_EQ(ts_parse_pes_pts(pes_header(c.header.data(), c.header.size()), &pts, &dts), c.result) << c.name;
    EXPECT_EQ(pts, c.pts) << c.name;
    EXPECT_EQ(dts, c.dts) << c.name;
  }
  // Payload after the header, within the bytes at hand only.
  bytes h(188, 0);
  // 00 00 01 E0 with 0x80 at byte 6 marks an MPEG-2 PES header; byte 8 is PES_header_data_length.
  h[2] = 1;
  h[3] = 0xE0;
  h[6] = 0x80;
  // The payload starts at 9 + 179 = 188, exactly the end of the bytes given, and that
  // one-past-the-end pointer is still returned.
  h[8] = 179;
  EXPECT_EQ(get_pes_payload(pes_header(h.data(), 188)), h.data() + 188);
  // 9 + 180 = 189 lies beyond the 188 bytes given: no payload.
  h[8] = 180;
  EXPECT_EQ(get_pes_payload(pes_header(h.data(), 188)), nullptr);
  h[8] = 20;
  // With only 20 bytes at hand, 9 + 20 = 29 is out of reach.
  EXPECT_EQ(get_pes_payload(pes_header(h.data(), 20)), nullptr);
  // A padding stream has no optional header, so its payload follows the 6-byte fixed part whatever
  // byte 8 holds.
  h[3] = 0xBE;
  EXPECT_EQ(get_pes_payload(pes_header(h.data(), 188)), h.data() + 6);
}

TEST(TsTools, PatAndPmtReaders) {
  // section_length 13 counts 5 header bytes, one 4-byte program entry and the 4-byte CRC_32, so
  // one program.
  bytes pat = {0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0x00, 0x01, 0xE1, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(PAT(pat.data(), pat.size()).count(), 1);
  // 9 leaves no room for an entry between the header and CRC_32.
  pat[2] = 9;
  EXPECT_EQ(PAT(pat.data(), pat.size()).count(), 0);
  // The count is capped by the 16 bytes passed: from byte 8 only two 4-byte entries fit.
  pat[2] = 0xFF;  // 61 programs claimed, 2 at hand
  EXPECT_EQ(PAT(pat.data(), pat.size()).count(), 2);

  const bytes lang = {0x0A, 0x04, 'e', 'n', 'g', 0x00};
  bytes hevc = {0x05, 0x04, 'H', 'E', 'V', 'C'};
  // Tag 0x0A carries the ISO 639 language code; tag 0x05 is a registration descriptor, whose
  // "HEVC" turns stream_type 6 into 36 while "AC-3" leaves it at 6.
  const bytes section = pmt_section({{27, 0x100, {}}, {15, 0x101, lang}, {6, 0x102, hevc}, {6, 0x103, {0x05, 0x04, 'A', 'C', '-', '3'}}});
  const PMT pmt(section.data(), section.size());
  ASSERT_EQ(pmt.count_streams(), 4);
  EXPECT_EQ(pmt.PCR_PID(), 0x100);
  EXPECT_EQ(pmt.get_stream(0)->stream_type(), 27);
  EXPECT_EQ(pmt.get_stream(1)->get_lang(), "eng");
  EXPECT_EQ(pmt.get_stream(0)->get_lang(), "");
  EXPECT_EQ(pmt.get_stream(2)->stream_type(), 36);
  EXPECT_EQ(pmt.get_stream(3)->stream_type(), 6);
  // An index past the last stream gives nullptr.
  EXPECT_EQ(pmt.get_stream(4), nullptr);

  bytes bad = section;
  // A section that is not yet current yields no streams.
  bad[5] &= 0xFE;  // current_next_indicator 0
  EXPECT_EQ(PMT(bad.data(), bad.size()).count_streams(), 0);
  bad = section;
  // table_id 3 is not the PMT's 2.
  bad[0] = 3;
  EXPECT_EQ(PMT(bad.data(), bad.size()).count_streams(), 0);
  bad = section;
  // program_info_length 177 (0xF0 holds the reserved bits) runs past the section, so no stream is
  // read.
  bad[10] = 0xF0;
  bad[11] = 177;
  EXPECT_EQ(PMT(bad.data(), bad.size()).count_streams(), 0);
  // An ES_info_length beyond the section ends the entries there.
  bad = section;
  // The first ES entry starts at byte 12, with ES_info_length in its bytes 3 and 4; only that
  // entry is kept, and its descriptor size stays within the section's bytes.
  bad[12 + 3] = 0xFF;
  bad[12 + 4] = 0xFF;
  const PMT cut(bad.data(), bad.size());
  ASSERT_EQ(cut.count_streams(), 1);
  EXPECT_LE(cut.get_stream(0)->descriptors_size(), static_cast<int>(bad.size()));
}

TEST(TsTools, StartCodeTests) {
  struct sc_case {
    bytes data;
    bool sps, vps;
  };
  // Each row gives what has_sps and has_vps report for the bytes after a 3- or 4-byte start code;
  // has_sps is true only in the row with 00 00 00 01.
  const sc_case cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42}, true, false},
      {{0, 0, 1, 0x67, 0x42, 0x00}, false, false},
      {{0, 0, 1, 0x40, 0x01}, false, false},
      {{0, 0, 1, 0x42, 0x01}, false, true},
      {{0, 0, 0, 1, 0x42, 0x01}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_sps(c.data.data(), static_cast<int>(c.data.size())), c.sps);
    EXPECT_EQ(has_vps(c.data.data(), static_cast<int>(c.data.size())), c.vps);
  }
  // A start code in the last five bytes of the packet; the 0x67 that ends the buffer is not
  // reported by has_sps.
  bytes packet(188, 0xAA);
  packet[183] = 0;
  packet[184] = 0;
  packet[185] = 0;
  packet[186] = 1;
  packet[187] = 0x67;
  EXPECT_FALSE(has_sps(packet.data(), 188));
  // is_nalu gives the start code length: 4 for 00 00 00 01, or 3 when the scan starts one byte
  // later at 00 00 01.
  EXPECT_EQ(is_nalu(packet.data() + 183, 5), 4);
  EXPECT_EQ(is_nalu(packet.data() + 184, 4), 3);
}

TEST(TsTools, SpliceInsertSections) {
  // Two SCTE 35 splice_insert sample sections; their CRC_32 check.
  const bytes insert_with_duration = {0xfc, 0x30, 0x2f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xf0, 0x14,
                                      0x05, 0x48, 0x00, 0x00, 0x8f, 0x7f, 0xef, 0xfe, 0x73, 0x69, 0xc0, 0x2e, 0xfe,
                                      0x00, 0x52, 0xcc, 0xf5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x08, 0x43,
                                      0x55, 0x45, 0x49, 0x00, 0x00, 0x01, 0x35, 0x62, 0xdb, 0xa3, 0x0a};
  const bytes insert_without_duration = {0xfc, 0x30, 0x2a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xf0,
                                         0x0f, 0x05, 0x00, 0x00, 0x79, 0xfe, 0x7f, 0xcf, 0xfe, 0x42, 0xe6, 0xc6,
                                         0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x08, 0x43, 0x55, 0x45,
                                         0x49, 0x00, 0x00, 0x00, 0x00, 0xe2, 0xce, 0xd7, 0x97};
  const bytes time_signal = {0xfc, 0x30, 0x2f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xf0, 0x05,
                             0x06, 0xfe, 0x74, 0x62, 0x90, 0xa0, 0x00, 0x19, 0x02, 0x17, 0x43, 0x55, 0x45,
                             0x49, 0x48, 0x00, 0x00, 0x8e, 0x7f, 0x9f, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00,
                             0x2c, 0xa0, 0xa1, 0x8a, 0x35, 0x02, 0x00, 0xa9, 0xcc, 0x67, 0x58};
  // A section with its CRC_32 appended runs the CRC to 0, so each sample is whole.
  for (const bytes* s : {&insert_with_duration, &insert_without_duration, &time_signal})
    ASSERT_EQ(calc_crc32(s->data(), static_cast<int>(s->size())), 0u);

  struct splice_case {
    const char* name;
    bytes section;
    bool ok;
    uint32_t event_id;
    long long pts;
    unsigned long long duration;
    bool out_of_network, auto_return;
  };
  bytes immediate = insert_with_duration;
  immediate[19] |= 0x10;  // splice_immediate_flag: no splice_time follows
  // Drops the five bytes that followed the flag, and byte 2, the low byte of section_length, loses
  // 5 to match.
  immediate.erase(immediate.begin() + 20, immediate.begin() + 25);
  immediate[2] -= 5;
  bytes cancelled = insert_with_duration;
  // Byte 18 is set to all ones; the "cancelled" row expects false, with the event id still read.
  cancelled[18] = 0xFF;
  const splice_case cases[] = {
      {"insert with duration", insert_with_duration, true, 0x4800008F, 0x07369C02ELL, 0x0052CCF5, true, true},
      {"insert without duration", insert_without_duration, true, 0x79FE, 0x042E6C639LL, 0, true, false},
      {"immediate", immediate, true, 0x4800008F, 0, 0x0052CCF5, true, true},
      {"cancelled", cancelled, false, 0x4800008F, 0, 0, false, false},
      {"time_signal", time_signal, false, 0, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t cc = 0;
    // packetize puts the section into one TS packet on PID 0x1F0 with the unit start set; the
    // parser is handed the packet, not the section.
    const auto packets = packetize(0x1F0, c.section, cc, true);
    ASSERT_EQ(packets.size(), 1u);
    // Every output starts at 9 and every row expects some other value, so each output is written
    // even when the result is false; program_id is checked only on success.
    unsigned long long duration = 9;
    unsigned event_id = 9;
    unsigned short program_id = 9;
    long long pts = 9;
    bool out = false, auto_return = false;
    EXPECT_EQ(parse_splice_info_section(duration, packets[0].data(), event_id, program_id, pts, out, auto_return),
              c.ok);
    EXPECT_EQ(event_id, c.event_id);
    EXPECT_EQ(pts, c.pts);
    EXPECT_EQ(duration, c.duration);
    EXPECT_EQ(out, c.out_of_network);
    EXPECT_EQ(auto_return, c.auto_return);
    if (c.ok) {
      EXPECT_EQ(program_id, 0);
    }
  }
}

TEST(TsTools, LanguageTable) {
  // Lookups match the three-letter code exactly: upper case and codes outside the table give
  // "Unknown".
  EXPECT_EQ(language_table_size(), 166u);
  const std::pair<const char*, const char*> cases[] = {
      {"eng", "English"}, {"fra", "French"}, {"gre", "Greek, Modern ()"}, {"ell", "Unknown"},
      {"osd", "On Screen Display"}, {"qaa", "Original audio"}, {"ENG", "Unknown"}, {"", "Unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(GetLang_2T(c.first).name, c.second) << c.first;
}

TEST(TsTools, StartCodeFindersAgreeWithAByteWalk) {
  const uint64_t seed = pelk_test::test_seed("StartCodeFinders");
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 600; ++round) {
    // Mostly zeros and ones, so that start codes are frequent; every other
    // round coded-like data with rare zeros, so that long stretches hold none.
    bytes d(1 + rng() % (round % 2 ? 300 : 1000));
    for (auto& b : d)
      b = round % 2 ? static_cast<uint8_t>(rng() % 4 == 0 ? 1 : (rng() % 3 == 0 ? 0x55 : 0))
                    : static_cast<uint8_t>(rng() % 40 == 0 ? rng() % 2 : 2 + rng() % 250);
    // from may lie up to one byte past the end, where the answer must be d.size(): no code found.
    const size_t from = rng() % (d.size() + 2);
    size_t want3 = d.size();
    // The answer is the index of the 01 ending the first 00 00 01 whose 01 is at or after from,
    // else d.size(); k starts at 2 so k - 2 never underflows.
    for (size_t k = std::max<size_t>(from, 2); k < d.size(); ++k)
      if (d[k] == 1 && d[k - 1] == 0 && d[k - 2] == 0) {
        want3 = k;
        break;
      }
    EXPECT_EQ(next_start_code3_end(d.data(), d.size(), from), want3) << round;
    // Every path the processor runs; the copying finder gives the same
    // answer with every byte copied, none beyond.
    for (int level = 0; level <= static_cast<int>(best_simd_level()); ++level) {
      const auto at = static_cast<simd_level>(level);
      EXPECT_EQ(next_start_code3_end_at(at, d.data(), d.size(), from), want3) << round << " level " << level;
      // 64 guard bytes of 0xAB follow the copy; the count below checks that every one is left.
      bytes out(d.size() + 64, 0xAB);
      EXPECT_EQ(copy_and_find_start_code3_end_at(at, out.data(), d.data(), d.size(), from), want3)
          << round << " level " << level;
      EXPECT_TRUE(std::equal(d.begin(), d.end(), out.begin())) << round << " level " << level;
      EXPECT_EQ(std::count(out.begin() + static_cast<long>(d.size()), out.end(), 0xAB), 64) << round;
    }
    // The 4-byte reference tries starts s below limit = size - 4 and returns limit when none
    // match: with 10 bytes, limit is 6, and a code at 6..9 gives 6 either way.
    const size_t limit = d.size() >= 4 ? d.size() - 4 : 0;
    size_t want4 = limit;
    for (size_t s = from; s < limit; ++s)
      if (d[s] == 0 && d[s + 1] == 0 && d[s + 2] == 0 && d[s + 3] == 1) {
        want4 = s;
        break;
      }
    EXPECT_EQ(next_start_code4(d.data(), d.size(), from, limit), want4) << round;
  }
}
