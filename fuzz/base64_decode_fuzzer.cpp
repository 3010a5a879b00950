/*
 * Decodes arbitrary bytes as base64 and traps when the output exceeds three bytes per four input
 * bytes, plus two.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/http_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out = http_tools::base64_decode(std::string(reinterpret_cast<const char*>(data), size));
  if (out.size() > size / 4 * 3 + 2) __builtin_trap();
  return 0;
}
