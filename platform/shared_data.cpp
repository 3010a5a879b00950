/*
 * Wraps a byte buffer with its size and a release function, which the destructor calls. copy
 * allocates and copies, then adopts the copy; adopt with a unique_ptr hands over a new[] buffer
 * that is freed with delete[].
 */
#include "platform/shared_data.h"

#include <cstring>

namespace platform {

namespace {
void release_array(uint8_t* bytes) { delete[] bytes; }
}  // namespace

shared_data::shared_data(uint8_t* bytes, size_t size, releaser release)
    : bytes_(bytes), size_(size), release_(release) {}

shared_data::~shared_data() {
  if (bytes_ != nullptr && release_ != nullptr) release_(bytes_);
}

data_ref shared_data::copy(const uint8_t* bytes, size_t size) {
  // At least one byte is allocated, so the buffer is non-null even for size 0.
  std::unique_ptr<uint8_t[]> own(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(own.get(), bytes, size);
  return adopt(std::move(own), size);
}

data_ref shared_data::adopt(std::unique_ptr<uint8_t[]> bytes, size_t size) {
  return adopt(bytes.release(), size, &release_array);
}

data_ref shared_data::adopt(uint8_t* bytes, size_t size, releaser release) {
  return data_ref(new shared_data(bytes, size, release));
}

bool shared_data::equals(const shared_data& other) const {
  return size_ == other.size_ && (size_ == 0 || std::memcmp(bytes_, other.bytes_, size_) == 0);
}

}  // namespace platform
