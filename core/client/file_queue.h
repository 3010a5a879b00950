#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "core/client/progressive_queue.h"

// A progressive store whose slots live in a cache file, slot n at byte
// n x 1452. The file is either the caller's (kept open) or one the store
// created in a named directory (closed and removed with the store).
// No lock: see progressive_queue.
class file_queue : public progressive_queue {
 public:
  // Over the caller's open file, which must outlive the store.
  file_queue(int capacity_bytes, progressive_queue_provider* provider, FILE* file);
  ~file_queue() override;

  // A store over a new cache file in directory: a fresh name, opened with
  // O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600; null, logged, when none can
  // be made.
  static std::unique_ptr<file_queue> create(std::string const& directory, int capacity_bytes,
                                            progressive_queue_provider* provider);
  // Creates and opens a new private cache file at path (O_CREAT | O_EXCL |
  // O_NOFOLLOW, mode 0600); null when it cannot, exists telling whether
  // something is already there.
  static FILE* open_new_file(std::string const& path, bool& exists);
  // The cache file's path when the store made it, else empty.
  std::string const& path() const { return path_; }

 protected:
  bool write(unsigned slot, unsigned char* data, int len) override;
  int read(unsigned slot, unsigned char* dst, int len) override;

 private:
  FILE* file_;
  std::string path_;  // set when the store owns the file
};
