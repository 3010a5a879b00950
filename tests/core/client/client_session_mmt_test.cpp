// The session's MMT path without a network: MMTP MPU packets cut from the
// ffmpeg-made sample go in as the source delivers them, and the frames and
// the track description come back out through the session's reader calls.
#include "core/client/client_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/buffer_impl.h"
#include "core/flow/data_source.h"
#include "core/network/mmtp_fec_types.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

class silent_source : public data_source {
 public:
  using data_source::data_source;
  int get_type() override { return 99; }
};

// A packager payload behind a bare MMTP header of type MPU, with the offset
// past the header as the source leaves it.
buffer_ptr as_packet(buffer_ptr const& payload) {
  const unsigned size = payload.payload_size();
  buffer_ptr packet(new buffer_impl(static_cast<unsigned>(MMTP_header_size) + size));
  std::memset(packet.data(), 0, MMTP_header_size);
  packet.data()[0] = MMTP_version_01;
  std::memcpy(packet.data() + MMTP_header_size, payload.data(), size);
  packet.set_payload_size(static_cast<unsigned>(MMTP_header_size) + size);
  packet.set_offset(MMTP_header_size);
  return packet;
}

TEST(client_session_mmt, mpus_in_frames_out) {
  std::vector<uint8_t> file;
  ASSERT_TRUE(mpu_packager::read_file(std::string(PELK_TEST_DATA_DIR) + "/mmt/video.mp4", file));
  mpu_packager mp4;
  ASSERT_TRUE(mp4.read(file)) << mp4.error();
  ASSERT_GE(mp4.fragments().size(), 2u);

  worker_thread worker(10, "mmt test");
  unsigned last_ssrc = 0;
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 64, true);
  client_session session(nullptr, nullptr, worker, last_ssrc, pool, false, 1024, 0, 0, 0, true);
  ASSERT_TRUE(session.config_mmt_client(true, true));
  auto source = std::make_shared<silent_source>(&session, "mmt", 1);
  ASSERT_TRUE(session.on_data_source_new_info(source, data_source_info()));

  PELK_MEDIA_INFO video{}, audio{};
  EXPECT_FALSE(session.get_mmt_file_info(&video, true)) << "nothing collected yet";
  buffer_ptr frame;
  bool is_video = false;
  int64_t pts = 0;
  EXPECT_EQ(session.get_next_frame(frame, &is_video, video, audio, &pts), 0);

  // The first fragment's samples are complete once the next MPU starts.
  size_t expected = mp4.fragments()[0].samples.size();
  mpu_packager::options opt;
  size_t got = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    for (const buffer_ptr& p : mp4.mpu_payloads(i, 100 + i, opt)) {
      EXPECT_TRUE(session.on_data_source_new_data(buffer_ptr(), as_packet(p), 0, 0, false, {}, {}));
    }
    if (i == 0) {
      ASSERT_TRUE(session.get_mmt_file_info(&video, true));
    }
    while (session.get_next_frame(frame, &is_video, video, audio, &pts) > 0) {
      ASSERT_TRUE(is_video);
      ASSERT_LT(got, mp4.fragments()[0].samples.size() + mp4.fragments()[1].samples.size());
      EXPECT_GT(frame.payload_size(), 0u);
      ++got;
    }
  }
  EXPECT_GE(got, expected) << "every sample of the first MPU comes out";
  EXPECT_GT(video.width, 0);
  EXPECT_GT(video.height, 0);
  session.disconnect(false, data_error_stopped);
  worker.stop();
}

}  // namespace
