#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Writes 16-bit PCM to a WAV file; the sizes in the header are brought up to
// date by close (and the destructor). One thread at a time.
class audio_wav_writer {
 public:
  audio_wav_writer() = default;
  ~audio_wav_writer() { close(); }
  audio_wav_writer(const audio_wav_writer&) = delete;
  audio_wav_writer& operator=(const audio_wav_writer&) = delete;

  // False when the file cannot be made.
  bool open(const std::string& path, uint32_t rate, uint32_t channels);
  bool is_open() const { return file_ != nullptr; }
  void write(const int16_t* samples, size_t frames);
  void close();

 private:
  void write_header();

  std::FILE* file_ = nullptr;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  uint64_t data_bytes_ = 0;
};

}  // namespace platform
