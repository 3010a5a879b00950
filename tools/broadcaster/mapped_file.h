#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The bytes of a file the broadcaster serves, read-only. A regular file is
// mapped: nothing of it is read until a page is touched, so a file of any
// size is at hand at once, and the copies of a configuration share it. A
// file that cannot be mapped (a pipe, a device) is read whole instead. The
// file must not be truncated while it is served (a page past its new end
// can no longer be read).
// Made once by the program's main(); read only after, from any thread; no locks.
class mapped_file {
 public:
  // The file at path, or null with why filled ("No such file or directory")
  // when it cannot be opened, mapped or read. An empty file gives no bytes.
  static std::shared_ptr<const mapped_file> open(const std::string& path, std::string& why);

  ~mapped_file();
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  std::span<const unsigned char> bytes() const;
  // True when the bytes are the file mapped (not a copy read from it).
  bool mapped() const { return base_ != nullptr; }

 private:
  mapped_file() = default;

  void* base_ = nullptr;  // the mapping, or null
  size_t size_ = 0;       // its length
  std::vector<unsigned char> read_;  // the bytes of a file that is not mapped
};
