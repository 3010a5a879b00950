// The session's splice fix-ups on small synthetic blocks: continuity
// counters, PCR/PTS/DTS offsets, the key-frame cleaning, the cut of the old
// stream, deletes up to a PES, PID/GOP analysis, the video profile and the
// stream numbering.
#include <gtest/gtest.h>

// Packet specs name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <vector>

#include "tests/core/client/splice_test_support.h"

namespace {

using namespace splice_test;
using access = client_session_splice_access;

// Video and audio PIDs of the synthetic packets; the fix-ups keep counters, PES starts and time
// lines per PID, so the cases mix the two to show that one PID never disturbs the other.
constexpr int kVideo = 0x100;
constexpr int kAudio = 0x101;

// Each case runs an old block, then a new block flagged as the first of a stream, then a plain
// follow-up block; the new stream's counters must continue each PID's old sequence, modulo 16
// because the continuity counter is a 4-bit field.
TEST(client_session_splice, continuity_counters_run_on_across_a_new_stream) {
  struct cc_case {
    const char* name;
    std::vector<packet_spec> old_stream;
    std::vector<packet_spec> new_stream;
    std::vector<int> expected;  // counters of the new stream's packets after the fix
  };
  // Worked wrap case: the old stream ends at 15, so the new stream's first payload packet gets (15
  // + 1) & 15 = 0 and the next one gets 1, whatever the source wrote there (3 and 4).
  const cc_case cases[] = {
      {"payload runs on: 5 then 12, 13, 14 become 6, 7, 8",
       {{.pid = kVideo, .cc = 5}},
       {{.pid = kVideo, .cc = 12}, {.pid = kVideo, .cc = 13}, {.pid = kVideo, .cc = 14}},
       {6, 7, 8}},
      {"wraps at 16",
       {{.pid = kVideo, .cc = 15}},
       {{.pid = kVideo, .cc = 3}, {.pid = kVideo, .cc = 4}},
       {0, 1}},
      {"adaptation-only first packet repeats the old stream's last counter",
       {{.pid = kVideo, .cc = 5}},
       {{.pid = kVideo, .cc = 9, .payload = false}, {.pid = kVideo, .cc = 10}},
       {5, 6}},
      {"adaptation-only packets in the new stream do not advance",
       {{.pid = kVideo, .cc = 2}},
       {{.pid = kVideo, .cc = 7}, {.pid = kVideo, .cc = 7, .payload = false}, {.pid = kVideo, .cc = 8}},
       {3, 3, 4}},
      {"old stream ends with an adaptation-only packet",
       {{.pid = kVideo, .cc = 4}, {.pid = kVideo, .cc = 4, .payload = false}},
       {{.pid = kVideo, .cc = 0}},
       {5}},
      {"a PID only the new stream carries keeps its counters",
       {{.pid = kVideo, .cc = 5}},
       {{.pid = kAudio, .cc = 11}, {.pid = kAudio, .cc = 12}},
       {11, 12}},
      {"each PID on its own",
       {{.pid = kVideo, .cc = 1}, {.pid = kAudio, .cc = 9}},
       {{.pid = kAudio, .cc = 0}, {.pid = kVideo, .cc = 0}, {.pid = kAudio, .cc = 1}},
       {10, 2, 11}},
  };
  for (const auto& c : cases) {
    session_rig rig;
    std::vector<packet> old_packets, new_packets;
    for (const auto& s : c.old_stream) old_packets.push_back(make_packet(s));
    for (const auto& s : c.new_stream) new_packets.push_back(make_packet(s));
    buffer_ptr old_block = make_block(old_packets, true);
    // The old block is flagged first too, but nothing came before it, so the loop below expects
    // its counters to be left as they are.
    rig.session->fix_cc_counters(old_block);
    for (size_t i = 0; i < c.old_stream.size(); ++i) EXPECT_EQ(cc_at(old_block, i), c.old_stream[i].cc) << c.name;
    buffer_ptr new_block = make_block(new_packets, true);
    // Being flagged first is what makes this block a new stream, whose counters are rewritten from
    // the old stream's last ones.
    rig.session->fix_cc_counters(new_block);
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(cc_at(new_block, i), c.expected[i]) << c.name << " #" << i;
    // A later block of the same stream keeps the renumbering.
    buffer_ptr next = make_block({make_packet({.pid = c.new_stream.back().pid,
                                               .cc = (c.new_stream.back().cc + 1) & 15})});
    // Not flagged first, so the offset found at the new stream's start still applies: in the first
    // case the source's 15 comes out as 9, one past the fixed 8.
    rig.session->fix_cc_counters(next);
    EXPECT_EQ(cc_at(next, 0), (c.expected.back() + 1) & 15) << c.name;
  }
}

TEST(client_session_splice, scans_stop_at_a_missing_sync_byte) {
  session_rig rig;
  buffer_ptr old_block = make_block({make_packet({.pid = kVideo, .cc = 5})}, true);
  rig.session->fix_cc_counters(old_block);
  std::vector<packet> packets = {make_packet({.pid = kVideo, .cc = 0}), make_packet({.pid = kVideo, .cc = 1})};
  // Overwrites the second packet's 0x47 sync byte, so the scan loses packet alignment there.
  packets[1][0] = 0x48;
  buffer_ptr block = make_block(packets, true);
  rig.session->fix_cc_counters(block);
  // The first packet still follows the old stream's 5; the second keeps its source counter because
  // the scan ends at the bad byte.
  EXPECT_EQ(cc_at(block, 0), 6);
  EXPECT_EQ(cc_at(block, 1), 1) << "past a lost sync byte nothing is touched";
  // With -1 here, delete_all nulls the video packet ahead of the break and also stops at the bad
  // byte, as the next two checks show.
  rig.session->delete_all(block.data(), block.payload_size(), -1);
  EXPECT_EQ(pid_at(block, 0), TS_NULL_PID);
  EXPECT_EQ(pid_at(block, 1), kVideo);
  // A tail shorter than a packet is left alone.
  rig.session->delete_all(block.data() + 188, 187, -1);
  // 187 bytes from the second packet's start are less than one packet, so nothing is rewritten
  // even though a PID sits there.
  EXPECT_EQ(pid_at(block, 1), kVideo);
}

// PCRs handed through the timestamp fix one block each; what comes out.
TEST(client_session_splice, pcr_runs_on_and_pts_dts_move_with_it) {
  struct pcr_case {
    const char* name;
    std::vector<int64_t> in;
    std::vector<int64_t> out;
  };
  // PCR bases count 90 kHz ticks: b is 10 s, and 3600 ticks is the 40 ms step that the fix puts
  // after the last PCR on a discontinuity.
  const int64_t b = 900000;
  // Traced: b+9901 lands at b+3600, an offset of -6301 that then takes b+13501 to b+7200. Across
  // the wrap, 1800 followed by (2^33)-1800 is a step back of 3600 modulo 2^33, so it lands at
  // 5400, and the next PCR keeps that offset and becomes 6200.
  const pcr_case cases[] = {
      {"steady", {b, b + 3600, b + 7200}, {b, b + 3600, b + 7200}},
      {"a jump of exactly 9900 is accepted", {b, b + 9900, b + 13500}, {b, b + 9900, b + 13500}},
      {"a jump of 9901 lands 3600 after the last, and the offset stays",
       {b, b + 9901, b + 13501},
       {b, b + 3600, b + 7200}},
      {"going back lands 3600 after the last", {b, b - 90000, b - 86400}, {b, b + 3600, b + 7200}},
      {"two discontinuities add up", {b, b + 900000, b + 903600, b - 5000}, {b, b + 3600, b + 7200, b + 10800}},
      {"the 33-bit wrap is no discontinuity", {(1LL << 33) - 1800, 1800, 5400}, {(1LL << 33) - 1800, 1800, 5400}},
      {"a jump back across the wrap is one",
       {1800, (1LL << 33) - 1800, (1LL << 33) - 1000},
       {1800, 5400, 6200}},
  };
  for (const auto& c : cases) {
    session_rig rig;
    for (size_t i = 0; i < c.in.size(); ++i) {
      // A video PES in the same packet: PTS 3000 and DTS 1500 ticks after the PCR.
      packet p = make_packet(
          {.pid = kVideo, .cc = static_cast<int>(i), .pcr = c.in[i], .stream_id = 0xE0,
           .pts = (c.in[i] + 3000) % (1LL << 33), .dts = (c.in[i] + 1500) % (1LL << 33)});
      buffer_ptr block = make_block({p});
      // One packet per block; the offset learnt on an earlier block carries over to every later
      // call on the same rig.
      rig.session->fix_live_migration_timestamps(block.data(), block.payload_size());
      EXPECT_EQ(pcr_at(block, 0), c.out[i]) << c.name << " #" << i;
      int64_t dts = 0;
      // PTS and DTS move by the same offset as the PCR, so their 3000 and 1500 tick lead over it
      // survives, wrapped to 33 bits.
      EXPECT_EQ(pts_at(block, 0, &dts), (c.out[i] + 3000) % (1LL << 33)) << c.name << " #" << i;
      EXPECT_EQ(dts, (c.out[i] + 1500) % (1LL << 33)) << c.name << " #" << i;
    }
  }
}

TEST(client_session_splice, equal_pcr_base_with_smaller_extension_is_a_discontinuity) {
  session_rig rig;
  // A PCR is a 90 kHz base plus a 27 MHz extension; the same base with the same extension counts
  // as no step back.
  buffer_ptr a = make_block({make_packet({.pid = kVideo, .pcr = 5000, .pcr_ext = 100})});
  rig.session->fix_live_migration_timestamps(a.data(), a.payload_size());
  buffer_ptr same = make_block({make_packet({.pid = kVideo, .cc = 1, .pcr = 5000, .pcr_ext = 100})});
  rig.session->fix_live_migration_timestamps(same.data(), same.payload_size());
  EXPECT_EQ(pcr_at(same, 0), 5000);
  buffer_ptr smaller = make_block({make_packet({.pid = kVideo, .cc = 2, .pcr = 5000, .pcr_ext = 99})});
  rig.session->fix_live_migration_timestamps(smaller.data(), smaller.payload_size());
  // Extension 99 after 100 at the same base is a step back, so the PCR lands 3600 after the last
  // one: 5000 + 3600 = 8600.
  EXPECT_EQ(pcr_at(smaller, 0), 8600);
}

// At a new stream, PES ahead of the first PCR belong to that PCR's time line.
TEST(client_session_splice, pes_before_a_new_streams_first_pcr_take_its_offset) {
  session_rig rig;
  buffer_ptr old_block = make_block({make_packet({.pid = kVideo, .pcr = 1000000})});
  rig.session->fix_live_migration_timestamps(old_block.data(), old_block.payload_size());
  // Marks a stream change, so the next block starts a new time line instead of counting as a jump
  // in the old one.
  access::new_stream(*rig.session);
  buffer_ptr block = make_block({
      make_packet({.pid = kAudio, .stream_id = 0xC0, .pts = 500000}),
      make_packet({.pid = kVideo, .cc = 1, .pcr = 400000, .stream_id = 0xE0, .pts = 410000, .dts = 405000}),
      make_packet({.pid = kAudio, .cc = 1, .stream_id = 0xC0, .pts = 502000}),
  });
  rig.session->fix_live_migration_timestamps(block.data(), block.payload_size());
  // The new first PCR of 400000 lands at 1000000 + 3600; that offset of 603600 also applies to the
  // audio PES at 500000 ahead of it, giving 1103600.
  const int64_t offset = 1000000 + 3600 - 400000;
  EXPECT_EQ(pcr_at(block, 1), 1003600);
  EXPECT_EQ(pts_at(block, 0), 500000 + offset);
  int64_t dts = 0;
  EXPECT_EQ(pts_at(block, 1, &dts), 410000 + offset);
  EXPECT_EQ(dts, 405000 + offset);
  EXPECT_EQ(pts_at(block, 2), 502000 + offset);
}

// The PCR rule alone (40 ms after the last) would show the new stream's
// first picture before pictures the old one already decoded and showed:
// the offset grows until it follows both by a frame.
TEST(client_session_splice, new_time_line_follows_the_old_pictures) {
  session_rig rig;
  buffer_ptr old_block = make_block({
      make_packet({.pid = kVideo, .pcr = 150000, .stream_id = 0xE0, .pts = 200000, .dts = 196400}),
      make_packet({.pid = kVideo, .cc = 1, .stream_id = 0xE0, .pts = 207200, .dts = 200000}),
  });
  // Leaves the last PCR at 150000 and the old pictures' times behind; the latest shown picture is
  // at PTS 207200.
  rig.session->fix_live_migration_timestamps(old_block.data(), old_block.payload_size());
  access::new_stream(*rig.session);
  buffer_ptr block = make_block(
      {make_packet({.pid = kVideo, .cc = 2, .pcr = 100000, .stream_id = 0xE0, .pts = 110000, .dts = 106400})});
  rig.session->fix_live_migration_timestamps(block.data(), block.payload_size());
  // PCR rule: 150000 + 3600 - 100000 = 53600; the shown PTS 207200 wants
  // 47200 more (110000 + 53600 + 47200 = 207200 + 3600).
  EXPECT_EQ(pcr_at(block, 0), 100000 + 100800);
  int64_t dts = 0;
  // 110000 + 100800 = 210800 and 106400 + 100800 = 207200: both of the picture's times move by the
  // grown offset, not by the PCR rule's 53600.
  EXPECT_EQ(pts_at(block, 0, &dts), 210800);
  EXPECT_EQ(dts, 207200);
}

// Audio of a new stream: none before its first picture, then from the first
// PES that starts neither before that picture nor inside the old stream's
// last audio PES.
TEST(client_session_splice, new_audio_resumes_after_the_old_audio_and_the_first_picture) {
  session_rig rig;
  // TS_NULL_PID is the PID a removed packet reads after the fix blanks it.
  const int N = TS_NULL_PID;
  // The new stream's first PCR, 57200, is exactly 3600 after the old 53600, so its offset is zero
  // and the audio and picture times below compare unchanged.
  const std::vector<std::pair<std::vector<packet_spec>, std::vector<int>>> blocks = {
      // The old stream: audio PES 10000 ticks apart, the last at 110000.
      {{{.pid = kVideo, .pcr = 50000, .stream_id = 0xE0, .pts = 90000, .dts = 86400},
        {.pid = kAudio, .stream_id = 0xC0, .pts = 100000}},
       {kVideo, kAudio}},
      {{{.pid = kVideo, .cc = 1, .pcr = 53600}, {.pid = kAudio, .cc = 1, .stream_id = 0xC0, .pts = 110000}},
       {kVideo, kAudio}},
  };
  // The new stream.
  const std::vector<std::pair<std::vector<packet_spec>, std::vector<int>>> after = {
      // Audio ahead of the first picture goes.
      {{{.pid = kAudio, .cc = 5, .stream_id = 0xC0, .pts = 95000}, {.pid = kAudio, .cc = 6}}, {N, N}},
      // The first picture at 118000; audio from 115000 would overlap the
      // old stream's last PES (110000 + 10000).
      {{{.pid = kVideo, .cc = 2, .pcr = 57200, .stream_id = 0xE0, .pts = 118000, .dts = 114400},
        {.pid = kAudio, .cc = 7, .stream_id = 0xC0, .pts = 115000},
        {.pid = kAudio, .cc = 8}},
       {kVideo, N, N}},
      {{{.pid = kAudio, .cc = 9}, {.pid = kAudio, .cc = 10, .stream_id = 0xC0, .pts = 121000}, {.pid = kAudio, .cc = 11}},
       {N, kAudio, kAudio}},
      // From then on nothing is removed.
      {{{.pid = kAudio, .cc = 12, .stream_id = 0xC0, .pts = 90000}, {.pid = kAudio, .cc = 13}}, {kAudio, kAudio}},
  };
  // Each block goes through the fix unflagged; a stream change is signalled only by
  // access::new_stream before a list, and each packet's PID is then checked against the expected
  // one.
  auto run = [&](auto const& list) {
    for (size_t b = 0; b < list.size(); ++b) {
      std::vector<packet> packets;
      for (const auto& spec : list[b].first) packets.push_back(make_packet(spec));
      buffer_ptr block = make_block(packets);
      rig.session->fix_live_migration_timestamps(block.data(), block.payload_size());
      for (size_t i = 0; i < list[b].second.size(); ++i) {
        EXPECT_EQ(pid_at(block, i), list[b].second[i]) << "block " << b << " packet " << i;
      }
    }
  };
  access::new_stream(*rig.session);
  run(blocks);
  // Traced: 95000 comes before the first picture at 118000, so it goes with its continuation;
  // 115000 starts inside the old last PES, which runs to 120000, so it goes too, and so does its
  // continuation cc 9; 121000 passes both bounds and is kept, and after that even a PES at 90000
  // stays.
  access::new_stream(*rig.session);
  run(after);
}

TEST(client_session_splice, key_frame_cleaning_nulls_only_video_before_the_key_frame) {
  struct clean_case {
    const char* name;
    std::vector<packet_spec> packets;
    std::vector<int> pids_after;
    size_t cut = 0;  // bytes dropped from the block's end
  };
  // A PES start whose payload is a non-key H.264 slice, so it opens video that the cleaning has to
  // drop.
  const packet_spec video_start{.pid = kVideo, .stream_id = 0xE0, .pts = 9000, .es = h264_slice()};
  const packet_spec video{.pid = kVideo, .cc = 1};
  const packet_spec audio{.pid = kAudio, .stream_id = 0xC0, .pts = 8000};
  const packet_spec key{.pid = kVideo, .cc = 2, .stream_id = 0xE0, .pts = 12600, .es = h264_key()};
  // Sits where the H.264 key frame would, with an HEVC payload, so the cleaning must recognise
  // that codec's key frame as well.
  const packet_spec hevc_key{.pid = kVideo, .cc = 2, .stream_id = 0xE0, .pts = 12600,
                             .es = {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01}};
  const int N = TS_NULL_PID;
  const clean_case cases[] = {
      {"key frame third: the two video packets before it go, audio stays",
       {video_start, audio, video, key, video},
       {N, kAudio, N, kVideo, kVideo}},
      {"HEVC key frame", {video_start, hevc_key}, {N, kVideo}},
      {"no key frame: nothing is nulled", {video_start, audio, video}, {kVideo, kAudio, kVideo}},
      {"not whole packets: left alone", {video_start, key}, {kVideo, kVideo}, 1},
  };
  for (const auto& c : cases) {
    session_rig rig;
    std::vector<packet> packets;
    for (const auto& s : c.packets) packets.push_back(make_packet(s));
    buffer_ptr block = make_block(packets, true);
    // Trims c.cut bytes from the end; with 1 the block is no longer a whole number of 188-byte
    // packets, and that case expects nothing nulled.
    block.set_payload_size(block.payload_size() - static_cast<unsigned>(c.cut));
    // Only video packets ahead of the first key frame are nulled; audio around it and video from
    // the key frame on are kept, and with no key frame the block is left as it was.
    rig.session->clean_data_before_iframe(block);
    for (size_t i = 0; i < c.pids_after.size(); ++i) EXPECT_EQ(pid_at(block, i), c.pids_after[i]) << c.name << " #" << i;
  }
}

TEST(client_session_splice, delete_up_to_pes) {
  struct case_t {
    const char* name;
    std::vector<packet_spec> packets;
    bool found;
    std::vector<int> pids_after;
  };
  const int N = TS_NULL_PID;
  const case_t cases[] = {
      {"tail, then a start: the tail goes, the start and the rest stay",
       {{.pid = kAudio}, {.pid = kVideo}, {.pid = kAudio, .cc = 1}, {.pid = kAudio, .cc = 2, .stream_id = 0xC0, .pts = 1},
        {.pid = kAudio, .cc = 3}},
       true,
       {N, kVideo, N, kAudio, kAudio}},
      {"no start: all of the PID goes", {{.pid = kAudio}, {.pid = kAudio, .cc = 1}}, false, {N, N}},
      {"a start first: nothing goes", {{.pid = kAudio, .stream_id = 0xC0, .pts = 1}, {.pid = kAudio, .cc = 1}}, true,
       {kAudio, kAudio}},
  };
  for (const auto& c : cases) {
    session_rig rig;
    std::vector<packet> packets;
    for (const auto& s : c.packets) packets.push_back(make_packet(s));
    buffer_ptr block = make_block(packets);
    // Nulls only packets of the given PID that come before that PID's first PES start, and returns
    // whether such a start was found; with none, every packet of the PID goes and false comes
    // back.
    EXPECT_EQ(rig.session->delete_up_to_pes(block.data(), block.payload_size(), kAudio), c.found) << c.name;
    for (size_t i = 0; i < c.pids_after.size(); ++i) EXPECT_EQ(pid_at(block, i), c.pids_after[i]) << c.name << " #" << i;
  }
}

TEST(client_session_splice, pids_and_profile_are_learnt) {
  session_rig rig;
  // The first video PES sits on 0x1FFF, the null PID, so the video PID must come from the third
  // packet; stream ids 0xE1 and 0xC3 fall in the MPEG video and audio ranges.
  buffer_ptr block = make_block({
      make_packet({.pid = 0x1FFF, .stream_id = 0xE0, .pts = 1, .es = h264_key(77)}),
      make_packet({.pid = 0x222, .stream_id = 0xC3, .pts = 1}),
      make_packet({.pid = 0x211, .stream_id = 0xE1, .pts = 1, .es = h264_key(77)}),
  });
  bool audio = false, video = false, gop = false;
  // Sets the three flags from one block and stores the PIDs it picked, which access reads back
  // below.
  rig.session->analyze_pids_and_gop(block.data(), block.payload_size(), audio, video, gop);
  EXPECT_TRUE(audio);
  EXPECT_TRUE(video);
  EXPECT_TRUE(gop) << "the first key frame starts the GOP estimate";
  EXPECT_EQ(access::video_pid(*rig.session), 0x211) << "the null PID is not taken";
  EXPECT_EQ(access::audio_pid(*rig.session), 0x222);
  // The profile comes from the parameter set carried with the key frame, built here with 77 as its
  // profile value.
  rig.session->parse_video_profile(block.data(), block.payload_size());
  EXPECT_EQ(access::video_profile(*rig.session), 77);
  // Learnt once: a later SPS of another profile does not change it.
  buffer_ptr later = make_block({make_packet({.pid = 0x211, .stream_id = 0xE0, .pts = 1, .es = h264_key(100)})});
  rig.session->parse_video_profile(later.data(), later.payload_size());
  EXPECT_EQ(access::video_profile(*rig.session), 77);
}

TEST(client_session_splice, gop_estimate_sets_the_logics_maximum_from_ten_samples) {
  struct gop_case {
    int64_t step;
    uint32_t after_ten;  // the logic's maximum GOP after the eleventh key frame
  };
  // Steps are PTS increments in 90 kHz ticks. The resulting maximum is the step in milliseconds
  // for 90000 → 1000 and 45000 → 500, while steps of 2 s or more all give 2000, the same value as
  // before any sample.
  const gop_case cases[] = {{90000, 1000}, {45000, 500}, {270000, 2000}, {180000, 2000}, {900045, 2000}};
  for (const auto& c : cases) {
    session_rig rig;
    // Eleven key frames make ten intervals; the check inside the loop proves the maximum does not
    // change while fewer than ten are known.
    for (int k = 0; k < 11; ++k) {
      EXPECT_EQ(rig.adaptive->max_gop(), 2000u) << "not before the tenth sample; step " << c.step;
      packet p = make_packet({.pid = kVideo, .stream_id = 0xE0, .pts = 900000 + k * c.step, .es = h264_key()});
      // p.data() + 4 skips the 4-byte TS header, so the call sees the 184-byte payload with the
      // PES header at its start.
      EXPECT_TRUE(rig.session->estimate_max_gop(p.data() + 4, 184));
    }
    EXPECT_EQ(rig.adaptive->max_gop(), c.after_ten) << "step " << c.step;
  }
  // A PES without parameter sets, or without a PTS, is no sample.
  session_rig rig;
  packet slice = make_packet({.pid = kVideo, .stream_id = 0xE0, .pts = 1, .es = h264_slice()});
  // A PES start with a PTS but only a slice payload has no parameter sets, so the call returns
  // false and records no sample.
  EXPECT_FALSE(rig.session->estimate_max_gop(slice.data() + 4, 184));
  packet no_pts = make_packet({.pid = kVideo, .stream_id = 0xE0, .es = h264_key()});
  EXPECT_FALSE(rig.session->estimate_max_gop(no_pts.data() + 4, 184));
}

TEST(client_session_splice, streams_are_numbered_and_tagged) {
  session_rig rig;
  // Each first block opens a new stream: its index counts 0, 1, 2, and its tag is the bitrate the
  // logic holds at that moment, 500000 × (i + 1).
  for (int i = 0; i < 3; ++i) {
    const int bitrate = 500000 * (i + 1);
    rig.adaptive->set_bitrate(static_cast<uint32_t>(bitrate));
    int index = 99;
    buffer_ptr block = make_block({make_packet({.pid = kAudio, .cc = i})}, true);
    auto frame = rig.session->prepare_adaptive_frame(block, &index);
    EXPECT_EQ(index, i);
    EXPECT_EQ(frame.bitrate, bitrate);
    // The logic moves on before the next stream arrives: the tag stays.
    rig.adaptive->set_bitrate(777);
    buffer_ptr next = make_block({make_packet({.pid = kAudio, .cc = i})});
    // A block not flagged first continues the current stream, so the index and tag stay even
    // though the logic now reports 777.
    frame = rig.session->prepare_adaptive_frame(next, &index);
    EXPECT_EQ(index, i) << "only a first packet starts a stream";
    EXPECT_EQ(frame.bitrate, bitrate);
  }
  // An empty read keeps the tag and reports the index.
  int index = -5;
  // A null block gives a null packet but still writes the current index, which is 2 after three
  // streams.
  auto frame = rig.session->prepare_adaptive_frame(buffer_ptr(), &index);
  EXPECT_FALSE(frame.packet);
  EXPECT_EQ(index, 2);
}

TEST(client_session_splice, old_stream_is_cut_at_the_candidates_first_pts) {
  session_rig rig;
  buffer_ptr first = make_block({make_packet({.pid = kVideo, .stream_id = 0xE0, .pts = 1000, .es = h264_key()})}, true);
  buffer_ptr queued = first.clone();
  auto frame = rig.session->prepare_adaptive_frame(first, nullptr);
  // The candidate's first PTS is 18000; from here the old video PES at 18000 is dropped along with
  // its continuation, while the one at 14400 stays.
  rig.adaptive->offer_first_pts(18000);
  buffer_ptr block = make_block({
      make_packet({.pid = kVideo, .cc = 1, .stream_id = 0xE0, .pts = 14400}),
      make_packet({.pid = kAudio, .stream_id = 0xC0, .pts = 18000}),
      make_packet({.pid = kVideo, .cc = 2, .stream_id = 0xE0, .pts = 18000}),
      make_packet({.pid = kVideo, .cc = 3}),
      make_packet({.pid = kAudio, .cc = 1}),
  });
  frame = rig.session->prepare_adaptive_frame(block, nullptr);
  const int N = TS_NULL_PID;
  // Traced: the video PES at 14400 stays, the audio PES stays even at PTS 18000, the video PES at
  // 18000 and its continuation are nulled, and the audio continuation stays.
  const int expected[] = {kVideo, kAudio, N, N, kAudio};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(pid_at(frame.packet, i), expected[i]) << i;
  EXPECT_EQ(pid_at(block, 2), kVideo) << "the queue's packet is not touched";
  EXPECT_EQ(rig.adaptive->finalized(), 1);
  EXPECT_EQ(rig.adaptive->run_posted(), 1u) << "one adaptive check follows the cut";
  // The rest of the old stream loses its video; a new stream ends the cut.
  buffer_ptr more = make_block({make_packet({.pid = kVideo, .cc = 4, .stream_id = 0xE0, .pts = 3600}),
                                make_packet({.pid = kAudio, .cc = 2})});
  frame = rig.session->prepare_adaptive_frame(more, nullptr);
  // Even a video PES at 3600, far below 18000, is nulled: once the cut has begun, all old video
  // goes until a new stream arrives.
  EXPECT_EQ(pid_at(frame.packet, 0), N);
  EXPECT_EQ(pid_at(frame.packet, 1), kAudio);
  buffer_ptr fresh = make_block({make_packet({.pid = kVideo, .stream_id = 0xE0, .pts = 3600, .es = h264_key()})}, true);
  frame = rig.session->prepare_adaptive_frame(fresh, nullptr);
  // The fresh first block opens a new stream, so its video passes and no second finalisation
  // happens.
  EXPECT_EQ(pid_at(frame.packet, 0), kVideo);
  EXPECT_EQ(rig.adaptive->finalized(), 1);
}

// A session that neither adapts nor migrates reads the queue's bytes as
// they are; one with two channels gets the timestamp fix on a new stream.
TEST(client_session_splice, timestamp_fix_needs_a_source_and_a_switch) {
  struct gate_case {
    bool adaptive, source;
    int channels;
    bool restamped;
  };
  // The restamp shows only for a non-adaptive session with two channels or an adaptive session
  // with a source; with no channel, with one channel, or adaptive without a source, the PCR passes
  // through.
  const gate_case cases[] = {{false, true, 0, false}, {false, true, 1, false}, {false, true, 2, true},
                             {true, false, 0, false}, {true, true, 0, true}};
  for (const auto& c : cases) {
    session_rig rig(c.adaptive, c.source);
    for (int i = 0; i < c.channels; ++i) access::add_channel(*rig.session, 1000000u * (i + 1), "ch", i);
    buffer_ptr a = make_block({make_packet({.pid = kVideo, .pcr = 900000})}, true);
    rig.session->prepare_adaptive_frame(a, nullptr);
    // Both blocks are flagged first, so the second one is a new stream whose PCR of 100 steps back
    // from 900000.
    buffer_ptr b = make_block({make_packet({.pid = kVideo, .cc = 1, .pcr = 100})}, true);
    auto frame = rig.session->prepare_adaptive_frame(b, nullptr);
    // When restamped, the PCR lands 3600 after the last one, 900000 + 3600 = 903600; otherwise the
    // 100 comes through as the source wrote it.
    EXPECT_EQ(pcr_at(frame.packet, 0), c.restamped ? 903600 : 100)
        << c.adaptive << c.source << c.channels;
  }
}

}  // namespace
