/*
 * Writes 16-bit PCM into a WAV file. open writes a 44-byte header with zero sizes, and write
 * appends whole frames and counts their bytes. close, which open also calls first, rewrites the
 * header with the counted size before closing the file.
 */
#include "platform/audio_wav_writer.h"

#include <algorithm>

namespace platform {

namespace {
// Stores the low n bytes of v, least significant first.
void put_le(uint8_t* p, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

bool audio_wav_writer::open(const std::string& path, uint32_t rate, uint32_t channels) {
  // Finishes any file already open, so its header holds its real size.
  close();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  rate_ = rate;
  channels_ = channels;
  data_bytes_ = 0;
  write_header();
  return true;
}

void audio_wav_writer::write_header() {
  uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  // The RIFF sizes are 32-bit; a longer recording keeps the largest size.
  const uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(data_bytes_, 0xFFFFFFFFu - 36));
  put_le(h + 4, 36 + data, 4);
  put_le(h + 16, 16, 4);
  put_le(h + 20, 1, 2);  // PCM
  put_le(h + 22, channels_, 2);
  put_le(h + 24, rate_, 4);
  // Byte rate: 48000 Hz stereo gives 48000 * 2 * 2 = 192000.
  put_le(h + 28, rate_ * channels_ * 2, 4);
  put_le(h + 32, channels_ * 2, 2);
  put_le(h + 34, 16, 2);
  h[36] = 'd', h[37] = 'a', h[38] = 't', h[39] = 'a';
  put_le(h + 40, data, 4);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, file_);
  // Back to the end, so the next frames follow the data written so far.
  std::fseek(file_, 0, SEEK_END);
}

void audio_wav_writer::write(const int16_t* samples, size_t frames) {
  if (!file_) return;
  // WAV samples are little-endian, as is every machine this runs on.
  const size_t n = std::fwrite(samples, sizeof(int16_t) * channels_, frames, file_);
  data_bytes_ += n * sizeof(int16_t) * channels_;
}

void audio_wav_writer::close() {
  if (!file_) return;
  write_header();
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace platform
