#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/common/pattern_matcher.h"

// Input: a pattern, a line break, the data (a certificate name against a host).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  const std::string pattern = in.substr(0, cut);
  const std::string text = cut == std::string::npos ? std::string() : in.substr(cut + 1);
  pattern_matcher m("*");
  m.process_pattern(pattern);
  std::map<std::string, std::string> captures;
  m.process_data(text, captures);
  return 0;
}
