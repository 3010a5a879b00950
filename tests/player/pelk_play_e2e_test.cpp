// The player program end to end under an Xvfb of the test's own: pelk-play
// plays ffmpeg's bars-and-tone sample from the test broadcaster on
// loopback into a virtual sink's WAV; its window, saved 3 s after the first
// picture, matches ffmpeg's own decode of the picture at 3 s (PSNR above
// 25 dB), and the WAV holds the stream's 1 kHz tone.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/own_xvfb.h"
#include "tests/support/run_program.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text of a log file so far.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t le32(const std::vector<unsigned char>& b, size_t at) {
  return at + 4 <= b.size() ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24 : 0;
}

struct rgb_image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // top row first
};

// A binary PPM (P6, maxval 255) as ffmpeg writes it.
rgb_image read_ppm(const std::string& path) {
  rgb_image out;
  const auto b = read_bytes(path);
  int maxval = 0, consumed = 0;
  if (std::sscanf(reinterpret_cast<const char*>(b.data()), "P6 %d %d %d%n", &out.width, &out.height, &maxval,
                  &consumed) != 3 ||
      maxval != 255)
    return {};
  const size_t start = consumed + 1, n = size_t(out.width) * out.height * 3;
  if (b.size() < start + n) return {};
  out.rgb.assign(b.begin() + start, b.begin() + start + n);
  return out;
}

// An uncompressed 24- or 32-bit BMP as SDL saves it (rows bottom up unless the height is negative).
rgb_image read_bmp(const std::string& path) {
  rgb_image out;
  const auto b = read_bytes(path);
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return {};
  const uint32_t offset = le32(b, 10);
  const int32_t w = static_cast<int32_t>(le32(b, 18)), h = static_cast<int32_t>(le32(b, 22));
  const int bpp = b[28] | b[29] << 8;
  if (w <= 0 || h == 0 || (bpp != 24 && bpp != 32)) return {};
  const int rows = std::abs(h), bytes = bpp / 8;
  const size_t stride = (size_t(w) * bytes + 3) & ~size_t(3);
  if (b.size() < offset + stride * rows) return {};
  out.width = w;
  out.height = rows;
  for (int y = 0; y < rows; ++y) {
    const size_t row = offset + stride * (h > 0 ? rows - 1 - y : y);
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = &b[row + size_t(x) * bytes];
      out.rgb.insert(out.rgb.end(), {p[2], p[1], p[0]});
    }
  }
  return out;
}

double psnr(const rgb_image& a, const rgb_image& b) {
  double se = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) se += std::pow(double(a.rgb[i]) - b.rgb[i], 2);
  const double mse = se / a.rgb.size();
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The 16-bit mono or stereo samples of a WAV (first channel), and its rate.
std::vector<double> read_wav(const std::string& path, uint32_t& rate) {
  const auto b = read_bytes(path);
  std::vector<double> out;
  if (b.size() < 44) return out;
  rate = le32(b, 24);
  const int channels = b[22];
  for (size_t at = 44; channels > 0 && at + 2 * channels <= b.size(); at += 2 * channels)
    out.push_back(static_cast<int16_t>(b[at] | b[at + 1] << 8));
  return out;
}

// The share of a signal's energy at `hz` (Goertzel), per 10 ms block of
// sound (silent blocks left out): the median over the blocks.
double tone_share(const std::vector<double>& s, uint32_t rate, double hz) {
  const size_t block = rate / 100;
  const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
  std::vector<double> shares;
  for (size_t at = 0; block > 0 && at + block <= s.size(); at += block) {
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = at; i < at + block; ++i) {
      const double s0 = s[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
      energy += s[i] * s[i];
    }
    if (energy / block < 100) continue;  // silence
    shares.push_back(2 * (s1 * s1 + s2 * s2 - c * s1 * s2) / (block * energy));
  }
  if (shares.size() < 50) return 0;
  std::sort(shares.begin(), shares.end());
  return shares[shares.size() / 2];
}

// The program's window on the display, drawn by SDL's software renderer
// all the way to the screen: the renderer draws into the window's surface,
// and that surface goes to the X server as it is, not through a GL texture
// (SDL_FRAMEBUFFER_ACCELERATION=0). No GL driver is loaded, so no driver
// threads (Mesa's llvmpipe) run beside ours, and ThreadSanitizer needs no
// suppression for them; the pixels are the same on every machine.
std::vector<std::string> window_env(const std::string& display) {
  return {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "SDL_RENDER_DRIVER=software", "SDL_FRAMEBUFFER_ACCELERATION=0"};
}

// Runs the program with `args` and the display; its exit status.
int run(const std::vector<std::string>& args, const std::string& display, const std::string& log) {
  return pelk_test::run_program(args, 300000, window_env(display), log);
}

// The --duration of a play that waits for pictures (run_until): only a
// program that shows none reaches it. A case's few tries stay within the
// test's time-out.
const char* const kPlayBound = "60";

// Runs the program (see pelk_test::start_program) until `done` holds,
// checked every 20 ms, and then ends it as a user would (SIGTERM); or until
// it exits by itself. A run longer than timeout_ms is killed. Its exit
// status, -1 when it was killed or did not exit normally. A play that must
// show something runs so, not for a fixed time, as a loaded machine starts
// late; its --duration is the bound that a program showing nothing reaches.
int run_until(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log,
              const std::function<bool()>& done, int timeout_ms = 300000) {
  const pid_t pid = pelk_test::start_program(args, env, log);
  if (pid < 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || done()) {
      kill(pid, SIGTERM);
      return pelk_test::wait_program(pid, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How many seconds of sound a WAV being written holds so far (its header
// tells the format when the file is opened; its sizes only at the end).
double wav_seconds(const std::string& path) {
  std::vector<unsigned char> header(44);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(header.data()), 44)) return 0;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  const uint32_t rate = le32(header, 24);
  const int channels = header[22];
  return error || rate == 0 || channels == 0 ? 0 : double(size - 44) / (2.0 * channels * rate);
}

}  // namespace

TEST(pelkPlay, PlaysTheStreamInAWindowWithItsTone) {
  if (!pelk_test::own_xvfb::available()) GTEST_SKIP() << "no Xvfb on this machine";
  const fs::path dir = fs::temp_directory_path() / ("pelk_play_e2e_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string shot = (dir / "shot.bmp").string(), wav = (dir / "sound.wav").string(),
                    log = (dir / "pelk-play.log").string(), suppressions = (dir / "lsan.supp").string();
  // SDL's input-method support leaves a D-Bus connection's buffer that is not ours to free.
  std::ofstream(suppressions) << "leak:libdbus-1.so\n";
  setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);

  broadcaster_config config;
  config.ts = read_bytes(std::string(PELK_TEST_DATA_DIR) + "/player/play_sample.ts");
  ASSERT_FALSE(config.ts.empty());
  config.packet_rate = 15;  // about the stream's own rate (56.4 packets in 4 s)
  // Looped, so that a slow start (a loaded machine, a sanitizer) still sees
  // 3 s of pictures, and the sink 8 s of sound, before the program is ended.
  config.loop = true;
  int status = -1;
  // A server started while other tests start theirs can lose its display
  // number; a few fresh starts make that harmless.
  for (int attempt = 0; attempt < 3 && !fs::exists(shot); ++attempt) {
    pelk_test::own_xvfb x("320x240x24");
    if (x.display().empty()) continue;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    // Played until the window is saved and the sink has played 8 s.
    status = run_until({PELK_PLAY_PROGRAM, "--latency", "500", "--size", "192x108", "--wav", wav, "--screenshot",
                        shot, "--screenshot-at", "3", "--duration", kPlayBound,
                        "pelk://viewer@127.0.0.1:" + std::to_string(server.port()) + "/demo"},
                       window_env(x.display()), log, [&] {
                         return read_text(log).find("pelk-play: screenshot ") != std::string::npos &&
                                wav_seconds(wav) >= 8;
                       });
  }
  const std::string output = read_text(log);
  ASSERT_TRUE(fs::exists(shot)) << "status " << status << "\n" << output;
  EXPECT_EQ(status, 0) << output;

  const rgb_image window = read_bmp(shot);
  const rgb_image reference = read_ppm(std::string(PELK_TEST_DATA_DIR) + "/player/play_sample_3s.ppm");
  ASSERT_EQ(reference.width, 192);
  ASSERT_EQ(window.width, reference.width);
  ASSERT_EQ(window.height, reference.height);
  const double db = psnr(window, reference);
  std::printf("window against ffmpeg's picture at 3 s: PSNR %.1f dB\n", db);
  EXPECT_GT(db, 25.0);

  uint32_t rate = 0;
  const auto samples = read_wav(wav, rate);
  ASSERT_EQ(rate, 48000u);
  const double share = tone_share(samples, rate, 1000);
  std::printf("1 kHz share of the played sound (median of 10 ms blocks): %.2f over %zu samples\n", share,
              samples.size());
  EXPECT_GT(share, 0.9);
  fs::remove_all(dir);
}

// Leak reports for what the system's libraries keep (D-Bus, and SDL's
// record of a device whose open failed) are not ours: suppressed for the
// program runs of a test, from a file in its folder.
static void suppress_sdl_leaks(const fs::path& dir) {
  const std::string suppressions = (dir / "lsan.supp").string();
  std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libSDL2-2.0.so\n";
  setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
}

// The player's sample served in a loop at about its own rate.
static broadcaster_config looping_sample() {
  broadcaster_config config;
  config.ts = read_bytes(std::string(PELK_TEST_DATA_DIR) + "/player/play_sample.ts");
  config.packet_rate = 15;
  config.loop = true;
  return config;
}

// Without a working sound device the pictures play on the host clock, and
// one line at the default level says that the sound is off and why: SDL's
// audio that will not start, and a device that starts but cannot be opened.
// A machine without a sound card (SDL's own choice of driver) is the second
// kind: the sound library's complaints about each open stay a few lines a
// second (the device is tried again after a pause, not for every start of
// the player's audio queue, about 18 times a second); where the machine has
// a sound card, that case plays and is skipped. Each case plays until its
// pictures have run 9 s, which a screenshot's line marks (the sound's line
// comes before, when the program or the sound starts).
TEST(pelkPlay, SaysOnceWhyTheSoundIsOff) {
  if (!pelk_test::own_xvfb::available()) GTEST_SKIP() << "no Xvfb on this machine";
  const fs::path dir = fs::temp_directory_path() / ("pelk_play_sound_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string log = (dir / "pelk-play.log").string(), shot = (dir / "shot.bmp").string();
  suppress_sdl_leaks(dir);
  struct sound_case {
    const char* name;
    std::vector<std::string> env;  // empty: SDL chooses
    std::string says;
  };
  const sound_case kCases[] = {
      {"no audio driver", {"SDL_AUDIODRIVER=no-such-driver"}, "pelk-play: sound is off (no sound device: "},
      {"a device that cannot be opened",
       {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + (dir / "missing" / "sound.raw").string()},
       "pelk-play: sound is off (the sound device cannot be opened: "},
      {"no sound card", {}, "pelk-play: sound is off (the sound device cannot be opened: "},
  };
  broadcaster_config config = looping_sample();
  ASSERT_FALSE(config.ts.empty());
  for (const sound_case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.env.empty()) unsetenv("SDL_AUDIODRIVER");
    std::string output;
    for (int attempt = 0; attempt < 3 && output.find("pictures decoded") == std::string::npos; ++attempt) {
      pelk_test::own_xvfb x("320x240x24");
      if (x.display().empty()) continue;
      broadcaster server(config);
      ASSERT_TRUE(server.start());
      std::vector<std::string> env = window_env(x.display());
      env.insert(env.end(), c.env.begin(), c.env.end());
      const int status = run_until({PELK_PLAY_PROGRAM, "--latency", "500", "--size", "192x108", "--screenshot", shot,
                                    "--screenshot-at", "9", "--duration", kPlayBound,
                                    "pelk://viewer@127.0.0.1:" + std::to_string(server.port()) + "/demo"},
                                   env, log,
                                   [&] { return read_text(log).find("pelk-play: screenshot ") != std::string::npos; });
      output = read_text(log);
      EXPECT_EQ(status, 0) << output;
    }
    if (c.env.empty() && output.find("pictures decoded") != std::string::npos &&
        output.find("sound is off") == std::string::npos) {
      std::printf("skipped \"%s\": this machine plays sound\n", c.name);
      continue;
    }
    const size_t at = output.find(c.says);
    EXPECT_NE(at, std::string::npos) << output;
    EXPECT_EQ(output.find("sound is off", at + c.says.size()), std::string::npos) << "said once\n" << output;
    EXPECT_NE(output.find("; pictures follow the host clock\n"), std::string::npos) << output;
    // Others' lines over the run: a few opens' worth (ALSA writes 8 lines an
    // open), where an open at every start of the queue made 1,200 in 10 s.
    size_t others = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) others += line.rfind("pelk-play:", 0) != 0;
    EXPECT_LT(others, 120u) << output;
  }
  fs::remove_all(dir);
}

// A connection that never comes up, or that ends with an error (a wrong
// decryption key), is a failure: exit 1, the key never shown.
TEST(pelkPlay, FailedOrFaultyConnectionsExitOne) {
  if (!pelk_test::own_xvfb::available()) GTEST_SKIP() << "no Xvfb on this machine";
  const fs::path dir = fs::temp_directory_path() / ("pelk_play_fail_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string log = (dir / "pelk-play.log").string();
  suppress_sdl_leaks(dir);
  broadcaster_config config = looping_sample();
  ASSERT_FALSE(config.ts.empty());
  config.encrypt = true;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  // A port nothing answers on: a socket of ours that never replies.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length), 0);
  struct fail_case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  };
  const fail_case kCases[] = {
      {"nobody answers",
       {"--duration", "3", "pelk://viewer@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/demo"},
       "pelk-play: no connection within the --duration"},
      {"a wrong key",
       {"--duration", "60", "--key", "wrong-key-secret", "pelk://viewer@127.0.0.1:" + std::to_string(server.port()) +
                                                              "/demo"},
       "pelk-play: disconnected: -23 "},
  };
  for (const fail_case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string output;
    int status = -1;
    for (int attempt = 0; attempt < 3 && output.find("pictures decoded") == std::string::npos; ++attempt) {
      pelk_test::own_xvfb x("320x240x24");
      if (x.display().empty()) continue;
      std::vector<std::string> args = {PELK_PLAY_PROGRAM, "--size", "192x108", "--wav", (dir / "s.wav").string()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      status = run(args, x.display(), log);
      output = read_text(log);
    }
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(output.find("wrong-key-secret"), std::string::npos) << output;
  }
  ::close(silent);
  fs::remove_all(dir);
}

// A --wav file that cannot be written is a failure said at once: the play
// went on into nothing and exited 0.
TEST(pelkPlay, AnUnwritableWavFileIsAFailure) {
  if (!pelk_test::own_xvfb::available()) GTEST_SKIP() << "no Xvfb on this machine";
  const fs::path dir = fs::temp_directory_path() / ("pelk_play_wav_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string log = (dir / "pelk-play.log").string();
  suppress_sdl_leaks(dir);
  broadcaster_config config = looping_sample();
  ASSERT_FALSE(config.ts.empty());
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  struct wav_case {
    std::string path;
    std::string says;
  };
  const wav_case kCases[] = {
      {(dir / "missing" / "s.wav").string(), ": No such file or directory\n"},
      {dir.string(), ": Is a directory\n"},
  };
  for (const wav_case& c : kCases) {
    SCOPED_TRACE(c.path);
    pelk_test::own_xvfb x("320x240x24");
    const int status = run({PELK_PLAY_PROGRAM, "--size", "192x108", "--duration", "3", "--wav", c.path,
                            "pelk://viewer@127.0.0.1:" + std::to_string(server.port()) + "/demo"},
                           x.display(), log);
    const std::string output = read_text(log);
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(output, "pelk-play: cannot write the --wav file " + c.path + c.says);
  }
  fs::remove_all(dir);
}

// A --screenshot file named with a user part and password (a URL's, typed
// into the wrong switch): the line that names the file, saved or not, shows
// it masked, where it showed it whole.
TEST(pelkPlay, AScreenshotFileIsNamedMasked) {
  if (!pelk_test::own_xvfb::available()) GTEST_SKIP() << "no Xvfb on this machine";
  const fs::path dir = fs::temp_directory_path() / ("pelk_play_shot_" + std::to_string(getpid()));
  const std::string part = "pelkuser:s3cret-pw@shots";
  fs::create_directories(dir / part);
  const std::string log = (dir / "pelk-play.log").string();
  suppress_sdl_leaks(dir);
  broadcaster_config config = looping_sample();
  ASSERT_FALSE(config.ts.empty());
  struct shot_case {
    std::string path;
    int status;
    std::string says;
  };
  const shot_case kCases[] = {
      {(dir / part / "shot.bmp").string(), 0, "pelk-play: screenshot ***@shots/shot.bmp at clock "},
      {(dir / part / "missing" / "shot.bmp").string(), 1, "pelk-play: could not save ***@shots/missing/shot.bmp\n"},
  };
  for (const shot_case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string output;
    int status = -1;
    for (int attempt = 0; attempt < 3 && output.find("pictures decoded") == std::string::npos; ++attempt) {
      pelk_test::own_xvfb x("320x240x24");
      if (x.display().empty()) continue;
      broadcaster server(config);
      ASSERT_TRUE(server.start());
      // Played until the line that names the file, saved or not, is said.
      status = run_until({PELK_PLAY_PROGRAM, "--size", "192x108", "--wav", (dir / "s.wav").string(), "--screenshot",
                          c.path, "--screenshot-at", "0", "--duration", kPlayBound,
                          "pelk://viewer@127.0.0.1:" + std::to_string(server.port()) + "/demo"},
                         window_env(x.display()), log, [&] {
                           const std::string said = read_text(log);
                           return said.find("pelk-play: screenshot ") != std::string::npos ||
                                  said.find("pelk-play: could not save ") != std::string::npos;
                         });
      output = read_text(log);
    }
    EXPECT_EQ(status, c.status) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(output.find("s3cret-pw"), std::string::npos) << output;
    EXPECT_EQ(output.find("pelkuser"), std::string::npos) << output;
  }
  fs::remove_all(dir);
}

// --help tells every switch and succeeds; a refused command line exits 2
// with one line naming the problem and the usage hint.
TEST(pelkPlay, HelpAndUsageErrors) {
  {
    pelk_test::child_program help({PELK_PLAY_PROGRAM, "--help"});
    std::string text, line;
    while (help.read_line(line, 20000)) text += line + "\n";
    EXPECT_EQ(help.wait(20000), 0);
    for (const char* s : {"--user", "--password", "--key", "--latency", "--size", "--fill", "--wav", "--screenshot",
                          "--screenshot-at", "--duration", "--reconnect", "--help"})
      EXPECT_NE(text.find(std::string("  ") + s + " "), std::string::npos) << s;
  }
  const std::string url = "pelk://u:pw-secret@127.0.0.1:1/c";
  struct usage_case {
    std::vector<std::string> args;
    std::string says;
  };
  const usage_case kCases[] = {
      {{"--latency", "abc", url}, "--latency wants a whole number from 0 to 16000, not \"abc\""},
      {{"--latency", "-100", url}, "--latency wants a whole number from 0 to 16000"},
      {{"--size", "0x360", url}, "--size's width wants a whole number from 1 to 16384"},
      {{"--size", "640x360x", url}, "--size's height wants a whole number from 1 to 16384"},
      {{"--size", "big", url}, "--size wants WxH"},
      {{"--duration", "-1", url}, "--duration wants a number of seconds above 0"},
      {{"--duration", "soon", url}, "--duration wants a number of seconds above 0"},
      {{"--screenshot-at", "inf", url}, "--screenshot-at wants a number of seconds from 0"},
      {{url, "--wav"}, "--wav needs a value"},
      {{"--frobnicate", url}, "unknown option \"--frobnicate\""},
      {{url, url}, "one pelk:// URL only"},
      {{"u:pw-secret@host"}, "argument 1 is neither an option nor a pelk:// URL"},
      {{}, "no pelk:// URL given"},
  };
  const std::string log = ::testing::TempDir() + "pelk_play_usage_" + std::to_string(getpid()) + ".log";
  for (const usage_case& c : kCases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {PELK_PLAY_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(pelk_test::run_program(args, 20000, {}, log), 2);
    const std::string err = read_text(log);
    EXPECT_EQ(err.rfind("pelk-play: ", 0), 0u) << err;
    EXPECT_NE(err.substr(0, err.find('\n')).find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find("\nusage: pelk-play "), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(err.find("pw-secret"), std::string::npos) << err;
  }
  std::remove(log.c_str());
}
