// Drives the MPU tool with MPU payloads and reads frames and media
// descriptions out of its store between them.
//
// Input: one flags byte (bit 0: ADTS headers, bit 1: start codes, bit 2:
// pieces through the file's own append), then records: a kind byte (bit 0:
// take every frame after this payload, bit 1: read both media descriptions
// first), a 16-bit little-endian length and the payload. MPU times are known
// for even MPU numbers only, so both paths of the time lookup run.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/buffer_impl.h"
#include "core/flow/MPU_tool.h"
#include "fuzz/fuzz_input.h"

namespace {

std::shared_ptr<virtual_file> new_file() { return std::make_shared<virtual_file>(); }

void drain(MPU_tool& tool, PELK_MEDIA_INFO& video, PELK_MEDIA_INFO& audio, bool info) {
  if (info) {
    tool.get_file_info(&video, true);
    tool.get_file_info(&audio, false);
  }
  const MPU_tool::mpu_time_lookup lookup = [](unsigned mpu) -> uint64_t {
    return (mpu & 1) ? 0 : 65536000ull + mpu;
  };
  buffer_ptr frame;
  bool is_video = false;
  long long pts = 0;
  for (int i = 0; i < 4096; ++i) {
    const bool got = tool.get_next_frame(frame, &is_video, video, audio, &pts, lookup);
    if (frame) fuzz::touch(frame);
    if (!got && !tool.get_oldest_file()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  const uint8_t* flags = nullptr;
  if (!in.take(1, flags)) return 0;
  MPU_tool tool((flags[0] & 4) != 0, &new_file);
  tool.config((flags[0] & 1) != 0, (flags[0] & 2) != 0);
  PELK_MEDIA_INFO video{}, audio{};
  uint8_t kind = 0;
  const uint8_t* body = nullptr;
  size_t n = 0;
  while (in.take_record(kind, body, n)) {
    buffer_ptr packet(new buffer_impl(static_cast<unsigned>(n)));
    if (n) std::memcpy(packet.data(), body, n);
    packet.set_payload_size(static_cast<unsigned>(n));
    tool.handle_mpu_packet("", packet, "");
    if (kind & 1) drain(tool, video, audio, (kind & 2) != 0);
  }
  drain(tool, video, audio, true);
  return 0;
}
