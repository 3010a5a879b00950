#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pelk_test {

// A directory of the test's own under /tmp, removed with the files named
// through file() at the end; dir is empty when it could not be made.
struct scratch_dir {
  explicit scratch_dir(const char* prefix = "pelk_test") {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    const char* d = mkdtemp(tmpl.data());
    dir = d ? d : "";
  }
  ~scratch_dir() {
    for (const std::string& f : files) ::unlink(f.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  // The path of a file named name in the directory, removed at the end.
  std::string file(const std::string& name) {
    files.push_back(dir + "/" + name);
    return files.back();
  }
  std::string dir;
  std::vector<std::string> files;
};

}  // namespace pelk_test
