#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The switches of a test peer's command line (pelk-broadcaster,
// pelk-feeder), read one at a time with every value checked: a number must
// be written whole (or as a real number where one is allowed), with nothing
// after it, and lie within its range; a switch must have all its values; a
// file must be readable. The first fault is kept as one line that names the
// switch and what it allows; nothing after it is read. A value or an
// argument a fault line quotes is shown masked (shown_argument.h).
// Used by a program's main() only; no threads, no locks.
class command_line {
 public:
  // program: the name errors start with; hint: the short usage line that
  // follows an error.
  command_line(std::string program, std::string hint, int argc, char** argv);

  // The next switch, or false at the end or after a fault.
  bool next(std::string& name);
  // The current switch.
  const std::string& name() const { return name_; }
  // The next value of the current switch; false (a fault recorded) when
  // there is none or it is out of range. `allowed` says in words what the
  // switch takes, for the error line.
  bool text(std::string& out, const char* allowed);
  bool whole(int64_t lo, int64_t hi, int64_t& out);
  template <class T>
  bool whole(int64_t lo, int64_t hi, T& out) {
    int64_t v = 0;
    if (!whole(lo, hi, v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  bool whole_u64(uint64_t& out);
  // The environment variable's value as a whole number from 0 to 2^64-1;
  // out untouched when it is not set; false (a fault naming the variable)
  // when it is set to anything else.
  bool environment_u64(const char* variable, uint64_t& out);
  bool real(double lo, double hi, double& out);
  // A value naming a file that can be opened for reading.
  bool readable_file(std::string& out, const char* what);

  // Records a fault: "program: what" (the first one stays).
  bool fail(const std::string& what);
  // Records a fault about the current switch: "program: --switch: what".
  bool fail_switch(const std::string& what);
  // Records that the current argument is no switch the program takes.
  bool fail_unknown();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // Prints the fault and the usage hint on standard error; returns 2, the
  // exit status of a usage error.
  int refuse() const;

  // Why a file cannot be read ("No such file or directory"), empty when it
  // can; nothing of it is read (a pipe keeps every byte).
  static std::string unreadable(const std::string& path);
  // The whole file in one read; false with why filled when it cannot be read.
  static bool read_file(const std::string& path, std::vector<unsigned char>& out, std::string& why);
  // True when text is an IPv4 or IPv6 address.
  static bool is_address(const std::string& text);
  // A value as a fault line quotes it: in single quotes, with the mask of
  // tools/common/shown_argument.h (a value given in the wrong place may be
  // a URL holding a password).
  static std::string quoted(const std::string& value);

 private:
  bool value(std::string& out, const std::string& allowed);

  std::string program_;
  std::string hint_;
  std::vector<std::string> args_;
  size_t at_ = 0;
  std::string name_;
  std::string error_;
};
