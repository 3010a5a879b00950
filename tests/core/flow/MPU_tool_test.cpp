// MPU reassembly: fragment types, aggregation, lost and reordered data units,
// the store operations and its aging and bounds.
#include "core/flow/MPU_tool.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/core/flow/mpu_test_util.h"
#include "tests/support/log_capture.h"

using namespace mpu_test;

namespace {

// Counts the calls made to the factory that the fixture hands the tool.
int g_factory_calls = 0;
// Each call returns a new plain virtual_file.
std::shared_ptr<virtual_file> counting_factory() {
  ++g_factory_calls;
  return std::make_shared<virtual_file>();
}

struct MpuToolTest : ::testing::Test {
  MpuToolTest() : tool(false, &counting_factory) { tool.set_clock(&clock); }
  bool put(buffer_ptr const& p) { return tool.handle_mpu_packet("", p, ""); }
  std::string content(std::string const& name) {
    virtual_file* f = tool.find_file(name);
    if (!f) return "<none>";
    auto bytes = f->join();
    return std::string(bytes.begin(), bytes.end());
  }
  stepping_clock clock;
  MPU_tool tool;
};

std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

}  // namespace

TEST_F(MpuToolTest, UnknownMpuWaitsForCompleteMetadataThenKindFollowsAvc1) {
  struct Case { uint32_t mpu; std::vector<uint8_t> moov; const char* init; bool video; };
  // Video metadata becomes \init.vmoov and audio metadata becomes \init.amoov.
  const Case cases[] = {{5, video_moov(), "\\init.vmoov", true}, {6, audio_moov(), "\\init.amoov", false}};
  for (const auto& c : cases) {
    // Fragments and samples of an MPU whose metadata is unknown are ignored.
    EXPECT_TRUE(put(fragment(c.mpu, moof(1))));
    EXPECT_TRUE(put(mfu(c.mpu, du(1, 0, 0, text("abc")))));
    // So is metadata whose start was lost.
    EXPECT_TRUE(put(metadata(c.mpu, c.moov, 3, 0)));
    EXPECT_TRUE(put(metadata(c.mpu, c.moov, 2, 1)));
    EXPECT_FALSE(tool.mpu_known(c.mpu));
    // The video case runs first, so when the audio case reaches this check the video init file
    // already exists.
    EXPECT_EQ(tool.file_count(), c.video ? 0u : 1u);
    // The first fragment opens the MPU's metadata, the last completes it.
    const size_t half = c.moov.size() / 2;
    EXPECT_TRUE(put(metadata(c.mpu, std::vector<uint8_t>(c.moov.begin(), c.moov.begin() + half), 1, 1)));
    EXPECT_FALSE(tool.mpu_known(c.mpu));
    EXPECT_TRUE(put(metadata(c.mpu, std::vector<uint8_t>(c.moov.begin() + half, c.moov.end()), 3, 0)));
    // Starts opposite the expected kind, so the check shows that mpu_known wrote it.
    bool video = !c.video;
    ASSERT_TRUE(tool.mpu_known(c.mpu, &video)) << c.init;
    EXPECT_EQ(video, c.video);
    ASSERT_NE(tool.find_file(c.init), nullptr);
    EXPECT_EQ(tool.find_file(c.init)->is_video, c.video);
    EXPECT_EQ(tool.find_file(c.init)->join(), c.moov);
  }
  EXPECT_EQ(tool.file_count(), 2u);
}

TEST_F(MpuToolTest, FragmentedMetadataAndMovieFragmentAreJoined) {
  ASSERT_TRUE(put(metadata(1, video_moov())));
  const std::vector<uint8_t> moov = video_moov();
  // Metadata in three fragments for a known MPU replaces the earlier one.
  const size_t third = moov.size() / 3;
  // Until the last piece arrives, the pieces collect in 1.moov. The last piece removes that file
  // and replaces the init file's bytes with the joined metadata.
  ASSERT_TRUE(put(metadata(1, std::vector<uint8_t>(moov.begin(), moov.begin() + third), 1, 2)));
  ASSERT_TRUE(put(metadata(1, std::vector<uint8_t>(moov.begin() + third, moov.begin() + 2 * third), 2, 1)));
  EXPECT_NE(tool.find_file("1.moov"), nullptr);
  ASSERT_TRUE(put(metadata(1, std::vector<uint8_t>(moov.begin() + 2 * third, moov.end()), 3, 0)));
  EXPECT_EQ(tool.find_file("1.moov"), nullptr);
  EXPECT_EQ(tool.find_file("\\init.vmoov")->join(), moov);

  // Cut after 10 bytes, so the first piece holds the box header and the start of mfhd.
  const std::vector<uint8_t> frag = moof(7);
  // A middle or last piece without a start is no movie fragment.
  ASSERT_TRUE(put(fragment(1, std::vector<uint8_t>(frag.begin() + 10, frag.end()), 3, 0)));
  EXPECT_EQ(tool.find_file("\\video.moof"), nullptr);
  ASSERT_TRUE(put(fragment(1, std::vector<uint8_t>(frag.begin(), frag.begin() + 10), 1, 1)));
  ASSERT_TRUE(put(fragment(1, std::vector<uint8_t>(frag.begin() + 10, frag.end()), 3, 0)));
  ASSERT_NE(tool.find_file("\\video.moof"), nullptr);
  EXPECT_EQ(tool.find_file("\\video.moof")->join(), frag);
  // The sequence number is read from the joined fragment's mfhd.
  EXPECT_EQ(tool.find_file("\\video.moof")->moof_seq, 7u);
}

TEST_F(MpuToolTest, MovieFragmentsVideoKeepsTheLastAudioKeepsNumbers) {
  ASSERT_TRUE(put(metadata(1, video_moov())));
  ASSERT_TRUE(put(metadata(2, audio_moov())));
  ASSERT_TRUE(put(fragment(1, moof(1, 11))));
  ASSERT_TRUE(put(fragment(1, moof(2, 22))));
  ASSERT_TRUE(put(fragment(2, moof(1))));
  ASSERT_TRUE(put(fragment(2, moof(2))));
  // names() lists which of the given names exist. Video keeps only its newest fragment, under one
  // name; audio keeps one file per MPU and sequence number.
  EXPECT_EQ(names(tool, {"\\video.moof", "1.1.moof", "1.2.moof", "2.1.moof", "2.2.moof", "1.moof", "2.moof"}),
            (std::vector<std::string>{"\\video.moof", "2.1.moof", "2.2.moof"}));
  // The later fragment's bytes have replaced the first one's.
  EXPECT_EQ(tool.find_file("\\video.moof")->join(), moof(2, 22));

  // A complete fragment without mfhd is refused and leaves nothing behind.
  pelk_test::log_capture logs(4);
  EXPECT_FALSE(put(fragment(2, box("moof", box("traf", {})))));
  EXPECT_EQ(tool.find_file("2.moof"), nullptr);
  // An mfhd whose sequence number is cut off counts as missing.
  std::vector<uint8_t> cut = cat({box("moof", {}), text("mfhd"), {0, 0, 0, 0, 0, 1}});
  EXPECT_FALSE(put(fragment(2, cut)));
  // An unknown fragment type of a known MPU is refused.
  EXPECT_FALSE(put(mpu_packager::payload(3, false, 0, false, 0, 2, text("x"))));
  EXPECT_TRUE(put(mpu_packager::payload(3, false, 0, false, 0, 99, text("x"))));
}

TEST_F(MpuToolTest, SamplesCompleteWhenTheNextStartsOrMetadataArrives) {
  ASSERT_TRUE(put(metadata(3, video_moov())));
  // Three data units for two samples, aggregated in one payload.
  ASSERT_TRUE(put(aggregated(3, {du(1, 0, 0, text("aa")), du(1, 0, 2, text("bb")), du(1, 1, 0, text("cc"))})));
  EXPECT_EQ(content("3.1.0.ves"), "aabb");
  EXPECT_TRUE(tool.find_file("3.1.0.ves")->complete);
  EXPECT_FALSE(tool.find_file("3.1.1.ves")->complete);
  EXPECT_EQ(tool.find_file("3.1.1.ves")->sample, 1u);
  EXPECT_EQ(tool.find_file("3.1.1.ves")->moof_seq, 1u);

  // A data unit whose sample start was lost is skipped, the next one is kept;
  // a data unit cut short by the end of the payload ends the walk.
  std::vector<uint8_t> truncated = du(1, 3, 0, text("zzzz"));
  std::vector<uint8_t> units;
  // Sample 2, first seen at offset 100, has lost its start. The next unit continues sample 1 at
  // offset 2.
  for (auto& u : {du(1, 2, 100, text("lost")), du(1, 1, 2, text("dd"))}) {
    units.push_back(static_cast<uint8_t>(u.size() >> 8));
    units.push_back(static_cast<uint8_t>(u.size()));
    units.insert(units.end(), u.begin(), u.end());
  }
  units.push_back(0);
  units.push_back(static_cast<uint8_t>(truncated.size()));
  units.insert(units.end(), truncated.begin(), truncated.end() - 2);
  ASSERT_TRUE(put(mpu_packager::payload(2, true, 0, true, 0, 3, units)));
  EXPECT_EQ(tool.find_file("3.1.2.ves"), nullptr);
  EXPECT_EQ(content("3.1.1.ves"), "ccdd");
  // The cut unit's file was made (it starts a sample) but got no data.
  EXPECT_EQ(content("3.1.3.ves"), "");
  EXPECT_TRUE(tool.find_file("3.1.1.ves")->complete);

  // A movie fragment of the same kind closes the last sample.
  EXPECT_FALSE(tool.find_file("3.1.3.ves")->complete);
  // moof 2 is a movie fragment of the video kind, the same kind as sample 3.
  ASSERT_TRUE(put(fragment(3, moof(2))));
  EXPECT_TRUE(tool.find_file("3.1.3.ves")->complete);

  // Without aggregation the data unit is the rest of the payload.
  ASSERT_TRUE(put(mfu(3, du(2, 0, 0, text("whole unit")))));
  EXPECT_EQ(content("3.2.0.ves"), "whole unit");
  // Metadata closes the open sample too.
  ASSERT_TRUE(put(metadata(3, video_moov())));
  EXPECT_TRUE(tool.find_file("3.2.0.ves")->complete);
}

TEST_F(MpuToolTest, KindsKeepTheirOwnLastSample) {
  ASSERT_TRUE(put(metadata(1, video_moov())));
  ASSERT_TRUE(put(metadata(2, audio_moov())));
  ASSERT_TRUE(put(mfu(1, du(1, 0, 0, text("v0")))));
  ASSERT_TRUE(put(mfu(2, du(1, 0, 0, text("a0")))));
  EXPECT_FALSE(tool.find_file("1.1.0.ves")->complete);
  // An audio sample start closes only the previous audio sample; the open video sample stays open.
  ASSERT_TRUE(put(mfu(2, du(1, 1, 0, text("a1")))));
  EXPECT_TRUE(tool.find_file("2.1.0.aes")->complete);
  EXPECT_FALSE(tool.find_file("1.1.0.ves")->complete);
  // Out of order: the rest of a closed sample still joins it.
  ASSERT_TRUE(put(mfu(2, du(1, 0, 2, text("++")))));
  EXPECT_EQ(content("2.1.0.aes"), "a0++");
  // The late unit, belonging to another sample, still closes the open sample 1.
  EXPECT_TRUE(tool.find_file("2.1.1.aes")->complete);
}

TEST_F(MpuToolTest, StoreOperations) {
  pelk_test::log_capture logs(4);
  // Removing from an empty store fails and logs the requested name.
  EXPECT_FALSE(tool.remove_file("x"));
  EXPECT_TRUE(logs.contains("MPU_tool::remove_file - file system is empty. requested file name is x"));
  virtual_file* a = tool.add_file("a", true, 1);
  ASSERT_NE(a, nullptr);
  // Adding an existing name returns the existing file rather than a new one.
  EXPECT_EQ(tool.add_file("a", false, 2), a);
  // A new file reserves room for ten pieces.
  EXPECT_EQ(a->pieces.capacity(), 10u);
  tool.add_file("b", false, -1);
  // An mpu_seq of −1 is stored as 0xFFFFFFFF.
  EXPECT_EQ(tool.find_file("b")->mpu_seq, 0xFFFFFFFFu);
  // Renaming fails when the target name is taken or the source is missing, and the files stay
  // where they were.
  EXPECT_FALSE(tool.rename_file("a", "b"));
  EXPECT_FALSE(tool.rename_file("c", "d"));
  EXPECT_EQ(tool.find_file("a"), a);
  EXPECT_TRUE(tool.rename_file("a", "c"));
  EXPECT_EQ(tool.find_file("c"), a);
  EXPECT_EQ(a->name, "c");
  EXPECT_TRUE(tool.remove_file("c"));
  EXPECT_FALSE(tool.remove_file("c"));

  struct Mime { std::vector<uint8_t> bytes; bool video; };
  // A sequence counts as video only when "avc1" appears somewhere in its bytes. "avc" alone,
  // "mp4a" and empty bytes do not count.
  const Mime mimes[] = {{text("xxavc1yy"), true}, {text("avc"), false}, {text("mp4a"), false}, {{}, false}};
  for (const auto& m : mimes) {
    buffer_ptr b(new buffer_impl(static_cast<unsigned>(m.bytes.size())));
    if (!m.bytes.empty()) std::memcpy(b.data(), m.bytes.data(), m.bytes.size());
    b.set_payload_size(static_cast<unsigned>(m.bytes.size()));
    EXPECT_EQ(MPU_tool::check_sequence_mime(b), m.video);
  }
}

TEST_F(MpuToolTest, PushThroughUsesTheFilesOwnAppend) {
  struct counting_file : virtual_file {
    void push_to_vector(buffer_ptr piece) override {
      ++pushes;
      virtual_file::push_to_vector(std::move(piece));
    }
    int pushes = 0;
  };
  // Static so the factory lambda needs no capture; cleared so the two runs share nothing.
  static std::vector<std::shared_ptr<counting_file>> made;
  made.clear();
  for (bool through : {false, true}) {
    MPU_tool t(through, [] {
      made.push_back(std::make_shared<counting_file>());
      return std::shared_ptr<virtual_file>(made.back());
    });
    t.handle_mpu_packet("", metadata(1, video_moov()), "");
    t.handle_mpu_packet("", mfu(1, du(1, 0, 0, text("abc"))), "");
    auto sample = std::static_pointer_cast<counting_file>(made.back());
    // Only with push-through does the tool append through the file's own push_to_vector. Either
    // way the sample ends up with exactly one piece.
    EXPECT_EQ(sample->pushes, through ? 1 : 0);
    EXPECT_EQ(sample->pieces.size(), 1u);
  }
}

TEST_F(MpuToolTest, AgingSweepRunsOncePerTwentySeconds) {
  // With stepping off, the clock moves only when the test sets it.
  clock.step = false;
  struct Case { int64_t later; bool swept; };
  // Exactly 1800000 after the old files were made, no sweep runs; one tick later, it does.
  const Case cases[] = {{1800000, false}, {1800001, true}};
  for (const auto& c : cases) {
    MPU_tool t(false, nullptr);
    t.set_clock(&clock);
    clock.now = 5000;
    t.handle_mpu_packet("", metadata(1, video_moov()), "");
    t.handle_mpu_packet("", mfu(1, du(1, 0, 0, text("old"))), "");
    clock.now = 5000 + c.later;
    // Adding a file is what triggers the sweep, and the new file itself survives it.
    t.add_file("new", true, 2);
    EXPECT_EQ(t.find_file("1.1.0.ves") == nullptr, c.swept) << c.later;
    EXPECT_EQ(t.find_file("\\init.vmoov") == nullptr, c.swept) << c.later;
    EXPECT_NE(t.find_file("new"), nullptr);
    // The MPU table keeps entries for 120 s.
    EXPECT_TRUE(t.mpu_known(1));
    // One past kMpuAge, the next add forgets MPU 1.
    clock.now += MPU_tool::kMpuAge + 1;
    t.add_file("newer", true, 3);
    EXPECT_FALSE(t.mpu_known(1)) << c.later;
  }
}

TEST_F(MpuToolTest, SampleThatNeverEndsIsBounded) {
  ASSERT_TRUE(put(metadata(1, video_moov())));
  const std::vector<uint8_t> chunk(60000, 0x55);
  ASSERT_TRUE(put(mfu(1, du(1, 0, 0, chunk))));
  uint32_t offset = static_cast<uint32_t>(chunk.size());
  // Enough 60000-byte units to pass kMaxFileBytes by 20 units, and the sample is never closed.
  const size_t sends = MPU_tool::kMaxFileBytes / chunk.size() + 20;
  for (size_t i = 0; i < sends; ++i, offset += static_cast<uint32_t>(chunk.size())) {
    ASSERT_TRUE(put(mfu(1, du(1, 0, offset, chunk))));
  }
  EXPECT_LE(tool.find_file("1.1.0.ves")->size(), MPU_tool::kMaxFileBytes);
  const auto drops = tool.dropped();
  // With the first unit, sends + 1 units are sent. kMaxFileBytes / 60000 of them fit under the
  // bound, and the rest count as dropped.
  EXPECT_EQ(drops.units, sends + 1 - MPU_tool::kMaxFileBytes / chunk.size());
  // Every dropped unit counts its full 60000 bytes.
  EXPECT_EQ(drops.bytes, drops.units * chunk.size());
}
