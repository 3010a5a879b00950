#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/buffer_ptr.h"

// An in-memory file of the MPU store: a name, the MPU, movie-fragment and
// sample numbers it belongs to, and its content as pieces in arrival order.
// Never backed by the file system. Owned by the store through a shared_ptr;
// touched only under the owning MPU_tool's mutex, so no lock of its own.
class virtual_file {
 public:
  virtual_file() = default;
  virtual ~virtual_file() = default;
  virtual_file(const virtual_file&) = delete;
  virtual_file& operator=(const virtual_file&) = delete;

  // Appends one piece; the file keeps the handle.
  virtual void push_to_vector(buffer_ptr piece);

  // Total bytes of all pieces.
  size_t size() const;
  // The pieces copied into one contiguous block.
  std::vector<uint8_t> join() const;
  // Copies the pieces, in order, to out (room for size() bytes).
  void copy_to(uint8_t* out) const;

  std::string name;
  uint32_t mpu_seq = 0;
  uint32_t moof_seq = 0;
  uint32_t sample = 0;
  bool is_video = false;
  int64_t created = 0;
  std::vector<buffer_ptr> pieces;
  bool complete = false;
};

using virtual_file_factory = std::shared_ptr<virtual_file> (*)();
