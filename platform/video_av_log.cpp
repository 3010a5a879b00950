/*
 * Installs a libavutil log callback once per process. The callback formats each message into a
 * line, trims trailing newlines and writes it to the project log.
 */
#include "platform/video_av_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "core/common/logging.h"

namespace platform {

namespace {

void forward(void* avcl, int level, const char* fmt, va_list vl) {
  // Messages finer than verbose are dropped. Verbose and info go out at level 1, warnings and
  // worse at level 3.
  if (level > AV_LOG_VERBOSE) return;
  const int ours = level <= AV_LOG_WARNING ? 3 : 1;
  if (!LogWriter::enabled(ours, 0)) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &prefix);
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  if (n > 0) PELK_LOG(ours, 0) << "media library: " << line;
}

}  // namespace

void route_media_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&forward); });
}

}  // namespace platform
