#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_stream_format.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace platform {

class audio_converter;

// Called by fill_complex_buffer for more input: set *io_number_packets and
// point io_data's buffer at the packet's bytes (valid until the next call),
// and, when out_packet_descriptions is not null, at one description of it.
// A non-zero answer ends the fill, which passes that status on.
using audio_converter_input_proc = int32_t (*)(audio_converter* converter, uint32_t* io_number_packets,
                                               audio_buffer_list* io_data,
                                               audio_stream_packet_description** out_packet_descriptions,
                                               void* user_data);

// Decodes AAC, MPEG layer 3 or AC-3 packets to 16-bit interleaved PCM
// (libavcodec, then libswresample to the output format). Pulls its input
// through the caller's input routine. One thread at a time; no lock.
class audio_converter {
 public:
  // in: one of the three compressed formats with its sample rate and
  // channels; out: linear PCM, signed 16-bit, interleaved. Answers ok and the
  // converter, or format_not_supported.
  static int32_t create(const audio_stream_format& in, const audio_stream_format& out,
                        std::unique_ptr<audio_converter>& converter);
  ~audio_converter();
  audio_converter(const audio_converter&) = delete;
  audio_converter& operator=(const audio_converter&) = delete;

  // Fills out's single buffer with up to *io_output_packets frames of PCM
  // (never more than its byte size holds), asking input_proc for packets as
  // it needs them. On return *io_output_packets and the buffer's byte size
  // tell what was written. Answers ok when the buffer is full, the input
  // routine's own status when it stopped giving packets, or unspecified when
  // a packet does not decode (that packet's audio is lost).
  int32_t fill_complex_buffer(audio_converter_input_proc input_proc, void* user_data, uint32_t* io_output_packets,
                              audio_buffer_list* out, audio_stream_packet_description* out_packet_descriptions);

 private:
  audio_converter(const audio_stream_format& in, const audio_stream_format& out) : in_(in), out_(out) {}
  bool open_decoder();
  int32_t decode_packet(const uint8_t* data, size_t size);
  bool convert_frame();

  audio_stream_format in_;
  audio_stream_format out_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* resampler_ = nullptr;
  int resampler_format_ = -1;
  int resampler_rate_ = 0;
  int resampler_channels_ = 0;
  std::vector<uint8_t> pending_;  // converted PCM not yet handed out
  size_t pending_offset_ = 0;
};

}  // namespace platform
