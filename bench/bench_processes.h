#pragma once

// Helpers of the end-to-end benchmarks that run peers as processes of their
// own on loopback: spawning and stopping them, their CPU time, free UDP
// ports, and a paced UDP feed of a transport stream. Header only, one
// benchmark binary each.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/run_program.h"

namespace bench {

// CPU time of every thread of a process, from the scheduler's accounting (ns).
inline int64_t process_cpu_ns(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (f >> ns) total += ns;
  }
  ::closedir(d);
  return total;
}

// Runs args[0] (looked up in PATH) with standard output to stdout_path, or
// to /dev/null when it is empty; standard error to /dev/null. The child dies
// with the thread that started it, so an interrupted benchmark leaves no
// process holding its ports.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& stdout_path = {}) {
  const char* path = stdout_path.empty() ? "/dev/null" : stdout_path.c_str();
  const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = pelk_test::start_program(args, {}, "/dev/null", out);
  if (out >= 0) ::close(out);
  return pid;
}

inline void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Ends the process with SIGTERM and returns the CPU time (user + system) its
// whole life took, from wait4's resource usage, in ms; -1 when it had
// already failed.
inline double end_process_cpu_ms(pid_t pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A UDP socket on 127.0.0.1 at a port the system chooses.
inline int bound_socket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}

inline uint16_t free_port() {
  uint16_t port = 0;
  ::close(bound_socket(port));
  return port;
}

// Sends the transport stream in 1316-byte datagrams to 127.0.0.1:port at
// rate datagrams a second until stop, looping over it.
inline void feed(const std::vector<uint8_t>& ts, uint16_t port, uint32_t rate, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const size_t chunks = ts.size() / 1316;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; !stop.load(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
    ::sendto(fd, ts.data() + (i % chunks) * 1316, 1316, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  ::close(fd);
}

// Writes the side-by-side figures of our receiver and srt-live-transmit:
// CPU ms per received Mbit, their ratio, and each one's received rate.
inline void report_against_srt(benchmark::State& state, double ours_cpu, double srt_cpu, double ours_mbit,
                               double srt_mbit) {
  state.counters["ours_cpu_ms_per_mbit"] = ours_cpu;
  state.counters["srt_cpu_ms_per_mbit"] = srt_cpu;
  state.counters["ours_over_srt"] = srt_cpu > 0 ? ours_cpu / srt_cpu : 0;
  state.counters["ours_mbit_s"] = ours_mbit;
  state.counters["srt_mbit_s"] = srt_mbit;
  if (srt_mbit == 0) state.SetLabel("srt-live-transmit delivered nothing (is srt-tools installed?)");
}

}  // namespace bench
