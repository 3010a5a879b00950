#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The bytes of a file the broadcaster serves, read-only. A regular file is
// read where its bytes are sent (pread), not before: a file of any size is
// at hand at once, and the copies of a configuration share it. A file that
// cannot be read at an offset (a pipe, a device) is read whole instead.
// A regular file that becomes shorter while it is served is noticed by the
// read that asks for bytes past its new end (read() says false, shrank()
// holds from then on), not by a signal: a mapping of the file would raise
// SIGBUS there, with no way to check before touching a page that holds
// whatever the file still has at that moment.
// Made once by the program's main(); read after from any thread (pread
// needs no lock; the flag is atomic).
class mapped_file {
 public:
  // The file at path, or null with why filled ("No such file or directory")
  // when it cannot be opened or read. An empty file gives no bytes.
  static std::shared_ptr<const mapped_file> open(const std::string& path, std::string& why);

  ~mapped_file();
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  // The file's length when it was opened.
  uint64_t size() const { return size_; }
  // n bytes from offset into out; false when they lie past size() or the
  // file no longer holds them (it became shorter, or a read failed).
  bool read(uint64_t offset, unsigned char* out, size_t n) const;
  // A read found the file shorter than it was (or failing).
  bool shrank() const { return shrank_.load(); }
  // True when the bytes are read from the file where they are needed (not a
  // copy made at open).
  bool on_demand() const { return fd_ >= 0; }

 private:
  mapped_file() = default;

  int fd_ = -1;                      // the regular file, or -1
  uint64_t size_ = 0;                // its length at open
  std::vector<unsigned char> read_;  // the bytes of a file that is not read on demand
  mutable std::atomic<bool> shrank_{false};
};
