#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/video_image.h"
#include "platform/view.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace platform {

class image_view;

// A desktop window (SDL2) that presents a tree of views: each view's
// background, and the image of each image view placed by its content mode,
// clipped to the view. The root view takes the window's size. Besides the
// owner's present calls, the window presents at once whenever a view of its
// tree changes what it shows (a new image). Minimising the window posts the background notices, restoring it the active ones.
// Everything runs on the thread that opened the window (the main thread).
class sdl_window {
 public:
  // Null when SDL has no video here (no display). hidden: not shown on screen
  // (it still renders and can be read back).
  static std::unique_ptr<sdl_window> open(const std::string& title, int width, int height, bool hidden = false);
  ~sdl_window();
  sdl_window(const sdl_window&) = delete;
  sdl_window& operator=(const sdl_window&) = delete;

  // The tree shown; its root's display handler is the window's while it is.
  void set_root_view(std::shared_ptr<view> root);
  // Handles the window's events; false once the user closed the window.
  bool pump_events();
  // Lays out and draws the view tree, and shows it.
  void present();
  // What the window shows now; null on failure.
  video_image_ptr screenshot() const;
  // The screenshot as a BMP file; false on failure.
  bool save_screenshot(const std::string& path) const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  sdl_window(SDL_Window* window, SDL_Renderer* renderer, int width, int height);
  // Draws v with its frame's origin at (origin_x, origin_y) in window
  // pixels, inside `clip`.
  void draw(const std::shared_ptr<view>& v, double origin_x, double origin_y, const view_rect& clip);
  SDL_Texture* texture_for(const void* owner, const video_image_ptr& image);

  SDL_Window* window_;
  SDL_Renderer* renderer_;
  int width_;
  int height_;
  std::shared_ptr<view> root_;
  // One texture per image view, remade when its image changes.
  struct cached {
    std::weak_ptr<const video_image> image;
    SDL_Texture* texture = nullptr;
    int width = 0;
    int height = 0;
    bool used = false;  // drawn in the present pass under way
  };
  std::map<const void*, cached> textures_;
};

}  // namespace platform
