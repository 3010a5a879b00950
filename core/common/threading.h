#pragma once

namespace Utils {

// Thread naming. Linux keeps at most 15 bytes of a thread's name, so longer
// names are cut there; callers keep the full name for their logs.
class Threading {
 public:
  static void set_current_thread_name(const char* name);
};

}  // namespace Utils
