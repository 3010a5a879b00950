/*
 * Backs the progressive slots with a stdio file, slot n at byte n x kSlotBytes. create finds a
 * fresh name and opens it through open_new_file; the store then closes and removes that file when
 * destroyed, while a file passed in is only used. write and read seek to the slot before each
 * transfer.
 */
#include "core/client/file_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/common/logging.h"

file_queue::file_queue(int capacity_bytes, progressive_queue_provider* provider, FILE* file)
    : progressive_queue(capacity_bytes, provider), file_(file) {}

file_queue::~file_queue() {
  // A caller's file has an empty path_ and stays open.
  if (!path_.empty()) {
    std::fclose(file_);
    ::unlink(path_.c_str());
  }
}

FILE* file_queue::open_new_file(std::string const& path, bool& exists) {
  exists = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    // EEXIST makes create try another name; any other error is logged and ends it.
    exists = errno == EEXIST;
    if (!exists) PELK_LOG(4, 0) << "file_queue::open_new_file - cannot create the cache file: " << std::strerror(errno);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "w+b");
  // The descriptor and the file just created are removed, so a failed open leaves nothing behind.
  if (!f) {
    ::close(fd);
    ::unlink(path.c_str());
    PELK_LOG(4, 0) << "file_queue::open_new_file - cannot open the cache file";
  }
  return f;
}

std::unique_ptr<file_queue> file_queue::create(std::string const& directory, int capacity_bytes,
                                               progressive_queue_provider* provider) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // Up to 16 names are tried; the pid, a process-wide counter and a random number make a clash
  // unlikely, and O_EXCL catches the rest.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = directory + "/pelk_progressive_" + std::to_string(::getpid()) + "_" +
                       std::to_string(counter.fetch_add(1)) + "_" + std::to_string(rd()) + ".cache";
    bool exists = false;
    FILE* f = open_new_file(path, exists);
    if (exists) continue;
    if (!f) return nullptr;
    auto q = std::make_unique<file_queue>(capacity_bytes, provider, f);
    q->path_ = std::move(path);
    PELK_LOG(2, 0) << "file_queue::create - cache file " << q->path_;
    return q;
  }
  PELK_LOG(4, 0) << "file_queue::create - no free cache file name in " << directory;
  return nullptr;
}

bool file_queue::write(unsigned slot, unsigned char* data, int len) {
  if (!file_ || !length_fits("write", slot, len)) return false;
  // Seeking before every transfer also meets the stdio rule that a read must not follow a write on
  // the same stream without a seek between them.
  if (std::fseek(file_, static_cast<long>(slot) * kSlotBytes, SEEK_SET) != 0) return false;
  return std::fwrite(data, 1, static_cast<size_t>(len), file_) == static_cast<size_t>(len);
}

int file_queue::read(unsigned slot, unsigned char* dst, int len) {
  if (!file_ || !length_fits("read", slot, len)) return 0;
  if (std::fseek(file_, static_cast<long>(slot) * kSlotBytes, SEEK_SET) != 0) return 0;
  // The count can be short at the end of the file.
  return static_cast<int>(std::fread(dst, 1, static_cast<size_t>(len), file_));
}
