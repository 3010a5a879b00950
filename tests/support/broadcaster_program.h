#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_program.h"

namespace pelk_test {

// pelk-broadcaster run as a program with these switches on an ephemeral
// loopback port, for the tests of the command-line programs: its port once
// it serves (0 when it did not start). Stopped with the object at the
// latest, and after 120 s should a test not stop it.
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
  // pelk://cat:pw@127.0.0.1:PORT/channel
  std::string url(const std::string& channel) const {
    return "pelk://cat:pw@127.0.0.1:" + std::to_string(port) + "/" + channel;
  }
  child_program program;
  uint16_t port = 0;
};

}  // namespace pelk_test
