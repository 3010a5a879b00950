#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_program.h"

namespace pelk_test {

// pelk-broadcaster (the program at path) with these switches on an
// ephemeral loopback port, bounded to two minutes should the test not stop
// it; port is where it serves once it does (0 when it did not start).
// One thread uses an object.
struct broadcaster_program {
  broadcaster_program(const std::string& path, std::vector<std::string> args)
      : program(with_defaults(path, std::move(args))) {
    std::string line;
    const std::string prefix = "pelk-broadcaster: serving on 127.0.0.1:";
    while (program.read_line(line, 20000)) {
      if (line.rfind(prefix, 0) == 0) {
        port = static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
        break;
      }
    }
  }
  static std::vector<std::string> with_defaults(const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    for (const char* a : {"--address", "127.0.0.1", "--port", "0", "--duration", "120"}) args.push_back(a);
    return args;
  }
  // A URL of one of its channels, with the user name and password it takes.
  std::string url(const std::string& channel) const {
    return "pelk://cat:pw@127.0.0.1:" + std::to_string(port) + "/" + channel;
  }
  child_program program;
  uint16_t port = 0;
};

}  // namespace pelk_test
