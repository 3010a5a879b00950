/*
 * Names the calling thread with pthread_setname_np, copying at most 15 bytes into a zeroed buffer
 * so the name always ends in a NUL.
 */
#include "core/common/threading.h"

#include <pthread.h>

#include <cstring>

namespace Utils {

void Threading::set_current_thread_name(const char* name) {
  if (name == nullptr) return;
  char buf[16] = {};
  std::strncpy(buf, name, 15);
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace Utils
