#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace platform {

class shared_data;
using data_ref = std::shared_ptr<const shared_data>;

// Immutable bytes shared by reference: a frame's payload, a parameter set in a
// format dictionary. Made by copying or by adopting an allocation (no copy);
// the bytes are freed with the last reference. Immutable, so any thread.
class shared_data {
 public:
  using releaser = void (*)(uint8_t* bytes);

  // A copy of `size` bytes at `bytes` (null only with size 0).
  static data_ref copy(const uint8_t* bytes, size_t size);
  static data_ref copy(std::span<const uint8_t> bytes) { return copy(bytes.data(), bytes.size()); }
  // Takes ownership of an allocation made with new uint8_t[]: no copy is made.
  static data_ref adopt(std::unique_ptr<uint8_t[]> bytes, size_t size);
  // Takes ownership of `bytes`, freed by `release` with the last reference.
  static data_ref adopt(uint8_t* bytes, size_t size, releaser release);

  ~shared_data();
  shared_data(const shared_data&) = delete;
  shared_data& operator=(const shared_data&) = delete;

  const uint8_t* bytes() const { return bytes_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {bytes_, size_}; }
  bool equals(const shared_data& other) const;

 private:
  shared_data(uint8_t* bytes, size_t size, releaser release);

  uint8_t* bytes_;
  size_t size_;
  releaser release_;
};

}  // namespace platform
