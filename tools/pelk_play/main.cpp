// pelk-play: plays a pelk:// URL in a window with sound, through the player
// view (pelkPlayer). `pelk-play pelk://user@host/channel`. The player's
// notices go to standard error. For headless runs and tests, --wav plays
// into a real-time virtual sink that writes what it played to a WAV file,
// and --screenshot saves the window after a given time. Exits 0 when the
// window was closed, the time given ran out or the stream ended; 1 when the
// connection failed or the --wav file cannot be written; 2 on a usage error
// (one line names it).
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "platform/audio_virtual_device.h"
#include "platform/main_queue.h"
#include "platform/sdl_audio_device.h"
#include "platform/sdl_window.h"
#include "player/pelkPlayer.h"
#include "tools/common/shown_argument.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The one line that tells why nothing is heard.
void sound_off(const char* why) {
  std::fprintf(stderr, "pelk-play: sound is off (%s); pictures follow the host clock\n", why);
}

// Whether path can be written, tried without emptying a file that is there
// (and without leaving one behind that was not); false with errno set.
bool writable(const std::string& path) {
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return false;
  std::fclose(f);
  if (!existed) std::remove(path.c_str());
  return true;
}

// The whole help: to standard output for --help.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: pelk-play [options] pelk://[user[:password]@]host[:port]/channel[?kbps=N]\n"
               "  --help                 this text\n"
               "  --user NAME            user name (when not in the URL)\n"
               "  --password TEXT        password (when not in the URL)\n"
               "  --key TEXT             decryption key of an encrypted stream\n"
               "  --latency MS           receive latency, 0 to 16000 (default 1000)\n"
               "  --size WxH             window size, each 1 to 16384 (default 640x360)\n"
               "  --fill                 fill the window, cropping the picture (default: fit)\n"
               "  --wav FILE             no sound card: play into FILE through a virtual sink\n"
               "  --screenshot FILE      save the window as BMP ...\n"
               "  --screenshot-at S      ... S seconds (0 to 86400) after the first picture was shown\n"
               "                         (default 3)\n"
               "  --duration S           quit after S seconds (more than 0, up to 31536000)\n"
               "  --reconnect            reconnect by itself after an unexpected end\n"
               "Without a working sound device, one line says that the sound is off and why; the\n"
               "pictures then follow the host clock.\n"
               "Exit status: 0 the window was closed, the time ran out or the stream ended; 1 the\n"
               "connection failed, ended with an error (a wrong key, say) or never came up, or the\n"
               "--wav file cannot be written; 2 a usage error.\n");
}

// A usage error: the line naming it, then a short hint.
int usage_error(const std::string& why) {
  std::fprintf(stderr,
               "pelk-play: %s\n"
               "usage: pelk-play [options] pelk://[user[:password]@]host[:port]/channel (pelk-play --help lists "
               "them)\n",
               why.c_str());
  return 2;
}

// A refused value as a message quotes it: masked, as a URL given where a
// value was due may hold a password.
std::string shown(const char* text) { return '"' + shown_argument(text) + '"'; }

// A whole number from min to max; false (why written) otherwise.
bool whole(const std::string& name, const char* text, long long min, long long max, long long& out,
           std::string& why) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (!*text || *end || errno == ERANGE || v < min || v > max || std::isspace(static_cast<unsigned char>(*text))) {
    why = name + " wants a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not " + shown(text);
    return false;
  }
  out = v;
  return true;
}

// A number of seconds above min (or from min, when min_included) up to max.
bool seconds(const std::string& name, const char* text, double min, bool min_included, double max, double& out,
             std::string& why) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (!*text || *end || errno == ERANGE || !std::isfinite(v) || v < min || (!min_included && v == min) || v > max ||
      std::isspace(static_cast<unsigned char>(*text))) {
    why = name + " wants a number of seconds " + (min_included ? "from " : "above ") + std::to_string(int(min)) +
          " to " + std::to_string(static_cast<long long>(max)) + ", not " + shown(text);
    return false;
  }
  out = v;
  return true;
}

// Prints the player's notices and remembers how the connection ended.
class notices : public PelkPlayerDelegate {
 public:
  void onConnecting(pelkPlayer&) override { say("connecting"); }
  void onConnected(pelkPlayer&) override {
    say("connected");
    connected = true;
  }
  void onDisconnected(pelkPlayer&, const platform::error_ref& e) override {
    say("disconnected: " + text(e));
    ended = true;
    // Code 0 is the stream's own end; any other code is a fault.
    if (e && e->code() != 0) failed = true;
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
  bool connected = false;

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
  std::string why;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool valued = a == "--user" || a == "--password" || a == "--key" || a == "--latency" || a == "--size" ||
                        a == "--wav" || a == "--screenshot" || a == "--screenshot-at" || a == "--duration";
    if (valued && i + 1 >= argc) return usage_error(a + " needs a value");
    const char* v = valued ? argv[++i] : nullptr;
    if (a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "--user") {
      user = v;
    } else if (a == "--password") {
      password = v;
    } else if (a == "--key") {
      key = v;
    } else if (a == "--latency") {
      long long ms = 0;
      if (!whole(a, v, 0, 16000, ms, why)) return usage_error(why);
      latency = ms;
    } else if (a == "--size") {
      const char* x = std::strchr(v, 'x');
      long long w = 0, h = 0;
      const std::string head = x ? std::string(v, x) : std::string();
      if (!x || !whole("--size's width", head.c_str(), 1, 16384, w, why) ||
          !whole("--size's height", x + 1, 1, 16384, h, why))
        return usage_error(x ? why : "--size wants WxH, not " + shown(v));
      width = static_cast<int>(w);
      height = static_cast<int>(h);
    } else if (a == "--fill") {
      fill = true;
    } else if (a == "--wav") {
      wav = v;
    } else if (a == "--screenshot") {
      screenshot = v;
    } else if (a == "--screenshot-at") {
      if (!seconds(a, v, 0, true, 86400, screenshot_at, why)) return usage_error(why);
    } else if (a == "--duration") {
      if (!seconds(a, v, 0, false, 31536000, duration, why)) return usage_error(why);
    } else if (a == "--reconnect") {
      reconnect = true;
    } else if (a.rfind("pelk://", 0) == 0) {
      if (url) return usage_error("one pelk:// URL only; argument " + std::to_string(i) + " is a second");
      url = a;
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option \"" + shown_option(a) + "\"");
    } else {
      // Not echoed: a mistyped URL may hold a password.
      return usage_error("argument " + std::to_string(i) + " is neither an option nor a pelk:// URL");
    }
  }
  if (!url) return usage_error("no pelk:// URL given");
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  std::string no_sound;
  // The virtual sink opens its file only when a stream's sound starts, and
  // then cannot stop the play: a file that cannot be written is said now.
  if (!wav.empty() && !writable(wav)) {
    const int error = errno;
    std::fprintf(stderr, "pelk-play: cannot write the --wav file %s: %s\n", shown_argument(wav).c_str(),
                 std::strerror(error));
    return 1;
  }
  // The window opens before SDL's audio starts. SDL keeps its hints in a
  // list it does not lock, and its video start adds to that list; its ALSA
  // driver starts a thread (which watches for sound devices) that reads the
  // list as it begins. Opened in this order, the list is written before
  // that thread exists.
  auto window = platform::sdl_window::open("pelk-play", width, height);
  if (!window) {
    std::fprintf(stderr, "pelk-play: cannot open a window (no display?)\n");
    return 1;
  }
  if (!wav.empty()) {
    platform::audio_output_device::set_default_device(
        std::make_shared<platform::audio_virtual_device>(platform::audio_virtual_device::clock_mode::real_time, wav));
  } else if (auto speakers = platform::sdl_audio_device::create(&no_sound)) {
    // Said once: the device is tried again for each stream that starts.
    auto said = std::make_shared<std::atomic<bool>>(false);
    speakers->set_open_failure_notice([said](const std::string& why) {
      if (!said->exchange(true)) sound_off(("the sound device cannot be opened: " + why).c_str());
    });
    platform::audio_output_device::set_default_device(speakers);
  } else {
    sound_off(("no sound device: " + no_sound).c_str());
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
        std::fprintf(stderr, "pelk-play: screenshot %s at clock %lld\n", shown_argument(screenshot).c_str(),
                     static_cast<long long>(pts.value));
      } else {
        std::fprintf(stderr, "pelk-play: could not save %s\n", shown_argument(screenshot).c_str());
        status = 1;
      }
      shot_taken = true;
    }
    if (delegate->ended) {
      status = delegate->failed ? 1 : status;
      break;
    }
    if (duration > 0 && now - start >= std::chrono::duration<double>(duration)) {
      if (!delegate->connected) {
        std::fprintf(stderr, "pelk-play: no connection within the --duration\n");
        status = 1;
      }
      break;
    }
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
