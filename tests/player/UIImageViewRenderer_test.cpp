#include "player/UIImageViewRenderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "platform/main_queue.h"
#include "platform/media_clock.h"
#include "platform/timebase.h"

using platform::media_time;

namespace {

// A clock the test moves by hand, in milliseconds.
class manual_media_clock : public platform::media_clock {
 public:
  media_time time() const override { return media_time::make(ms.load(), 1000); }
  std::atomic<int64_t> ms{0};
};

// A small grey picture, as a decoder would deliver it.
platform::video_picture picture() {
  AVFrame* f = av_frame_alloc();
  f->width = 16;
  f->height = 16;
  f->format = AV_PIX_FMT_YUV420P;
  av_frame_get_buffer(f, 0);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < (p ? 8 : 16); ++y)
      for (int x = 0; x < (p ? 8 : 16); ++x) f->data[p][y * f->linesize[p] + x] = 128;
  return platform::video_picture(f, 0, 0);
}

media_time ticks(int64_t t) { return media_time::make(t, 90000); }

// A renderer whose clock stands still at `now` (90 kHz ticks); the test steps it.
struct stepped {
  std::shared_ptr<UIImageViewRenderer> view = UIImageViewRenderer::initWithFrame({});
  std::shared_ptr<platform::timebase> clock = platform::timebase::create(platform::host_clock::shared());

  explicit stepped(int64_t now) {
    clock->set_time(ticks(now));
    view->setControlTimebase(clock);
  }
  void add(int64_t t) { view->renderPixelBuffer(picture(), ticks(t)); }
  void step() {
    view->step();
    platform::main_queue::get().run_pending();
  }
  std::vector<int64_t> shown_pts() const {
    std::vector<int64_t> out;
    for (const auto& h : view->history())
      if (h.image) out.push_back(h.pts.value);
    return out;
  }
};

}  // namespace

// The lateness rule at its edges, d rounded half away from zero to whole
// milliseconds: shown for -17 <= d <= 3, dropped and counted below, kept above.
TEST(UIImageViewRenderer, lateness_rule_edges) {
  struct edge {
    int64_t offset;  // picture time - now, in ticks
    int64_t rendered, dropped;
    size_t pending;
  };
  const edge cases[] = {
      {-1574, 1, 0, 0}, {-1575, 0, 1, 0}, {314, 1, 0, 0}, {315, 0, 0, 1}, {0, 1, 0, 0}, {-90000, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    stepped r(900000);
    r.add(900000 + c.offset);
    r.step();
    EXPECT_EQ(r.view->getRenderedFrames(), c.rendered);
    EXPECT_EQ(r.view->getDroppedFrames(), c.dropped);
    EXPECT_EQ(r.view->pendingFrames(), c.pending);
    if (c.rendered) {
      EXPECT_EQ(r.view->image()->pts(), ticks(900000 + c.offset));
    }
  }
}

// One step drops every late picture but shows at most one due picture.
TEST(UIImageViewRenderer, one_step_drops_all_late_and_shows_one) {
  stepped r(900000);
  for (int64_t t : {900000 - 9000, 900000 - 5400, 900000 - 1800, 900000 + 90, 900000 + 180}) r.add(t);
  r.step();
  EXPECT_EQ(r.view->getDroppedFrames(), 3);
  EXPECT_EQ(r.view->getRenderedFrames(), 1);
  EXPECT_EQ(r.shown_pts(), std::vector<int64_t>{900090});
  EXPECT_EQ(r.view->pendingFrames(), 1u);
}

// Without steps the map keeps the latest 101 pictures, losing the earliest
// uncounted; a picture with the time of a kept one replaces it.
TEST(UIImageViewRenderer, map_is_bounded_and_keyed_by_time) {
  stepped r(0);
  r.view->setControlTimebase(nullptr);
  for (int64_t i = 0; i < 102; ++i) {
    r.add(i * 3600);
    if (i == 5) r.add(i * 3600);
  }
  EXPECT_EQ(r.view->pendingFrames(), 101u);
  r.view->setControlTimebase(r.clock);
  r.clock->set_time(ticks(0));
  r.step();  // the picture at 0 is gone: the one at 3600 is 40 ms early
  EXPECT_EQ(r.view->getRenderedFrames(), 0);
  EXPECT_EQ(r.view->getDroppedFrames(), 0);
  r.clock->set_time(ticks(3600));
  r.step();
  EXPECT_EQ(r.shown_pts(), std::vector<int64_t>{3600});
}

// On a clock that runs, stepped every millisecond, each picture is shown at
// its time (3 ms early at most, the waiting rule's edge), in order, none
// dropped; a clock that jumps far ahead drops and counts the rest.
TEST(UIImageViewRenderer, shows_each_picture_at_its_time) {
  auto hand = std::make_shared<manual_media_clock>();
  hand->ms = 5000;
  auto clock = platform::timebase::create(hand);
  clock->set_time(ticks(900000));
  clock->set_rate(1.0);
  auto view = UIImageViewRenderer::initWithFrame({});
  view->set_history_clock(hand);
  view->setControlTimebase(clock);
  for (int64_t i = 0; i < 10; ++i) view->renderPixelBuffer(picture(), ticks(900000 + 3000 + i * 3600));
  for (int ms = 0; ms < 5 * 40; ++ms) {
    view->step();
    platform::main_queue::get().run_pending();
    hand->ms += 1;
  }
  const auto shown = view->history();
  ASSERT_EQ(shown.size(), 5u);
  for (size_t i = 0; i < shown.size(); ++i) {
    const int64_t due_ms = (3000 + static_cast<int64_t>(i) * 3600) / 90;  // after the clock's start
    EXPECT_EQ(shown[i].pts, ticks(900000 + 3000 + static_cast<int64_t>(i) * 3600));
    const int64_t shown_ms = shown[i].shown_at.convert_scale(1000).value - 5000;
    EXPECT_GE(shown_ms, due_ms - 3) << i;
    EXPECT_LE(shown_ms, due_ms) << i;
  }
  EXPECT_EQ(view->getRenderedFrames(), 5);
  EXPECT_EQ(view->getDroppedFrames(), 0);
  hand->ms += 10000;
  view->step();
  EXPECT_EQ(view->getDroppedFrames(), 5);
  EXPECT_EQ(view->pendingFrames(), 0u);
}

// The render thread: it shows due pictures by itself; pause ends it, empties
// the map and refuses pictures (the shown image stays); resume clears the
// image and renders on a new thread; stop drops the clock and refuses pictures.
TEST(UIImageViewRenderer, render_thread_pause_resume_stop) {
  auto view = UIImageViewRenderer::initWithFrame({});
  auto clock = platform::timebase::create(platform::host_clock::shared());
  clock->set_time(ticks(900000));
  view->pause();  // no thread: nothing changes
  view->renderPixelBuffer(picture(), ticks(900000));
  EXPECT_EQ(view->pendingFrames(), 1u);
  EXPECT_TRUE(view->canAcceptFrames());

  view->setControlTimebase(clock);
  view->startRendering();
  const auto first = view->renderThread();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->full_name(), "pelk.video.renderer");
  view->startRendering();  // running already: the same thread
  EXPECT_EQ(view->renderThread(), first);
  auto& main = platform::main_queue::get();
  ASSERT_TRUE(main.run_until([&] { return view->getRenderedFrames() == 1; }, std::chrono::seconds(10)));

  view->renderPixelBuffer(picture(), ticks(900000 + 90000 * 60));  // a minute ahead: waits
  view->pause();
  EXPECT_TRUE(first->wait_finished(std::chrono::seconds(10)));
  EXPECT_EQ(view->renderThread(), nullptr);
  EXPECT_EQ(view->pendingFrames(), 0u);
  EXPECT_FALSE(view->canAcceptFrames());
  view->renderPixelBuffer(picture(), ticks(900000));
  EXPECT_EQ(view->pendingFrames(), 0u);
  EXPECT_NE(view->image(), nullptr);

  view->resume();
  const auto second = view->renderThread();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  main.run_pending();
  EXPECT_EQ(view->image(), nullptr);
  view->renderPixelBuffer(picture(), ticks(clock->time_with_scale(90000).value));
  ASSERT_TRUE(main.run_until([&] { return view->getRenderedFrames() == 2; }, std::chrono::seconds(10)));

  view->stopRendering();
  EXPECT_TRUE(second->wait_finished(std::chrono::seconds(10)));
  EXPECT_EQ(view->controlTimebase(), nullptr);
  view->renderPixelBuffer(picture(), ticks(900000));
  EXPECT_EQ(view->pendingFrames(), 0u);
  EXPECT_EQ(view->getDroppedFrames(), 0);
}
