/*
 * Opens an SDL window with a renderer and paints a tree of views into it. present clears to black,
 * lays out the root, then draws each view with its background fill and, for image views, a
 * streaming texture of its image, each clipped to its frame intersected with its ancestors'
 * visible area. Textures are cached per image view in textures_: present clears every used mark,
 * texture_for sets the marks during drawing, and entries still unmarked after the pass are
 * destroyed. pump_events drains SDL's event queue, keeps the root's frame at the window size and
 * posts application notices on minimise and restore.
 */
#include "platform/sdl_window.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

#include "core/common/logging.h"
#include "platform/view_application.h"
#include "platform/view_image_view.h"

namespace platform {

namespace {

// The overlap of two rectangles, with width or height clamped to 0 when they miss each other. For
// example, x spans 0..10 and 20..30 give x0 20 and x1 10, so width 0, which draw treats as nothing
// visible.
view_rect intersect(const view_rect& a, const view_rect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  return {x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
}

// Rounds the edges, not the size, so neighbouring rectangles meet on the same pixel. For example,
// x 0.4 with width 0.4 gives edges 0 and 1, so width 1, where rounding the width alone would give
// 0.
SDL_Rect pixels(const view_rect& r) {
  const int x0 = static_cast<int>(std::lround(r.x)), y0 = static_cast<int>(std::lround(r.y));
  const int x1 = static_cast<int>(std::lround(r.x + r.width)), y1 = static_cast<int>(std::lround(r.y + r.height));
  return {x0, y0, x1 - x0, y1 - y0};
}

// Clamps to 0..1 and scales to 0..255. For example, 0.5 gives 127.5, which lround turns into 128.
Uint8 channel(float v) { return static_cast<Uint8>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); }

}  // namespace

std::unique_ptr<sdl_window> sdl_window::open(const std::string& title, int width, int height, bool hidden) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    PELK_LOG(3, 0) << "sdl_window: no video: " << SDL_GetError();
    return nullptr;
  }
  const Uint32 flags = SDL_WINDOW_RESIZABLE | (hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
  SDL_Window* w = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                                   flags);
  if (!w) {
    PELK_LOG(3, 0) << "sdl_window: no window: " << SDL_GetError();
    return nullptr;
  }
  SDL_Renderer* r = SDL_CreateRenderer(w, -1, 0);
  // Falls back to SDL's software renderer when the default renderer cannot be created.
  if (!r) r = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
  if (!r) {
    PELK_LOG(3, 0) << "sdl_window: no renderer: " << SDL_GetError();
    // The window is destroyed here because no sdl_window owns it yet.
    SDL_DestroyWindow(w);
    return nullptr;
  }
  return std::unique_ptr<sdl_window>(new sdl_window(w, r, width, height));
}

sdl_window::sdl_window(SDL_Window* window, SDL_Renderer* renderer, int width, int height)
    : window_(window), renderer_(renderer), width_(width), height_(height) {}

sdl_window::~sdl_window() {
  // The root's display handler captures this, so it is cleared before the window's resources go
  // away.
  if (root_) root_->set_display_handler(nullptr);
  for (auto& [owner, c] : textures_) SDL_DestroyTexture(c.texture);
  SDL_DestroyRenderer(renderer_);
  SDL_DestroyWindow(window_);
  // SDL's video stays initialised for the process, as a desktop
  // application's display connection does.
}

void sdl_window::set_root_view(std::shared_ptr<view> root) {
  // The outgoing root's handler also captures this, so it is detached before the root is replaced.
  if (root_) root_->set_display_handler(nullptr);
  root_ = std::move(root);
  if (!root_) return;
  root_->set_frame({0, 0, static_cast<double>(width_), static_cast<double>(height_)});
  // A new picture is presented as it is set, not at the owner's next
  // redraw: a picture paced to the sound must not wait for a redraw tick.
  root_->set_display_handler([this] { present(); });
}

bool sdl_window::pump_events() {
  bool open = true;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    // The loop keeps polling after a quit event, so every event already queued is still handled
    // before false is returned.
    if (e.type == SDL_QUIT) open = false;
    // Only window events for this window go on to the switch; every other event is dropped.
    if (e.type != SDL_WINDOWEVENT || e.window.windowID != SDL_GetWindowID(window_)) continue;
    switch (e.window.event) {
      case SDL_WINDOWEVENT_CLOSE:
        open = false;
        break;
      case SDL_WINDOWEVENT_SIZE_CHANGED:
        width_ = e.window.data1;
        height_ = e.window.data2;
        if (root_) root_->set_frame({0, 0, static_cast<double>(width_), static_cast<double>(height_)});
        break;
      case SDL_WINDOWEVENT_MINIMIZED:
        application_notices::get().post_enter_background();
        break;
      case SDL_WINDOWEVENT_RESTORED:
        application_notices::get().post_become_active();
        break;
      default:
        break;
    }
  }
  return open;
}

SDL_Texture* sdl_window::texture_for(const void* owner, const video_image_ptr& image) {
  // operator[] makes an empty entry for a new owner; its null texture sends it down the creation
  // branch.
  cached& c = textures_[owner];
  c.used = true;
  // The image is compared by pointer identity through the weak_ptr: the same live image object
  // reuses the texture with no upload.
  if (c.texture && c.image.lock() == image) return c.texture;
  // The texture is recreated only on a size change; a new image of the same size is uploaded into
  // the existing texture.
  if (!c.texture || c.width != image->width() || c.height != image->height()) {
    SDL_DestroyTexture(c.texture);
    c.texture = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, image->width(),
                                  image->height());
    c.width = image->width();
    c.height = image->height();
  }
  // If creation failed, the texture stays null, so draw skips the image and the next call tries
  // again.
  if (c.texture) SDL_UpdateTexture(c.texture, nullptr, image->pixels(), image->stride());
  // Held weakly so the cache does not keep old images alive; once one is freed, lock fails and the
  // next call uploads again.
  c.image = image;
  return c.texture;
}

void sdl_window::draw(const std::shared_ptr<view>& v, double origin_x, double origin_y, const view_rect& clip) {
  if (v->hidden()) return;
  const view_rect frame = v->frame();
  const view_rect area{origin_x + frame.x, origin_y + frame.y, frame.width, frame.height};
  const view_rect visible = intersect(area, clip);
  // A fully clipped view returns here with its subviews, since they could only draw inside this
  // visible area.
  if (visible.width <= 0 || visible.height <= 0) return;
  const SDL_Rect clip_px = pixels(visible);
  // The clip is set for every view, so its fill and image are cut to what its ancestors leave
  // visible.
  SDL_RenderSetClipRect(renderer_, &clip_px);
  const view_color bg = v->background_color();
  if (bg.alpha > 0) {
    // Opaque colours overwrite pixels; only a partly transparent colour blends.
    SDL_SetRenderDrawBlendMode(renderer_, bg.alpha < 1 ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer_, channel(bg.red), channel(bg.green), channel(bg.blue), channel(bg.alpha));
    const SDL_Rect r = pixels(area);
    SDL_RenderFillRect(renderer_, &r);
  }
  if (auto* iv = dynamic_cast<image_view*>(v.get())) {
    if (const video_image_ptr image = iv->image()) {
      if (SDL_Texture* t = texture_for(iv, image)) {
        // content_rect fits the image into the view's area by its content mode; RenderCopy scales
        // the texture to that rectangle.
        const view_rect placed = content_rect(image->width(), image->height(), area, v->content_mode());
        const SDL_Rect r = pixels(placed);
        SDL_RenderCopy(renderer_, t, nullptr, &r);
      }
    }
  }
  // Children get this view's origin and visible rectangle, so offsets add up and the clip only
  // narrows down the tree.
  for (const auto& child : v->subviews()) draw(child, area.x, area.y, visible);
}

void sdl_window::present() {
  SDL_RenderSetClipRect(renderer_, nullptr);
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  for (auto& [owner, c] : textures_) c.used = false;
  if (root_) {
    // Layout runs before drawing so that every frame read by draw is current.
    root_->layout_if_needed();
    draw(root_, 0, 0, {0, 0, static_cast<double>(width_), static_cast<double>(height_)});
  }
  // The sweep frees the textures of image views that were not drawn in this pass, whether hidden,
  // removed, clipped out or without an image.
  for (auto it = textures_.begin(); it != textures_.end();) {
    if (it->second.used) {
      ++it;
    } else {
      SDL_DestroyTexture(it->second.texture);
      it = textures_.erase(it);
    }
  }
  // The clip is reset so that later rendering and read-back are not limited to the last view
  // drawn.
  SDL_RenderSetClipRect(renderer_, nullptr);
  SDL_RenderPresent(renderer_);
}

video_image_ptr sdl_window::screenshot() const {
  int w = 0, h = 0;
  // The size comes from the renderer's output, not from width_ and height_.
  if (SDL_GetRendererOutputSize(renderer_, &w, &h) != 0 || w <= 0 || h <= 0) return nullptr;
  auto image = std::make_shared<video_image>(w, h);
  if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, image->mutable_pixels(), image->stride()) !=
      0)
    return nullptr;
  return image;
}

bool sdl_window::save_screenshot(const std::string& path) const {
  const video_image_ptr image = screenshot();
  if (!image) return false;
  // The surface wraps the image's pixels without a copy; image stays alive until the surface is
  // freed below.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(image->pixels()), image->width(),
                                                      image->height(), 32, image->stride(), SDL_PIXELFORMAT_ARGB8888);
  if (!s) return false;
  const bool ok = SDL_SaveBMP(s, path.c_str()) == 0;
  SDL_FreeSurface(s);
  return ok;
}

}  // namespace platform
