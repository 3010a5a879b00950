// Sound against picture, measured from outside the player: pelk-play plays
// a stream whose pictures are barcodes of their own numbers and whose sound
// is white noise (tests/data/player/av_sync_sample.ts) from the test
// broadcaster on loopback, in a window on an Xvfb of the benchmark's own,
// into the real-time virtual sink (--wav). The benchmark reads the window
// through X (XGetImage of one row, about every millisecond) and notes when
// each picture first appears on the screen; the sink's WAV, set against
// FFmpeg's decode of the stream by correlation, and its .times file tell
// when the sound of each presentation time was played. For every picture
// change: offset = the moment it appeared - the moment the sound of its
// presentation time was played (positive: the sound leads). Printed per run
// and over all runs: p1, p50, p99 of the offset, the median |offset|, and
// the share inside EBU R37 (sound at most 40 ms early, 60 ms late).
//
// Senders: PCR-paced (as a live encoder's output arrives), and 5 % fast (a
// constant packet rate 5 % above the stream's own); the stream remuxed to
// 1, 5 and 16 AAC frames a PES.
//
// av_sync_bench [--play PATH] [--runs N] [--seconds S] [--sender pcr|fast|both]
//               [--pes 1|5|16|all] [--keep DIR]
// --play names the pelk-play to measure (default: the one built beside),
// so that two trees can be measured side by side on the same clip (its
// virtual sink must write the .times file beside its WAV). Switches of
// google-benchmark (--benchmark_*), which scripts/bench passes to every
// benchmark, are ignored.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/own_xvfb.h"
#include "tests/support/run_program.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 160, kHeight = 90, kBar = 8;  // the sample's barcode
constexpr int kPesFrames[] = {1, 5, 16};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- the stream, through libavformat ----------------------------------------

struct memory_reader {
  const std::vector<unsigned char>* bytes;
  size_t at = 0;
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<memory_reader*>(opaque);
    const size_t n = std::min<size_t>(size, r->bytes->size() - r->at);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, r->bytes->data() + r->at, n);
    r->at += n;
    return static_cast<int>(n);
  }
};

// An input context over bytes in memory; null on failure.
struct input {
  memory_reader reader;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  explicit input(const std::vector<unsigned char>& bytes) : reader{&bytes} {
    auto* buf = static_cast<unsigned char*>(av_malloc(65536));
    io = avio_alloc_context(buf, 65536, 0, &reader, &memory_reader::read, nullptr, nullptr);
    fmt = avformat_alloc_context();
    fmt->pb = io;
    if (avformat_open_input(&fmt, nullptr, nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
      avformat_close_input(&fmt);
      fmt = nullptr;
    }
  }
  ~input() {
    if (fmt) avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

// The stream remuxed (packets copied) with about `frames` AAC frames a PES.
std::vector<unsigned char> remux(const std::vector<unsigned char>& ts, int frames) {
  if (frames == 1) return ts;
  input in(ts);
  if (!in.fmt) return {};
  AVFormatContext* out = nullptr;
  avformat_alloc_output_context2(&out, nullptr, "mpegts", nullptr);
  std::vector<unsigned char> result;
  if (!out) return result;
  for (unsigned i = 0; i < in.fmt->nb_streams; ++i) {
    AVStream* s = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(s->codecpar, in.fmt->streams[i]->codecpar);
    s->time_base = in.fmt->streams[i]->time_base;
  }
  // The sample's AAC frames are about 120 bytes: the PES payload bound that
  // gathers `frames` of them.
  AVDictionary* opts = nullptr;
  av_dict_set_int(&opts, "pes_payload_size", 120 * frames - 60, 0);
  av_dict_set_int(&opts, "mpegts_start_pid", 0x100, 0);
  if (avio_open_dyn_buf(&out->pb) < 0 || avformat_write_header(out, &opts) < 0) {
    av_dict_free(&opts);
    avformat_free_context(out);
    return result;
  }
  av_dict_free(&opts);
  AVPacket* p = av_packet_alloc();
  while (av_read_frame(in.fmt, p) >= 0) {
    av_packet_rescale_ts(p, in.fmt->streams[p->stream_index]->time_base, out->streams[p->stream_index]->time_base);
    p->pos = -1;
    av_interleaved_write_frame(out, p);
  }
  av_write_trailer(out);
  av_packet_free(&p);
  uint8_t* buf = nullptr;
  const int n = avio_close_dyn_buf(out->pb, &buf);
  result.assign(buf, buf + n);
  av_free(buf);
  avformat_free_context(out);
  return result;
}

// FFmpeg's decode of the stream: the pictures' presentation times in
// presentation order (the picture numbered n has the n-th), and the sound,
// first channel, with the presentation time of its first sample (90 kHz).
struct reference {
  std::vector<int64_t> picture_pts;
  std::vector<float> sound;
  int64_t sound_pts = 0;
  int rate = 0;
  double duration_s = 0;
};

reference decode_reference(const std::vector<unsigned char>& ts) {
  reference ref;
  input in(ts);
  if (!in.fmt) return ref;
  const int v = av_find_best_stream(in.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int a = av_find_best_stream(in.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (v < 0 || a < 0) return ref;
  const AVCodec* codec = avcodec_find_decoder(in.fmt->streams[a]->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, in.fmt->streams[a]->codecpar);
  if (avcodec_open2(dec, codec, nullptr) < 0) return ref;
  AVPacket* p = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  bool first = true;
  auto drain = [&] {
    while (avcodec_receive_frame(dec, f) == 0) {
      if (first && f->pts != AV_NOPTS_VALUE) {
        ref.sound_pts = av_rescale_q(f->pts, in.fmt->streams[a]->time_base, AVRational{1, 90000});
        first = false;
      }
      ref.rate = f->sample_rate;
      for (int i = 0; i < f->nb_samples; ++i) {
        float s = 0;
        if (f->format == AV_SAMPLE_FMT_FLTP || f->format == AV_SAMPLE_FMT_FLT)
          s = reinterpret_cast<const float*>(f->data[0])[f->format == AV_SAMPLE_FMT_FLT ? i * f->ch_layout.nb_channels : i];
        else if (f->format == AV_SAMPLE_FMT_S16P || f->format == AV_SAMPLE_FMT_S16)
          s = reinterpret_cast<const int16_t*>(f->data[0])[f->format == AV_SAMPLE_FMT_S16 ? i * f->ch_layout.nb_channels : i] /
              32768.0f;
        ref.sound.push_back(s);
      }
    }
  };
  while (av_read_frame(in.fmt, p) >= 0) {
    if (p->stream_index == v && p->pts != AV_NOPTS_VALUE) {
      ref.picture_pts.push_back(av_rescale_q(p->pts, in.fmt->streams[v]->time_base, AVRational{1, 90000}));
    } else if (p->stream_index == a && avcodec_send_packet(dec, p) == 0) {
      drain();
    }
    av_packet_unref(p);
  }
  avcodec_send_packet(dec, nullptr);
  drain();
  std::sort(ref.picture_pts.begin(), ref.picture_pts.end());
  ref.duration_s = ref.picture_pts.empty() ? 0 : (ref.picture_pts.back() - ref.picture_pts.front()) / 90000.0;
  av_frame_free(&f);
  av_packet_free(&p);
  avcodec_free_context(&dec);
  return ref;
}

// ---- the screen --------------------------------------------------------------

struct sighting {
  int number;
  int64_t seen_ns;      // the first capture that showed it (its end)
  int64_t previous_ns;  // the capture before it (its end)
};

Window find_window(Display* d, Window w, const char* name) {
  char* title = nullptr;
  if (XFetchName(d, w, &title) && title) {
    const bool match = std::strcmp(title, name) == 0;
    XFree(title);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], name);
  if (children) XFree(children);
  return found;
}

// The picture number in one row of the window, or -1 when the row is not a
// whole barcode (the window is black, or between two pictures).
int read_barcode(XImage* row) {
  int bits[kWidth / kBar];
  for (int c = 0; c < kWidth / kBar; ++c) {
    const unsigned long px = XGetPixel(row, c * kBar + kBar / 2, 0);
    const int luma = static_cast<int>(((px >> 16) & 0xFF) + ((px >> 8) & 0xFF) + (px & 0xFF)) / 3;
    bits[c] = luma > 128;
  }
  if (!bits[0] || bits[1] || bits[18] || !bits[19]) return -1;
  int n = 0;
  for (int k = 0; k < 12; ++k) n |= bits[2 + k] << k;
  for (int k = 0; k < 4; ++k)
    if (bits[14 + k] == bits[2 + k]) return -1;
  return n;
}

// Reads the window "pelk-play" on `display` until `stop`; every picture
// change with the capture times around it.
std::vector<sighting> watch_screen(const std::string& display, const std::atomic<bool>& stop) {
  std::vector<sighting> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  // Windows come and go while the tree is walked, and the player's goes as
  // it ends: X errors are expected, not fatal.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window w = 0;
  while (!stop && !w) {
    w = find_window(d, DefaultRootWindow(d), "pelk-play");
    if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int last = -1;
  int64_t previous = now_ns();
  while (!stop && w) {
    XImage* row = XGetImage(d, w, 0, kHeight / 2, kWidth, 1, AllPlanes, ZPixmap);
    const int64_t t = now_ns();
    if (row) {
      const int n = read_barcode(row);
      XDestroyImage(row);
      if (n >= 0 && n != last) {
        out.push_back({n, t, previous});
        last = n;
      }
    }
    previous = t;
    std::this_thread::sleep_for(std::chrono::microseconds(800));
  }
  XCloseDisplay(d);
  return out;
}

// ---- the sound ---------------------------------------------------------------

std::vector<float> read_wav(const std::string& path, int& rate) {
  const auto b = read_bytes(path);
  std::vector<float> out;
  if (b.size() < 44) return out;
  rate = b[24] | b[25] << 8 | b[26] << 16 | b[27] << 24;
  const int channels = b[22];
  for (size_t at = 44; channels > 0 && at + 2 * channels <= b.size(); at += 2 * channels)
    out.push_back(static_cast<int16_t>(b[at] | b[at + 1] << 8) / 32768.0f);
  return out;
}

// The sink's notes: (host ns, frames of the WAV played by then).
std::vector<std::pair<int64_t, int64_t>> read_times(const std::string& path) {
  std::vector<std::pair<int64_t, int64_t>> out;
  std::ifstream in(path);
  long long ns, frames;
  while (in >> ns >> frames) out.push_back({ns, frames});
  return out;
}

// When WAV frame `i` was played (host ns), from the notes around it.
std::optional<int64_t> played_at(const std::vector<std::pair<int64_t, int64_t>>& times, int64_t i) {
  auto it = std::lower_bound(times.begin(), times.end(), i + 1,
                             [](const std::pair<int64_t, int64_t>& t, int64_t f) { return t.second < f; });
  if (it == times.end() || it == times.begin()) return std::nullopt;
  const auto& [t1, f1] = *it;
  const auto& [t0, f0] = *(it - 1);
  return t0 + (t1 - t0) * (i + 1 - f0) / std::max<int64_t>(1, f1 - f0);
}

// Places stretches of what the sink played in the reference sound by
// normalised correlation: for each window (10 ms every 5 ms) that is not
// silence, the reference sample it matches best, when it matches well.
struct placed {
  int64_t wav_at;  // first frame of the window in the WAV
  int64_t ref_at;  // its match in the reference
};

std::vector<placed> place_sound(const std::vector<float>& wav, const std::vector<float>& ref, int rate) {
  const int64_t win = rate / 100, hop = rate / 200;
  std::vector<double> energy(ref.size() + 1, 0);  // prefix sums of squares
  for (size_t i = 0; i < ref.size(); ++i) energy[i + 1] = energy[i] + double(ref[i]) * ref[i];
  auto score = [&](const float* w, double w_energy, int64_t r) {
    double dot = 0;
    for (int64_t k = 0; k < win; ++k) dot += double(w[k]) * ref[r + k];
    const double e = energy[r + win] - energy[r];
    return e > 0 ? dot / std::sqrt(w_energy * e) : 0.0;
  };
  std::vector<placed> out;
  std::optional<placed> last;
  int anchors = 0;  // searches of the whole reference
  const int64_t last_start = static_cast<int64_t>(ref.size()) - win;
  for (int64_t at = 0; at + win <= static_cast<int64_t>(wav.size()); at += hop) {
    const float* w = wav.data() + at;
    double we = 0;
    for (int64_t k = 0; k < win; ++k) we += double(w[k]) * w[k];
    if (we / win < 1e-5) continue;  // silence
    auto best_in = [&](int64_t from, int64_t to) {
      std::pair<double, int64_t> best{-1, 0};
      for (int64_t r = std::max<int64_t>(0, from); r <= std::min(to, last_start); ++r) {
        const double s = score(w, we, r);
        if (s > best.first) best = {s, r};
      }
      return best;
    };
    std::pair<double, int64_t> best{-1, 0};
    if (last) {
      const int64_t expect = last->ref_at + (at - last->wav_at);
      const int64_t slack = (at - last->wav_at) / 8 + rate / 400;
      best = best_in(expect - slack, expect + slack);
      // A jump (a replay, chunks dropped): within half a second of the
      // expected place.
      if (best.first < 0.7) best = best_in(expect - rate / 2, expect + rate / 2);
    } else if (anchors < 20) {
      ++anchors;
      best = best_in(0, last_start);  // the first sound: anywhere
    }
    if (best.first < 0.7) continue;
    last = placed{at, best.second};
    out.push_back(*last);
  }
  return out;
}

// ---- one run -----------------------------------------------------------------

struct run_result {
  std::vector<double> offsets_ms;
  int changes = 0;
};

run_result run_once(const std::string& play, const std::vector<unsigned char>& ts, const reference& ref, bool fast,
                    double seconds, const fs::path& dir, int index) {
  run_result result;
  const std::string wav = (dir / ("sound" + std::to_string(index) + ".wav")).string();
  const std::string log = (dir / ("pelk-play" + std::to_string(index) + ".log")).string();
  fs::remove(wav);
  fs::remove(wav + ".times");

  broadcaster_config config;
  config.ts = ts;
  const double own_rate = ts.size() / 1316.0 / ref.duration_s;
  config.packet_rate = static_cast<uint32_t>(std::lround(fast ? own_rate * 1.05 : own_rate));
  config.pace_by_pcr = !fast;
  std::vector<sighting> seen;
  int status = -1;
  for (int attempt = 0; attempt < 3 && seen.empty(); ++attempt) {
    pelk_test::own_xvfb x("320x240x24");
    if (x.display().empty()) continue;
    broadcaster server(config);
    if (!server.start()) {
      std::fprintf(stderr, "av_sync_bench: the broadcaster did not start\n");
      return result;
    }
    const pid_t pid = pelk_test::start_program(
        {play, "--latency", "1000", "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "--wav", wav,
         "--duration", std::to_string(seconds), "pelk://viewer@127.0.0.1:" + std::to_string(server.port()) + "/av"},
        {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER=x11", "SDL_RENDER_DRIVER=software"}, log);
    if (pid < 0) return result;
    std::atomic<bool> stop{false};
    std::thread watcher([&] { seen = watch_screen(x.display(), stop); });
    status = pelk_test::wait_program(pid, static_cast<int>(seconds * 1000) + 30000);
    stop = true;
    watcher.join();
  }
  if (status != 0) std::fprintf(stderr, "av_sync_bench: pelk-play exited with %d (log: %s)\n", status, log.c_str());

  int rate = 0;
  const auto sound = read_wav(wav, rate);
  const auto times = read_times(wav + ".times");
  if (sound.empty() || times.empty() || rate != ref.rate) {
    std::fprintf(stderr, "av_sync_bench: no sound or no .times from the sink (%s)\n", wav.c_str());
    return result;
  }
  const auto places = place_sound(sound, ref.sound, rate);
  std::fprintf(stderr, "av_sync_bench: %zu picture changes seen, %zu of %zu stretches of sound placed\n",
               seen.size(), places.size(), sound.size() / (rate / 200));
  // Each placed window: when it was played, and the presentation time it holds.
  struct heard {
    int64_t ns;
    double pts;
  };
  std::vector<heard> heard_list;
  for (const auto& p : places) {
    const auto ns = played_at(times, p.wav_at);
    if (ns) heard_list.push_back({*ns, ref.sound_pts + p.ref_at * 90000.0 / rate});
  }
  // The first time a stretch holding `pts` was played: that is when the
  // sound of that time was heard (a replay later does not count).
  auto heard_at = [&](double pts) -> std::optional<double> {
    for (const auto& h : heard_list) {
      const double into = pts - h.pts;  // ticks into the window
      if (into >= 0 && into < 90000.0 * 0.01) return h.ns + into / 90000.0 * 1e9;
    }
    return std::nullopt;
  };
  for (size_t i = 1; i < seen.size(); ++i) {  // the first sighting has no capture before it that lacked it
    const auto& s = seen[i];
    if (s.number < 0 || s.number >= static_cast<int>(ref.picture_pts.size())) continue;
    ++result.changes;
    const auto t = heard_at(static_cast<double>(ref.picture_pts[s.number]));
    if (!t) continue;
    const double shown = (s.seen_ns + s.previous_ns) / 2.0;  // it appeared between the two captures
    result.offsets_ms.push_back((shown - *t) / 1e6);
  }
  return result;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p / 100))];
}

void report(const char* what, const std::vector<double>& offsets, int changes) {
  std::vector<double> magnitude;
  int inside = 0;
  for (double o : offsets) {
    magnitude.push_back(std::fabs(o));
    inside += o <= 40 && o >= -60;
  }
  std::printf("%-22s %5zu of %5d changes  offset p1 %7.1f  p50 %7.1f  p99 %7.1f ms  |offset| p50 %6.1f  "
              "inside R37 %5.1f %%\n",
              what, offsets.size(), changes, percentile(offsets, 1), percentile(offsets, 50), percentile(offsets, 99),
              percentile(magnitude, 50), offsets.empty() ? 0.0 : 100.0 * inside / offsets.size());
}

void usage() {
  std::fprintf(stderr,
               "usage: av_sync_bench [--play PATH] [--runs N] [--seconds S] [--sender pcr|fast|both]\n"
               "                     [--pes 1|5|16|all] [--keep DIR]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string play = PELK_PLAY_PROGRAM, keep;
  int runs = 1;
  double seconds = 0;
  std::vector<bool> senders = {false, true};
  std::vector<int> pes(std::begin(kPesFrames), std::end(kPesFrames));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--play" && more) {
      play = argv[++i];
    } else if (a == "--runs" && more) {
      runs = std::atoi(argv[++i]);
      if (runs < 1 || runs > 100) return usage(), 2;
    } else if (a == "--seconds" && more) {
      seconds = std::atof(argv[++i]);
      if (!(seconds >= 5 && seconds <= 600)) return usage(), 2;
    } else if (a == "--sender" && more) {
      const std::string s = argv[++i];
      if (s == "pcr") senders = {false};
      else if (s == "fast") senders = {true};
      else if (s == "both") senders = {false, true};
      else return usage(), 2;
    } else if (a == "--pes" && more) {
      const std::string s = argv[++i];
      if (s == "all") pes.assign(std::begin(kPesFrames), std::end(kPesFrames));
      else if (s == "1" || s == "5" || s == "16") pes = {std::atoi(s.c_str())};
      else return usage(), 2;
    } else if (a == "--keep" && more) {
      keep = argv[++i];
    } else if (a.rfind("--benchmark", 0) == 0) {
      // scripts/bench passes google-benchmark's switches to every benchmark.
    } else {
      return usage(), 2;
    }
  }
  if (!pelk_test::own_xvfb::available()) {
    std::fprintf(stderr, "av_sync_bench: needs Xvfb\n");
    return 2;
  }
  if (access(play.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "av_sync_bench: %s is not a program\n", play.c_str());
    return 2;
  }
  const auto sample = read_bytes(std::string(PELK_BENCH_DATA_DIR) + "/player/av_sync_sample.ts");
  if (sample.empty()) {
    std::fprintf(stderr, "av_sync_bench: no sample\n");
    return 2;
  }
  const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("pelk_av_sync_" + std::to_string(getpid())) : fs::path(keep);
  fs::create_directories(dir);
  std::printf("av_sync_bench: %s\n", play.c_str());
  std::vector<double> all;
  int all_changes = 0, index = 0;
  for (int frames : pes) {
    const auto ts = remux(sample, frames);
    const auto ref = decode_reference(ts);
    if (ts.empty() || ref.sound.empty() || ref.picture_pts.empty()) {
      std::fprintf(stderr, "av_sync_bench: cannot read the sample (%d AAC frames a PES)\n", frames);
      return 1;
    }
    const double length = seconds > 0 ? seconds : ref.duration_s - 2;
    for (bool fast : senders) {
      for (int r = 0; r < runs; ++r) {
        const auto res = run_once(play, ts, ref, fast, length, dir, index++);
        char what[64];
        std::snprintf(what, sizeof what, "%s, %2d a PES, run %d", fast ? "5 % fast" : "PCR-paced", frames, r + 1);
        report(what, res.offsets_ms, res.changes);
        all.insert(all.end(), res.offsets_ms.begin(), res.offsets_ms.end());
        all_changes += res.changes;
      }
    }
  }
  report("all runs", all, all_changes);
  if (keep.empty()) fs::remove_all(dir);
  return all.empty() ? 1 : 0;
}
