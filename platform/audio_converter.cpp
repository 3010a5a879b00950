/*
 * Turns compressed AAC, MPEG layer 3 or AC-3 packets into 16-bit interleaved PCM. create checks
 * both formats and opens a libavcodec decoder; fill_complex_buffer then loops: it hands out
 * converted PCM left in pending_, otherwise takes the next decoded frame and resamples it into
 * pending_ through convert_frame, otherwise asks the caller's input routine for a packet and sends
 * it to the decoder. The resampler is built on the first frame and rebuilt whenever the decoded
 * frame's format, rate or channel count changes.
 */
#include "platform/audio_converter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "core/common/logging.h"
#include "platform/video_av_log.h"

namespace platform {

namespace {

// AudioSpecificConfig of AAC LC (ISO/IEC 14496-3 1.6.2.1) for a rate and a
// channel count, so raw AAC frames decode without an ADTS header.
std::vector<uint8_t> aac_lc_config(uint32_t rate, uint32_t channels) {
  // Position in this table is the 4-bit sampling frequency index written into the config; a rate
  // not listed gets the escape index 15 and is written out in full.
  static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
  uint32_t index = 15;
  for (uint32_t i = 0; i < std::size(kRates); ++i) {
    if (kRates[i] == rate) index = i;
  }
  // Fields are packed most significant first into bits, with count tracking their total width. For
  // 44100 Hz stereo: 2 in 5 bits, index 4 in 4 bits, channels 2 in 4 bits, 3 zero bits, giving 16
  // bits, 0x1210, so the bytes 0x12 0x10.
  uint64_t bits = 2;  // audioObjectType: AAC LC
  int count = 5;
  bits = bits << 4 | index;
  count += 4;
  // An unlisted rate such as 50000 adds its 24-bit value after the escape index, making 40 bits
  // and 5 bytes in all.
  if (index == 15) {
    bits = bits << 24 | (rate & 0xFFFFFF);
    count += 24;
  }
  bits = bits << 4 | (channels & 0xF);  // channelConfiguration
  bits <<= 3;                           // GASpecificConfig: 1024 frames, no core coder, no extension
  count += 7;
  const int bytes = (count + 7) / 8;
  // Moves the last field up against the end of a whole byte, so any unused low bits of the final
  // byte are zero.
  bits <<= bytes * 8 - count;
  std::vector<uint8_t> out(bytes);
  // Bytes come out big-endian, the first byte holding the top 8 of the packed bits.
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * (bytes - 1 - i)));
  return out;
}

}  // namespace

int32_t audio_converter::create(const audio_stream_format& in, const audio_stream_format& out,
                                std::unique_ptr<audio_converter>& converter) {
  // Cleared first so every failure path leaves the caller with no converter.
  converter.reset();
  // The output must be interleaved signed 16-bit PCM with 1 to 8 channels, so a frame is 2 bytes
  // per channel, e.g. 4 bytes for stereo.
  const bool pcm_out = out.format_id == audio_format_id::linear_pcm &&
                       (out.format_flags & audio_format_flag_is_signed_integer) && out.bits_per_channel == 16 &&
                       out.channels_per_frame > 0 && out.channels_per_frame <= 8 &&
                       out.bytes_per_frame == 2 * out.channels_per_frame && out.sample_rate >= 1;
  const bool known_in = in.format_id == audio_format_id::mpeg4_aac || in.format_id == audio_format_id::mpeg_layer3 ||
                        in.format_id == audio_format_id::ac3;
  // Rates are limited to 1 Hz through 384000 Hz on both sides; the input needs 1 to 8 channels.
  if (!pcm_out || !known_in || in.channels_per_frame == 0 || in.channels_per_frame > 8 || in.sample_rate < 1 ||
      in.sample_rate > 384000 || out.sample_rate > 384000) {
    return audio_status::format_not_supported;
  }
  std::unique_ptr<audio_converter> c(new audio_converter(in, out));
  route_media_library_log();
  // On failure c is destroyed here, and its destructor frees whatever open_decoder had managed to
  // allocate.
  if (!c->open_decoder()) return audio_status::format_not_supported;
  converter = std::move(c);
  return audio_status::ok;
}

bool audio_converter::open_decoder() {
  // Anything other than AAC or MP3 maps to AC-3; create has already refused every other format.
  const AVCodecID id = in_.format_id == audio_format_id::mpeg4_aac     ? AV_CODEC_ID_AAC
                       : in_.format_id == audio_format_id::mpeg_layer3 ? AV_CODEC_ID_MP3
                                                                       : AV_CODEC_ID_AC3;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return false;
  context_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  // Returning here leaves any allocation that did succeed for the destructor to free.
  if (!context_ || !packet_ || !frame_) return false;
  // Rate and channel layout are set before avcodec_open2 so the decoder knows the stream's shape
  // before its first packet, since raw AAC has no header that carries it.
  context_->sample_rate = static_cast<int>(in_.sample_rate);
  av_channel_layout_default(&context_->ch_layout, static_cast<int>(in_.channels_per_frame));
  if (id == AV_CODEC_ID_AAC) {
    const auto config = aac_lc_config(static_cast<uint32_t>(in_.sample_rate), in_.channels_per_frame);
    // libavcodec wants extradata followed by zeroed padding; av_mallocz gives both, and the
    // context takes ownership, freeing it in avcodec_free_context.
    context_->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context_->extradata) return false;
    std::memcpy(context_->extradata, config.data(), config.size());
    context_->extradata_size = static_cast<int>(config.size());
  }
  return avcodec_open2(context_, codec, nullptr) == 0;
}

audio_converter::~audio_converter() {
  // Each free call takes the member's address, accepts a null pointer and resets the member, so a
  // converter that was only partly opened is torn down the same way.
  swr_free(&resampler_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

// Converts frame_ into pending_; false when the resampler cannot be made.
bool audio_converter::convert_frame() {
  const int channels = frame_->ch_layout.nb_channels;
  // A decoder may change sample format, rate or channel count from one frame to the next; the
  // resampler is rebuilt only on such a change.
  if (!resampler_ || resampler_format_ != frame_->format || resampler_rate_ != frame_->sample_rate ||
      resampler_channels_ != channels) {
    swr_free(&resampler_);
    AVChannelLayout out_layout;
    av_channel_layout_default(&out_layout, static_cast<int>(out_.channels_per_frame));
    // Output is always interleaved signed 16-bit at out_'s rate and channel count, whatever layout
    // the decoder produces.
    const int rc = swr_alloc_set_opts2(&resampler_, &out_layout, AV_SAMPLE_FMT_S16, static_cast<int>(out_.sample_rate),
                                       &frame_->ch_layout, static_cast<AVSampleFormat>(frame_->format),
                                       frame_->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    if (rc < 0 || swr_init(resampler_) < 0) {
      swr_free(&resampler_);
      return false;
    }
    resampler_format_ = frame_->format;
    resampler_rate_ = frame_->sample_rate;
    resampler_channels_ = channels;
  }
  // Upper bound on what this frame can produce, buffered resampler samples included; space is
  // reserved for that many frames.
  const int room = swr_get_out_samples(resampler_, frame_->nb_samples);
  if (room < 0) return false;
  const size_t frame_bytes = 2 * out_.channels_per_frame;
  // Compacts away the PCM that fill_complex_buffer has already copied out before appending, so
  // pending_ does not grow without limit.
  if (pending_offset_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pending_offset_));
    pending_offset_ = 0;
  }
  const size_t old = pending_.size();
  pending_.resize(old + static_cast<size_t>(room) * frame_bytes);
  uint8_t* out[1] = {pending_.data() + old};
  const int made = swr_convert(resampler_, out, room, const_cast<const uint8_t**>(frame_->extended_data),
                               frame_->nb_samples);
  pending_.resize(old + static_cast<size_t>(std::max(made, 0)) * frame_bytes);
  return made >= 0;
}

int32_t audio_converter::decode_packet(const uint8_t* data, size_t size) {
  // Sizes of zero or above 16 MiB are refused, which also keeps the cast to int below in range.
  if (size == 0 || size > (1u << 24)) return audio_status::invalid_input_size;
  if (av_new_packet(packet_, static_cast<int>(size)) < 0) return audio_status::unspecified;
  std::memcpy(packet_->data, data, size);
  // Only reached after avcodec_receive_frame answered EAGAIN, so the decoder has no output pending
  // and is ready to accept this packet.
  const int rc = avcodec_send_packet(context_, packet_);
  // Unref frees the copy so packet_ can be reused for the next av_new_packet.
  av_packet_unref(packet_);
  return rc < 0 ? audio_status::unspecified : audio_status::ok;
}

int32_t audio_converter::fill_complex_buffer(audio_converter_input_proc input_proc, void* user_data,
                                             uint32_t* io_output_packets, audio_buffer_list* out,
                                             audio_stream_packet_description*) {
  if (!input_proc || !io_output_packets || !out || out->number_buffers != 1 || !out->buffers[0].data)
    return audio_status::unspecified;
  const size_t frame_bytes = 2 * out_.channels_per_frame;
  // Whole frames only: a 4096-byte stereo buffer holds 1024 frames, even when more are asked for.
  const size_t wanted = std::min<size_t>(*io_output_packets, out->buffers[0].data_byte_size / frame_bytes);
  auto* dst = static_cast<uint8_t*>(out->buffers[0].data);
  size_t produced = 0;
  int32_t status = audio_status::ok;
  while (produced < wanted) {
    // Order of preference: PCM already converted, then frames the decoder still holds, and only
    // then a new packet from the caller.
    if (pending_offset_ < pending_.size()) {
      const size_t n = std::min((pending_.size() - pending_offset_) / frame_bytes, wanted - produced);
      std::memcpy(dst + produced * frame_bytes, pending_.data() + pending_offset_, n * frame_bytes);
      pending_offset_ += n * frame_bytes;
      produced += n;
      continue;
    }
    const int rc = avcodec_receive_frame(context_, frame_);
    if (rc == 0) {
      const bool converted = convert_frame();
      av_frame_unref(frame_);
      if (!converted) {
        status = audio_status::unspecified;
        break;
      }
      continue;
    }
    // Any error other than EAGAIN, end of stream included, ends the fill with unspecified, keeping
    // the frames produced so far.
    if (rc != AVERROR(EAGAIN)) {
      status = audio_status::unspecified;
      break;
    }
    uint32_t packets = 1;
    audio_buffer_list in;
    audio_stream_packet_description* description = nullptr;
    status = input_proc(this, &packets, &in, &description, user_data);
    if (status != audio_status::ok) break;
    // A routine that answers ok but gives no bytes ends the fill with status ok and a partly
    // filled buffer.
    if (packets == 0 || !in.buffers[0].data || in.buffers[0].data_byte_size == 0) break;  // input at its end
    const auto* bytes = static_cast<const uint8_t*>(in.buffers[0].data);
    size_t size = in.buffers[0].data_byte_size;
    if (description) {
      // Checks the offset before subtracting it from size, so the length test cannot wrap around.
      if (description->start_offset < 0 || static_cast<uint64_t>(description->start_offset) > size ||
          description->data_byte_size > size - static_cast<size_t>(description->start_offset)) {
        status = audio_status::invalid_input_size;
        break;
      }
      bytes += description->start_offset;
      size = description->data_byte_size;
    }
    status = decode_packet(bytes, size);
    if (status != audio_status::ok) {
      PELK_LOG(2, 0) << "audio_converter: a packet does not decode. size=" << size;
      break;
    }
  }
  *io_output_packets = static_cast<uint32_t>(produced);
  out->buffers[0].data_byte_size = static_cast<uint32_t>(produced * frame_bytes);
  return status;
}

}  // namespace platform
