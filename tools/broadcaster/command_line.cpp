/*
 * Reads a program's switches in order and checks each value. Each typed reader takes the next
 * argument through value(), parses it strictly and records the first fault through fail(). After a
 * fault, failed() makes next() and value() return false, so parsing stops and main returns
 * refuse(). unreadable and read_file check and load files with POSIX calls, and is_address parses
 * an address with Boost.Asio.
 */
#include "tools/broadcaster/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "tools/common/shown_argument.h"

namespace {

std::string range_text(int64_t lo, int64_t hi) {
  return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

std::string real_text(double lo, double hi) {
  char text[96];
  std::snprintf(text, sizeof text, "a number from %g to %g", lo, hi);
  return text;
}

// The text for 0 to 2^64-1, shared by the switch and the environment reader.
constexpr const char* kU64Text = "a whole number from 0 to 18446744073709551615";

// A whole number written in decimal digits only, within 64 bits.
bool read_u64(const std::string& v, uint64_t& out) {
  // strtoull sets errno only on overflow, so errno is cleared first to tell a real ERANGE from a
  // stale one.
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  // The leading-digit test refuses what strtoull would accept: a sign ("-1" would wrap to a huge
  // value), leading blanks and the empty string. "007" is read as 7.
  if (v.empty() || v[0] < '0' || v[0] > '9' || *end != '\0' || errno == ERANGE) return false;
  out = n;
  return true;
}

}  // namespace

command_line::command_line(std::string program, std::string hint, int argc, char** argv)
    : program_(std::move(program)), hint_(std::move(hint)) {
  // argv[0] is the program itself and is not kept.
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
}

bool command_line::next(std::string& name) {
  if (failed() || at_ >= args_.size()) return false;
  // Kept so fail_switch can name the switch that a fault belongs to.
  name_ = args_[at_++];
  name = name_;
  return true;
}

bool command_line::fail(const std::string& what) {
  // Only the first fault is kept; later calls still return false but leave the message unchanged.
  if (error_.empty()) error_ = program_ + ": " + what;
  return false;
}

bool command_line::fail_switch(const std::string& what) { return fail(name_ + ": " + what); }

bool command_line::fail_unknown() { return fail("unknown switch " + shown_option(name_)); }

std::string command_line::quoted(const std::string& value) {
  std::string out = "'";
  out += shown_argument(value);
  out += '\'';
  return out;
}

int command_line::refuse() const {
  std::fprintf(stderr, "%s\n%s\n", error_.c_str(), hint_.c_str());
  return 2;
}

bool command_line::value(std::string& out, const std::string& allowed) {
  if (failed()) return false;
  // Any next argument is taken as the value, so "--port --rate" reads "--rate" as the port and
  // then fails the range check.
  if (at_ >= args_.size()) return fail_switch("needs a value (" + allowed + ")");
  out = args_[at_++];
  return true;
}

bool command_line::text(std::string& out, const char* allowed) {
  std::string v;
  if (!value(v, allowed)) return false;
  if (v.empty()) return fail_switch(std::string("the value is empty (") + allowed + ")");
  out = v;
  return true;
}

bool command_line::whole(int64_t lo, int64_t hi, int64_t& out) {
  const std::string allowed = range_text(lo, hi);
  std::string v;
  if (!value(v, allowed)) return false;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // strtoll allows leading blanks and a plus sign, so " +5" passes, while "12abc" stops at 'a' and
  // is refused.
  if (v.empty() || end == v.c_str() || *end != '\0' || errno == ERANGE || n < lo || n > hi) {
    return fail_switch(quoted(v) + " is not " + allowed);
  }
  out = n;
  return true;
}

bool command_line::whole_u64(uint64_t& out) {
  std::string v;
  if (!value(v, kU64Text)) return false;
  if (!read_u64(v, out)) return fail_switch(quoted(v) + " is not " + kU64Text);
  return true;
}

bool command_line::environment_u64(const char* variable, uint64_t& out) {
  const char* v = std::getenv(variable);
  // Unset leaves out as it was; set but empty fails in read_u64.
  if (v == nullptr) return true;
  if (!read_u64(v, out)) return fail(std::string(variable) + ": " + quoted(v) + " is not " + kU64Text);
  return true;
}

bool command_line::real(double lo, double hi, double& out) {
  const std::string allowed = real_text(lo, hi);
  std::string v;
  if (!value(v, allowed)) return false;
  errno = 0;
  char* end = nullptr;
  const double n = std::strtod(v.c_str(), &end);
  // strtod accepts "inf" and "nan", which isfinite refuses; "1e-3" passes for the range 0 to 1.
  if (v.empty() || end == v.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(n) || n < lo || n > hi) {
    return fail_switch(quoted(v) + " is not " + allowed);
  }
  out = n;
  return true;
}

bool command_line::readable_file(std::string& out, const char* what) {
  std::string v;
  if (!text(v, what)) return false;
  const std::string why = unreadable(v);
  if (!why.empty()) return fail_switch("cannot read " + shown_argument(v) + ": " + why);
  out = v;
  return true;
}

// Opened for reading, not read: a byte read from a pipe (--ts /dev/stdin)
// would be gone for the reader that follows.
std::string command_line::unreadable(const std::string& path) {
  // Only opened to learn whether it can be: nothing is read, and the descriptor is closed before
  // returning.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    // A directory opens read-only on POSIX, so fstat is needed to refuse it.
    why = std::strerror(EISDIR);
  }
  ::close(fd);
  return why;
}

bool command_line::read_file(const std::string& path, std::vector<unsigned char>& out, std::string& why) {
  out.clear();
  why = unreadable(path);
  if (!why.empty()) return false;
  // Opened again because unreadable closed its own descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // Straight into the vector, in large reads: the file may be many
  // megabytes, and the broadcaster serves only once it has it.
  struct stat st {};
  size_t have = 0;
  // Sized from fstat. A pipe or unknown size starts at 0, and the first one-byte probe then grows
  // the vector.
  out.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  for (;;) {
    // Grown only when the file is longer than it was (or its size unknown).
    unsigned char probe = 0;
    // When the vector is full, a one-byte probe tells the end of the file (0) from more data
    // without a large buffer. A 10-byte file reads 10 bytes, then the probe returns 0 and the loop
    // stops.
    const bool full = have == out.size();
    const ssize_t n = full ? ::read(fd, &probe, 1) : ::read(fd, out.data() + have, out.size() - have);
    if (full && n > 0) {
      // Grows by 1 MiB and keeps the probed byte, so nothing read is lost.
      out.resize(out.size() + (1 << 20));
      out[have++] = probe;
      continue;
    }
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::strerror(errno);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  // Trims the unused tail of a 1 MiB step to the bytes actually read.
  out.resize(have);
  return why.empty();
}

bool command_line::is_address(const std::string& text) {
  boost::system::error_code error;
  // make_address accepts IPv4 and IPv6 text; the error code avoids an exception.
  boost::asio::ip::make_address(text, error);
  return !error;
}
