// The string-list reader; a list read whole must write back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/network/string_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> list;
  const int taken = string_list::read(data, size, list);
  if (taken < 0) return 0;
  if (static_cast<size_t>(taken) > size) std::abort();
  std::vector<unsigned char> out(static_cast<size_t>(taken));
  if (string_list::write(out.data(), out.size(), list) != taken) std::abort();
  if (taken && std::memcmp(out.data(), data, out.size()) != 0) std::abort();
  return 0;
}
