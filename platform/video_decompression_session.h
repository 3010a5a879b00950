#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/media_time.h"
#include "platform/video_format_description.h"
#include "platform/video_picture.h"

namespace platform {

// One compressed access unit handed to a session: the bytes (NAL units with
// length prefixes of the format's size) and what keeps them alive, and its
// times, which the session passes through to the picture (one time scale for
// all samples of a session; the last sample's scale is the one reported).
struct video_sample {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> owner;  // held until the session is done with the bytes
  media_time pts;
  media_time dts;
  media_time duration;
};

// Decodes the access units of one stream format asynchronously: decode_frame
// queues a sample and returns; a thread of the session's own ("pelk.video.vt")
// decodes in submission order and calls the output callback once per picture,
// or once with a failure status (and no picture) for an access unit that does
// not decode. One lock guards the queue and the state; callbacks run without it.
class video_decompression_session {
 public:
  // status, picture (null on failure), presentation time (invalid when the
  // sample had none).
  using output_callback = std::function<void(int32_t status, video_picture_ptr picture, media_time pts)>;

  // width, height: the size of the pictures the caller wants (0, 0 for the
  // decoded size); they travel with each picture to its image conversion.
  // Answers video_status::ok and a running session, or an error status.
  static int32_t create(std::shared_ptr<const video_format_description> format, int width, int height,
                        output_callback callback, std::shared_ptr<video_decompression_session>& out);

  ~video_decompression_session();
  video_decompression_session(const video_decompression_session&) = delete;
  video_decompression_session& operator=(const video_decompression_session&) = delete;

  // Queues the sample. invalid_session after invalidate, parameter_error for
  // an empty sample; ok otherwise (a failure of the frame itself arrives
  // through the callback).
  int32_t decode_frame(const video_sample& sample);
  // Returns once every sample submitted so far has been decoded and every
  // picture the decoder held back for reordering has been delivered. From the
  // callback thread it returns at once (waiting there could never end).
  int32_t wait_for_asynchronous_frames();
  // Stops the session: queued samples are dropped and no callback runs after
  // this returns (from inside a callback: none after that callback). Later
  // submissions answer invalid_session. Safe to call more than once.
  void invalidate();

  struct state;  // shared with the session's thread

 private:
  explicit video_decompression_session(std::shared_ptr<state> s);
  std::shared_ptr<state> state_;
};

}  // namespace platform
