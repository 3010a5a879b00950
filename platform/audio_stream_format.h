#pragma once

#include <cstdint>

namespace platform {

// The description of an audio stream that the converter and the audio queue
// take, field for field the platform's stream description, with its format
// codes (four characters held as a number).
struct audio_stream_format {
  double sample_rate = 0;
  uint32_t format_id = 0;
  uint32_t format_flags = 0;
  uint32_t bytes_per_packet = 0;
  uint32_t frames_per_packet = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
  uint32_t reserved = 0;
};

namespace audio_format_id {
constexpr uint32_t linear_pcm = 0x6C70636D;   // 'lpcm'
constexpr uint32_t mpeg4_aac = 0x61616320;    // 'aac '
constexpr uint32_t mpeg_layer3 = 0x2E6D7033;  // '.mp3'
constexpr uint32_t ac3 = 0x61632D33;          // 'ac-3'
}  // namespace audio_format_id

// Linear PCM flag: signed integer samples (native byte order, interleaved).
constexpr uint32_t audio_format_flag_is_signed_integer = 4;

// Interleaved 16-bit signed linear PCM at this rate and channel count.
inline audio_stream_format pcm16_format(double sample_rate, uint32_t channels) {
  audio_stream_format f;
  f.sample_rate = sample_rate;
  f.format_id = audio_format_id::linear_pcm;
  f.format_flags = audio_format_flag_is_signed_integer;
  f.bytes_per_packet = 2 * channels;
  f.frames_per_packet = 1;
  f.bytes_per_frame = 2 * channels;
  f.channels_per_frame = channels;
  f.bits_per_channel = 16;
  return f;
}

// Status codes of the audio platform calls, the platform's own numbers.
namespace audio_status {
constexpr int32_t ok = 0;
constexpr int32_t unspecified = 0x77686174;           // 'what'
constexpr int32_t format_not_supported = 0x666D743F;  // 'fmt?'
constexpr int32_t invalid_input_size = 0x696E737A;    // 'insz'
constexpr int32_t queue_invalid_buffer = -66687;
constexpr int32_t queue_buffer_empty = -66686;
constexpr int32_t queue_disposal_pending = -66678;
constexpr int32_t queue_invalid_property = -66682;
constexpr int32_t queue_invalid_parameter = -66676;
constexpr int32_t queue_cannot_start = -66681;
constexpr int32_t queue_invalid_run_state = -66668;
constexpr int32_t queue_buffer_in_queue = -66679;
constexpr int32_t queue_invalid_property_size = -66683;
}  // namespace audio_status

// One buffer of audio bytes; interleaved formats use one per list.
struct audio_buffer {
  uint32_t number_channels = 0;
  uint32_t data_byte_size = 0;
  void* data = nullptr;
};

struct audio_buffer_list {
  uint32_t number_buffers = 1;
  audio_buffer buffers[1];
};

// Where a compressed packet lies in a buffer of packets.
struct audio_stream_packet_description {
  int64_t start_offset = 0;
  uint32_t variable_frames_in_packet = 0;
  uint32_t data_byte_size = 0;
};

}  // namespace platform
