// pelk-play: plays a pelk:// URL in a window with sound, through the player
// view (pelkPlayer). `pelk-play pelk://user@host/channel`. The player's
// notices go to standard error. For headless runs and tests, --wav plays
// into a real-time virtual sink that writes what it played to a WAV file,
// and --screenshot saves the window after a given time. Exits 0 when the
// window was closed, the time given ran out or the stream ended; 1 when the
// connection failed; 2 on a usage error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_virtual_device.h"
#include "platform/main_queue.h"
#include "platform/sdl_audio_device.h"
#include "platform/sdl_window.h"
#include "player/pelkPlayer.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: pelk-play [options] pelk://[user[:password]@]host[:port]/channel[?kbps=N]\n"
               "  --user NAME            user name (when not in the URL)\n"
               "  --password TEXT        password (when not in the URL)\n"
               "  --key TEXT             decryption key of an encrypted stream\n"
               "  --latency MS           receive latency (default 1000)\n"
               "  --size WxH             window size (default 640x360)\n"
               "  --fill                 fill the window, cropping the picture (default: fit)\n"
               "  --wav FILE             no sound card: play into FILE through a virtual sink\n"
               "  --screenshot FILE      save the window as BMP ...\n"
               "  --screenshot-at S      ... S seconds after the first picture was shown (default 3)\n"
               "  --duration S           quit after S seconds\n"
               "  --reconnect            reconnect by itself after an unexpected end\n");
}

// Prints the player's notices and remembers how the connection ended.
class notices : public PelkPlayerDelegate {
 public:
  void onConnecting(pelkPlayer&) override { say("connecting"); }
  void onConnected(pelkPlayer&) override { say("connected"); }
  void onDisconnected(pelkPlayer&, const platform::error_ref& e) override {
    say("disconnected: " + text(e));
    ended = true;
  }
  void onFailedToConnect(pelkPlayer&, const platform::error_ref& e) override {
    say("failed to connect: " + text(e));
    ended = failed = true;
  }
  void onReconnecting(pelkPlayer&) override { say("reconnecting"); }
  void onSourceConnected(pelkPlayer&) override { say("source connected"); }
  void onSourceDisconnected(pelkPlayer&) override { say("source disconnected"); }
  void onStreamBitrateChanged(pelkPlayer&, const platform::number_ref& b) override {
    say("bitrate " + (b ? b->to_string() : std::string("?")));
  }
  void onVideoFormatChanged(pelkPlayer&, const platform::dictionary_ref& f) override {
    say("video " + number(f, kPelkPlayerVideoParamWidthKey) + "x" + number(f, kPelkPlayerVideoParamHeightKey) +
        " codec " + number(f, kPelkPlayerVideoParamCodecKey));
  }
  void onAudioFormatChanged(pelkPlayer&, const platform::dictionary_ref& f) override {
    say("audio codec " + number(f, kPelkPlayerAudioCodecKey) + ", " + number(f, kPelkPlayerAudioParamChannelsKey) +
        " channels at " + number(f, kPelkPlayerAudioParamSamplingRateKey) + " Hz");
  }
  void onPause(pelkPlayer&) override { say("paused (no audio)"); }
  void onResume(pelkPlayer&) override { say("resumed"); }

  bool ended = false;
  bool failed = false;

 private:
  static void say(const std::string& s) { std::fprintf(stderr, "pelk-play: %s\n", s.c_str()); }
  static std::string text(const platform::error_ref& e) {
    return e ? std::to_string(e->code()) + " " + e->localized_description() : std::string("(none)");
  }
  static std::string number(const platform::dictionary_ref& f, const char* key) {
    auto n = f ? f->number_for(key) : nullptr;
    return n ? n->to_string() : "?";
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> url, user, password, key;
  std::string wav, screenshot;
  int64_t latency = 1000;
  int width = 640, height = 360;
  double screenshot_at = 3, duration = 0;
  bool fill = false, reconnect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--user" && more) {
      user = argv[++i];
    } else if (a == "--password" && more) {
      password = argv[++i];
    } else if (a == "--key" && more) {
      key = argv[++i];
    } else if (a == "--latency" && more) {
      latency = std::atoll(argv[++i]);
    } else if (a == "--size" && more) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
        usage();
        return 2;
      }
    } else if (a == "--fill") {
      fill = true;
    } else if (a == "--wav" && more) {
      wav = argv[++i];
    } else if (a == "--screenshot" && more) {
      screenshot = argv[++i];
    } else if (a == "--screenshot-at" && more) {
      screenshot_at = std::atof(argv[++i]);
    } else if (a == "--duration" && more) {
      duration = std::atof(argv[++i]);
    } else if (a == "--reconnect") {
      reconnect = true;
    } else if (a.rfind("pelk://", 0) == 0 && !url) {
      url = a;
    } else {
      usage();
      return 2;
    }
  }
  if (!url) {
    usage();
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  if (!wav.empty()) {
    platform::audio_output_device::set_default_device(
        std::make_shared<platform::audio_virtual_device>(platform::audio_virtual_device::clock_mode::real_time, wav));
  } else if (auto speakers = platform::sdl_audio_device::create()) {
    platform::audio_output_device::set_default_device(speakers);
  } else {
    std::fprintf(stderr, "pelk-play: no sound device; playing without sound\n");
  }
  auto window = platform::sdl_window::open("pelk-play", width, height);
  if (!window) {
    std::fprintf(stderr, "pelk-play: cannot open a window (no display?)\n");
    return 1;
  }
  auto player = pelkPlayer::initWithFrame({0, 0, static_cast<double>(width), static_cast<double>(height)});
  auto delegate = std::make_shared<notices>();
  player->setDelegate(delegate);
  player->setDisplayMode(fill ? 1 : 0);
  player->setAutoReconnect(reconnect);
  window->set_root_view(player);
  player->connect(url, user, password, key, latency);

  auto& main = platform::main_queue::get();
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first_picture;
  bool shot_taken = screenshot.empty();
  int status = 0;
  while (!g_stop) {
    if (!window->pump_events()) break;
    main.run_for(std::chrono::milliseconds(10));
    window->present();
    const auto now = std::chrono::steady_clock::now();
    auto renderer = player->videoRenderer();
    if (!first_picture && renderer && renderer->getRenderedFrames() > 0) first_picture = now;
    if (!shot_taken && first_picture && now - *first_picture >= std::chrono::duration<double>(screenshot_at)) {
      const auto pts = player->getCurrentPTS();
      if (window->save_screenshot(screenshot)) {
        std::fprintf(stderr, "pelk-play: screenshot %s at clock %lld\n", screenshot.c_str(),
                     static_cast<long long>(pts.value));
      } else {
        std::fprintf(stderr, "pelk-play: could not save %s\n", screenshot.c_str());
        status = 1;
      }
      shot_taken = true;
    }
    if (delegate->ended) {
      status = delegate->failed ? 1 : status;
      break;
    }
    if (duration > 0 && now - start >= std::chrono::duration<double>(duration)) break;
  }
  auto stats = player->getSessionInfo();
  std::fprintf(stderr, "pelk-play: %lld pictures decoded, %lld shown, %lld audio frames decoded, %lld played\n",
               static_cast<long long>(stats->number_for(kPelkPlayerDecodedVideoFramesKey)->int64_value()),
               static_cast<long long>(stats->number_for(kPelkPlayerVideoRendererRendered)->int64_value()),
               static_cast<long long>(stats->number_for(kPelkPlayerDecodedAudioFramesKey)->int64_value()),
               static_cast<long long>(stats->number_for(kPelkPlayerAudioRendererFramesRendered)->int64_value()));
  player->disconnect();
  main.run_until([&] { return delegate->ended; }, std::chrono::seconds(5));
  window->set_root_view(nullptr);
  player.reset();
  window.reset();
  platform::audio_output_device::set_default_device(nullptr);
  return status;
}
