/*
 * Tests the view layer with work that is posted and then delivered by running the main queue on
 * the test thread. It covers content_rect geometry for each content mode, and the frame, bounds
 * and subview tree with layout only on a size change. It also checks that a new image notifies the
 * root's display handler, that image_view sets images on the main queue and keeps a bounded,
 * clock-stamped history, and that application notices reach observers on the main queue.
 */
#include "platform/view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_queue.h"
#include "platform/view_application.h"
#include "platform/view_image_view.h"

using namespace platform;

namespace {

// A clock a test moves by hand.
class hand_clock : public media_clock {
 public:
  // ms is atomic so the test can move it between main-queue runs. The 1000 timescale makes
  // shown_at read directly in milliseconds.
  media_time time() const override { return media_time::make(ms.load(), 1000); }
  std::atomic<int64_t> ms{0};
};

// Lays its first subview out over its whole bounds, counting layouts.
class filling_view : public view {
 public:
  using view::view;
  int layouts = 0;

 protected:
  // Called by layout_if_needed when the size has changed. The first child takes the bounds, whose
  // origin is 0,0 whatever the frame's origin.
  void layout_subviews() override {
    ++layouts;
    const auto children = subviews();
    if (!children.empty()) children[0]->set_frame(bounds());
  }
};

}  // namespace

TEST(view, content_rect_by_mode) {
  struct rect_case {
    const char* what;
    double w, h;
    view_rect bounds;
    view_content_mode mode;
    view_rect expected;
  };
  const view_rect b{0, 0, 320, 240};
  // Fit uses the smaller scale and fill the larger, and the result is centred. For "fit wide",
  // 160x60 in 320x240 scales by min(2, 4) = 2 to 320x120 at y = (240-120)/2 = 60. For "fill wide"
  // it scales by 4 to 640x240 at x = -160. Empty content gets the bounds.
  const rect_case cases[] = {
      {"fit wide", 160, 60, b, view_content_mode::scale_aspect_fit, {0, 60, 320, 120}},
      {"fit tall", 100, 200, b, view_content_mode::scale_aspect_fit, {100, 0, 120, 240}},
      {"fill wide", 160, 60, b, view_content_mode::scale_aspect_fill, {-160, 0, 640, 240}},
      {"fill tall", 100, 200, b, view_content_mode::scale_aspect_fill, {0, -200, 320, 640}},
      {"stretch", 160, 60, b, view_content_mode::scale_to_fill, b},
      {"same aspect", 640, 480, b, view_content_mode::scale_aspect_fit, b},
      {"offset bounds", 160, 60, {10, 20, 320, 240}, view_content_mode::scale_aspect_fit, {10, 80, 320, 120}},
      {"empty content", 0, 0, b, view_content_mode::scale_aspect_fit, b},
  };
  for (const auto& c : cases) EXPECT_EQ(content_rect(c.w, c.h, c.bounds, c.mode), c.expected) << c.what;
}

// Frame and bounds, the tree, and layout when the size changes (only then).
TEST(view, tree_and_layout) {
  auto root = std::make_shared<filling_view>(view_rect{0, 0, 100, 50});
  auto child = std::make_shared<view>();
  root->add_subview(child);
  EXPECT_EQ(child->superview(), root);
  EXPECT_EQ(root->bounds(), (view_rect{0, 0, 100, 50}));
  // The first call lays out because the view has never been laid out.
  root->layout_if_needed();
  EXPECT_EQ(root->layouts, 1);
  EXPECT_EQ(child->frame(), (view_rect{0, 0, 100, 50}));
  root->layout_if_needed();
  EXPECT_EQ(root->layouts, 1);  // nothing changed
  root->set_frame({5, 5, 100, 50});
  root->layout_if_needed();
  EXPECT_EQ(root->layouts, 1);  // moved, same size
  // Only a size change leads to a new layout; bounds take the new size at origin 0,0.
  root->set_frame({5, 5, 300, 200});
  root->layout_if_needed();
  EXPECT_EQ(root->layouts, 2);
  EXPECT_EQ(child->frame(), (view_rect{0, 0, 300, 200}));
  EXPECT_EQ(root->bounds(), (view_rect{0, 0, 300, 200}));

  auto other = std::make_shared<view>();
  // Adding a view to another parent takes it out of its old one.
  other->add_subview(child);  // moves it
  EXPECT_TRUE(root->subviews().empty());
  EXPECT_EQ(child->superview(), other);
  child->remove_from_superview();
  EXPECT_TRUE(other->subviews().empty());
  EXPECT_EQ(child->superview(), nullptr);
}

// A new image anywhere in a tree tells the root's display handler (the
// window showing the tree), on the main queue, once per image; a tree
// without a handler, or a view taken out of it, tells nobody.
TEST(view, new_image_tells_the_root_display_handler) {
  auto root = std::make_shared<view>();
  auto middle = std::make_shared<view>();
  auto pictures = std::make_shared<image_view>();
  root->add_subview(middle);
  middle->add_subview(pictures);
  int told = 0;
  bool on_main = true;
  root->set_display_handler([&] {
    ++told;
    on_main = on_main && main_queue::is_main_thread();
  });
  auto a = std::make_shared<video_image>(4, 4);
  // A set from another thread does not call the handler directly; the call is queued until the
  // main queue runs.
  std::thread([&] { pictures->set_image(a); }).join();
  EXPECT_EQ(told, 0);
  main_queue::get().run_pending();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(on_main);
  // Clearing the image counts as a new image too.
  main_queue::get().async([&] { pictures->set_image(nullptr); });
  main_queue::get().run_pending();
  EXPECT_EQ(told, 2);

  // Once detached, the view has no root with a handler; the same holds below after the handler is
  // cleared.
  pictures->remove_from_superview();
  main_queue::get().async([&] { pictures->set_image(a); });
  main_queue::get().run_pending();
  EXPECT_EQ(told, 2);
  root->set_display_handler(nullptr);
  middle->add_subview(pictures);
  main_queue::get().async([&] { pictures->set_image(a); });
  main_queue::get().run_pending();
  EXPECT_EQ(told, 2);
}

// An image set from another thread shows once the main queue runs it; the
// history keeps each image with its time and when it was shown.
TEST(image_view, set_image_on_main_queue_with_history) {
  auto clock = std::make_shared<hand_clock>();
  auto iv = std::make_shared<image_view>(view_rect{0, 0, 64, 48});
  iv->set_history_clock(clock);
  auto a = std::make_shared<video_image>(4, 4, media_time::make(9000, 90000));
  auto b = std::make_shared<video_image>(4, 4, media_time::make(12600, 90000));
  // The image is applied only when the main queue runs. So shown_at is the clock time at that run
  // (100 ms), not at the call.
  std::thread([&] { iv->set_image(a); }).join();
  EXPECT_EQ(iv->image(), nullptr);
  clock->ms = 100;
  main_queue::get().run_pending();
  EXPECT_EQ(iv->image(), a);
  clock->ms = 140;
  main_queue::get().async([&] { iv->set_image(b); });
  main_queue::get().async([&] { iv->set_image(nullptr); });
  main_queue::get().run_pending();
  EXPECT_EQ(iv->image(), nullptr);
  const auto h = iv->history();
  // Two sets in one run are both recorded at 140 ms. The null image is recorded with an invalid
  // pts.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].image, a);
  EXPECT_EQ(h[0].pts, media_time::make(9000, 90000));
  EXPECT_EQ(h[0].shown_at, media_time::make(100, 1000));
  EXPECT_EQ(h[1].pts, media_time::make(12600, 90000));
  EXPECT_EQ(h[1].shown_at, media_time::make(140, 1000));
  EXPECT_FALSE(h[2].pts.is_valid());
  EXPECT_EQ(iv->shown_count(), 3u);

  main_queue::get().async([&] {
    for (size_t i = 0; i < image_view::kHistoryLimit + 5; ++i) iv->set_image(a);
  });
  main_queue::get().run_pending();
  EXPECT_EQ(iv->history().size(), image_view::kHistoryLimit);
  // History stays capped at kHistoryLimit while shown_count counts every image: 3 + kHistoryLimit
  // + 5.
  EXPECT_EQ(iv->shown_count(), 3u + image_view::kHistoryLimit + 5);
}

// Notices reach their observers on the main queue, in order; a removed
// observer hears nothing.
TEST(application_notices, observers_on_main_queue_in_order) {
  auto& notices = application_notices::get();
  std::vector<std::string> heard;
  const uint64_t bg = notices.add_observer(application_notices::kDidEnterBackground,
                                           [&] { heard.push_back(main_queue::is_main_thread() ? "bg" : "bg off main"); });
  const uint64_t resign = notices.add_observer(application_notices::kWillResignActive, [&] { heard.push_back("resign"); });
  const uint64_t active = notices.add_observer(application_notices::kDidBecomeActive, [&] { heard.push_back("active"); });
  const uint64_t fg = notices.add_observer(application_notices::kWillEnterForeground, [&] { heard.push_back("fg"); });
  // A post from another thread is heard only when the main queue runs. Entering the background is
  // heard as "resign" and then "bg".
  std::thread([&] { notices.post_enter_background(); }).join();
  EXPECT_TRUE(heard.empty());
  main_queue::get().run_pending();
  notices.post_become_active();
  // fg is removed before the queue runs, and "fg" is absent from what is heard.
  notices.remove_observer(fg);
  main_queue::get().run_pending();
  EXPECT_EQ(heard, (std::vector<std::string>{"resign", "bg", "active"}));
  for (uint64_t t : {bg, resign, active}) notices.remove_observer(t);
  // With every observer removed, a new notice adds nothing.
  notices.post_enter_background();
  main_queue::get().run_pending();
  EXPECT_EQ(heard.size(), 3u);
}
