/*
 * Turns compressed audio frames into PCM chunks for the renderer. initWithSettings reads the
 * codec, channel count, sampling rate and samples per frame from the settings, builds the platform
 * converter, sizes one decode buffer and announces the output format through sendSetup. Each
 * decode call hands one frame's payload to the converter through inInputDataProc, drains the
 * converter into the decode buffer pass by pass, and appends each pass into one allocation that
 * becomes the chunk sent on. The input_record is the only state the input routine sees, and
 * setting its size to 0 marks the payload as taken.
 */
#include "player/appleAudioDecoder.h"

#include <algorithm>
#include <cstring>

#include "client_sdk/pelk_sdk_keys.h"
#include "core/common/logging.h"

namespace {

// A missing key reads as 0, so a missing channel count or samples-per-frame later gives a decode
// buffer of 0 bytes.
uint32_t uint_for(const platform::dictionary& d, const char* key) {
  const auto n = d.number_for(key);
  return n ? n->uint32_value() : 0;
}

// Only codes 0, 1 and 2 map to a converter input format.
uint32_t format_id_for_codec(uint32_t codec) {
  switch (codec) {
    case 0:
      return platform::audio_format_id::mpeg4_aac;
    case 1:
      return platform::audio_format_id::mpeg_layer3;
    case 2:
      return platform::audio_format_id::ac3;
    default:
      return 0;  // no converter can be made
  }
}

}  // namespace

appleAudioDecoder::appleAudioDecoder(platform::dictionary_ref settings) : audioDecoder(std::move(settings)) {}

appleAudioDecoder::~appleAudioDecoder() { audio_converter_.reset(); }

std::shared_ptr<appleAudioDecoder> appleAudioDecoder::initWithSettings(platform::dictionary_ref settings,
                                                                       std::weak_ptr<audioDecoderDelegate> delegate) {
  std::shared_ptr<appleAudioDecoder> d(new appleAudioDecoder(std::move(settings)));
  d->setDelegate(std::move(delegate));
  // The result is not checked here; decode tests audio_converter_ instead.
  d->setupAudioConverter();  // without a converter every frame is dropped
  return d;
}

// The input format and samples per frame are stored before the converter is made, so a failed call
// still changes them while audio_converter_ stays empty and the delegate gets no set-up.
bool appleAudioDecoder::setupAudioConverter() {
  const platform::dictionary_ref s = settings();
  if (!s) return false;
  const uint32_t codec = uint_for(*s, pelkAudioParamCodecKey);
  const uint32_t channels = uint_for(*s, pelkAudioParamChannelsKey);
  const auto rate_number = s->number_for(pelkAudioParamSamplingRateKey);
  const double rate = rate_number ? rate_number->float_value() : 0.0;
  const uint32_t samples_per_frame = uint_for(*s, pelkAudioParamSamplesPerFrame);

  platform::audio_stream_format in;
  in.sample_rate = rate;
  in.format_id = format_id_for_codec(codec);
  in.frames_per_packet = samples_per_frame;
  in.channels_per_frame = channels;
  in_format_ = in;
  out_format_ = pcmFormat(in.sample_rate, in.channels_per_frame);
  samples_per_frame_ = samples_per_frame;

  std::unique_ptr<platform::audio_converter> converter;
  if (platform::audio_converter::create(in_format_, out_format_, converter) != platform::audio_status::ok ||
      !converter)
    return false;
  audio_converter_ = std::move(converter);

  // Four bytes per sample per channel, twice the 16-bit output: 1024 samples in stereo give an
  // 8192-byte buffer.
  const uint64_t buffer_bytes = uint64_t{samples_per_frame} * channels * 4;
  // Sized only while empty, so a later set-up keeps the first size.
  if (decoded_buffer_.empty()) decoded_buffer_.resize(buffer_bytes);
  // The delegate gets one frame's 16-bit PCM in bytes, half the decode buffer: 1024 × 2 × 2 = 4096
  // for the stereo example.
  sendSetup(out_format_, int64_t{samples_per_frame} * channels * 2);
  return true;
}

bool appleAudioDecoder::decode(const std::shared_ptr<PelkFrame>& frame) {
  if (!frame) return false;
  if (!audio_converter_) {
    PELK_LOG(3, 0) << "no audio converter, dropping frame";
    return false;
  }
  // A frame without payload has size 0, so the input routine reports its input used up at the
  // first call.
  const platform::data_ref payload = frame->payload();
  const uint32_t size = payload ? static_cast<uint32_t>(payload->size()) : 0;
  input_record record;
  record.channels = in_format_.channels_per_frame;
  record.size = size;
  record.data = payload ? payload->bytes() : nullptr;
  // The whole payload is described as one packet starting at offset 0.
  record.description.start_offset = 0;
  record.description.variable_frames_in_packet = 0;
  record.description.data_byte_size = size;

  // The frame's PCM is built in one allocation of the decode buffer's size,
  // which becomes the chunk's data without a further copy.
  const size_t limit = decoded_buffer_.size();
  // A decode buffer of 0 bytes still gets a one-byte allocation so the pointer is valid; the chunk
  // then stays empty.
  std::unique_ptr<uint8_t[]> pcm(new uint8_t[limit ? limit : 1]);
  size_t pcm_size = 0;
  bool too_long = false;
  for (;;) {
    platform::audio_buffer_list list;
    list.number_buffers = 1;
    list.buffers[0].number_channels = in_format_.channels_per_frame;
    // The list is rebuilt on every pass because the converter writes the bytes it produced into
    // data_byte_size.
    list.buffers[0].data_byte_size = static_cast<uint32_t>(limit);
    list.buffers[0].data = decoded_buffer_.data();
    uint32_t packets = samples_per_frame_;
    const int32_t status = audio_converter_->fill_complex_buffer(inInputDataProc, &record, &packets, &list, nullptr);
    // kInputUsedUp is taken as the normal end of this frame's input, not as an error.
    if (status != platform::audio_status::ok && status != kInputUsedUp) {
      PELK_LOG(3, 0) << "Error decoding audio stream: " << status << "\n";
      decodeFrameFailed();
      return false;
    }
    if (packets > 0) {
      // n is clamped to the buffer, and the frame's total may not pass limit; once it would,
      // too_long stays set and later passes are read but thrown away.
      const size_t n = std::min<size_t>(list.buffers[0].data_byte_size, limit);
      if (too_long || n > limit - pcm_size) {
        too_long = true;  // the rest of the frame is still drained from the converter
      } else {
        std::memcpy(pcm.get() + pcm_size, decoded_buffer_.data(), n);
        pcm_size += n;
      }
    }
    // A fill that gave nothing without running out of input cannot give more
    // (a decode buffer of 0 bytes).
    if (status == kInputUsedUp || packets == 0) break;
  }
  // An overlong frame is neither sent nor counted as failed.
  if (too_long) return false;

  // The chunk is pcm_size bytes long even though the allocation is limit bytes.
  sendAudioPacketToRenderer(platform::shared_data::adopt(std::move(pcm), pcm_size), frame->PTS(), out_format_,
                            samples_per_frame_);
  return true;
}

// The first call gives the converter the whole payload and zeroes the size; the next call answers
// 0 packets with kInputUsedUp, which ends the fill. The packet description pointer points into the
// record on decode's stack, so it is valid only during that fill.
int32_t appleAudioDecoder::inInputDataProc(platform::audio_converter*, uint32_t* ioNumberDataPackets,
                                           platform::audio_buffer_list* ioData,
                                           platform::audio_stream_packet_description** outDataPacketDescription,
                                           void* inUserData) {
  auto* record = static_cast<input_record*>(inUserData);
  if (record->size == 0) {
    *ioNumberDataPackets = 0;
    return kInputUsedUp;
  }
  if (outDataPacketDescription) *outDataPacketDescription = &record->description;
  ioData->buffers[0].number_channels = record->channels;
  ioData->buffers[0].data_byte_size = record->size;
  ioData->buffers[0].data = const_cast<uint8_t*>(record->data);
  record->size = 0;
  return 0;
}
