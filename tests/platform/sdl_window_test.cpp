#include "platform/sdl_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/main_queue.h"
#include "platform/view_image_view.h"
#include "tests/support/own_xvfb.h"

using namespace platform;

// The D-Bus library keeps a connection's buffer that SDL's input-method
// support opened for the process; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

bool have_xvfb() { return pelk_test::own_xvfb::available(); }
using pelk_test::own_xvfb;

uint32_t rgb(uint32_t bgra) { return bgra & 0xFFFFFF; }

video_image_ptr solid(int w, int h, uint32_t bgra) {
  auto image = std::make_shared<video_image>(w, h);
  for (int i = 0; i < w * h; ++i) {
    uint8_t* p = image->mutable_pixels() + i * 4;
    p[0] = bgra & 0xFF, p[1] = (bgra >> 8) & 0xFF, p[2] = (bgra >> 16) & 0xFF, p[3] = 0xFF;
  }
  return image;
}

}  // namespace

// A window under Xvfb presents a view tree: the root's background, an image
// placed by aspect fit (letterboxed) or aspect fill (cropped), and a
// subview's colour clipped to its frame.
TEST(sdl_window, presents_views_by_content_mode) {
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb on this machine";
  setenv("SDL_VIDEODRIVER", "x11", 1);
  // SDL's software renderer all the way to the screen: the same pixels on
  // every machine, and no GL driver (with threads of its own) loaded.
  setenv("SDL_RENDER_DRIVER", "software", 1);
  setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
  // A server started while other tests start theirs can lose its display
  // number; a few fresh starts make that harmless.
  std::unique_ptr<own_xvfb> x;
  std::unique_ptr<sdl_window> window;
  for (int attempt = 0; attempt < 3 && !window; ++attempt) {
    x.reset();
    x = std::make_unique<own_xvfb>();
    if (x->display().empty()) continue;
    setenv("DISPLAY", x->display().c_str(), 1);
    window = sdl_window::open("pelk test", 320, 240, false);
  }
  if (!x || x->display().empty()) GTEST_SKIP() << "Xvfb did not start";
  ASSERT_TRUE(window);
  auto root = std::make_shared<view>();
  root->set_background_color({0, 0, 1, 1});  // blue
  auto pictures = std::make_shared<image_view>(view_rect{0, 0, 320, 240});
  pictures->set_content_mode(view_content_mode::scale_aspect_fit);
  root->add_subview(pictures);
  auto badge = std::make_shared<view>(view_rect{300, 220, 40, 40});  // reaches past the window
  badge->set_background_color({0, 1, 0, 1});                         // green
  root->add_subview(badge);
  window->set_root_view(root);
  main_queue::get().async([&] { pictures->set_image(solid(160, 60, 0xFF0000)); });  // red
  main_queue::get().run_pending();
  window->pump_events();
  window->present();
  auto shot = window->screenshot();
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width(), 320);
  ASSERT_EQ(shot->height(), 240);
  EXPECT_EQ(rgb(shot->pixel(160, 30)), 0x0000FFu);   // letterbox: root's blue
  EXPECT_EQ(rgb(shot->pixel(160, 120)), 0xFF0000u);  // the picture
  EXPECT_EQ(rgb(shot->pixel(160, 200)), 0x0000FFu);
  EXPECT_EQ(rgb(shot->pixel(310, 230)), 0x00FF00u);  // the badge, clipped by the window
  EXPECT_EQ(rgb(shot->pixel(290, 230)), 0x0000FFu);

  pictures->set_content_mode(view_content_mode::scale_aspect_fill);
  window->present();
  shot = window->screenshot();
  ASSERT_TRUE(shot);
  EXPECT_EQ(rgb(shot->pixel(160, 30)), 0xFF0000u);
  EXPECT_EQ(rgb(shot->pixel(5, 235)), 0xFF0000u);

  // A new picture reaches the window as it is set, with no present call
  // from the owner (whose redraws may be far apart).
  main_queue::get().async([&] { pictures->set_image(solid(160, 60, 0x00FF00)); });  // green
  main_queue::get().run_pending();
  shot = window->screenshot();
  ASSERT_TRUE(shot);
  EXPECT_EQ(rgb(shot->pixel(160, 120)), 0x00FF00u);
  EXPECT_EQ(rgb(shot->pixel(5, 235)), 0x00FF00u);

  const std::string bmp = (std::filesystem::temp_directory_path() / ("pelk_shot_" + std::to_string(getpid()) + ".bmp")).string();
  EXPECT_TRUE(window->save_screenshot(bmp));
  EXPECT_GT(std::filesystem::file_size(bmp), 320u * 240 * 3);
  std::filesystem::remove(bmp);
  window.reset();
}
