#pragma once

#include <string>

namespace reflector {

// One reflector a pushed stream may be forwarded to, as the owner of a push
// hands it over. A plain record.
struct node {
  std::string address;
  unsigned short port = 0;
};

}  // namespace reflector
