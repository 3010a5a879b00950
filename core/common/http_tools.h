#pragma once

#include <string>

// Text helpers of the certificate check. Stateless; any thread.
class http_tools {
 public:
  // Decodes base64 text in groups of four characters. A character outside
  // the alphabet is not skipped: it takes its place in the group with the
  // value 0. The first '=' ends the text: at the third place of a group it
  // leaves one byte, at the fourth two, earlier none. A final group of fewer
  // than four characters without '=' yields nothing.
  static std::string base64_decode(const std::string& text);
};
