#pragma once

namespace pelk {

// When a server replaces one client session by another (the pull request's
// replace block): the replaced session leaves at once and the new one takes
// over with its stream information, or the switch waits for a synchronised
// point (the new stream's first presentation time, or the old stream's end).
enum replace_exit_mode {
  replace_exit_immediate = 0,
  replace_exit_synchronised = 1,
};

}  // namespace pelk
