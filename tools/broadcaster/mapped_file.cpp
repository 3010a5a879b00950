/*
 * Opens a file for serving. A regular file keeps its descriptor and is read with pread at each
 * request; anything else is read whole at open. read() checks bounds against the size taken at
 * open, then either copies from memory or loops pread, setting the shrank flag when pread returns
 * nothing or fails.
 */
#include "tools/broadcaster/mapped_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/broadcaster/command_line.h"

std::shared_ptr<const mapped_file> mapped_file::open(const std::string& path, std::string& why) {
  why = command_line::unreadable(path);
  if (!why.empty()) return nullptr;
  std::shared_ptr<mapped_file> file(new mapped_file());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // Anything that is not a regular file is read whole through command_line::read_file once its
  // descriptor is closed. fd_ stays -1, which read() takes as the in-memory case.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (!command_line::read_file(path, file->read_, why)) return nullptr;
    file->size_ = file->read_.size();
    return file;
  }
  file->fd_ = fd;
  file->size_ = static_cast<uint64_t>(st.st_size);
  return file;
}

mapped_file::~mapped_file() {
  if (fd_ >= 0) ::close(fd_);
}

bool mapped_file::read(uint64_t offset, unsigned char* out, size_t n) const {
  // Written as n > size_ - offset so that offset + n cannot overflow; for example, size 10, offset
  // 8, n 3 fails.
  if (offset > size_ || n > size_ - offset) return false;
  if (fd_ < 0) {
    if (n > 0) std::memcpy(out, read_.data() + offset, n);
    return true;
  }
  size_t have = 0;
  while (have < n) {
    const ssize_t got = ::pread(fd_, out + have, n - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      shrank_.store(true);
      return false;
    }
    have += static_cast<size_t>(got);
  }
  return true;
}
