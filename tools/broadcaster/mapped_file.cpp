#include "tools/broadcaster/mapped_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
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
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (!command_line::read_file(path, file->read_, why)) return nullptr;
    return file;
  }
  if (st.st_size > 0) {
    void* base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) {
      why = std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
    file->base_ = base;
    file->size_ = static_cast<size_t>(st.st_size);
  }
  // The mapping stays valid once the descriptor is closed.
  ::close(fd);
  return file;
}

mapped_file::~mapped_file() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

std::span<const unsigned char> mapped_file::bytes() const {
  if (base_ != nullptr) return {static_cast<const unsigned char*>(base_), size_};
  return {read_.data(), read_.size()};
}
