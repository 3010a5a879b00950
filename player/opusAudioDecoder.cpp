/*
 * Turns one Opus access unit into PCM chunks for the renderer. decode walks the payload one
 * control header at a time; readControlHeader parses each header with a bit reader and answers its
 * length and the packet size. Each packet that decodes is sent on with the unit's time plus the
 * duration already decoded in that unit. The libopus wrapper is made from the settings' channel
 * count and sample rate by setupAudioConverter on the first decode and kept after that. A wrong
 * prefix sends one empty chunk and stops, and a header or packet running past the unit drops the
 * rest of it.
 */
#include "player/opusAudioDecoder.h"

#include "client_sdk/pelk_sdk_keys.h"
#include "core/common/exp_golomb_parser.h"
#include "core/common/logging.h"

namespace {

// Compared with the first 11 bits read from each header.
constexpr uint32_t kControlHeaderPrefix = 0x3FF;  // 11 bits

}  // namespace

opusAudioDecoder::opusAudioDecoder(platform::dictionary_ref settings) : audioDecoder(std::move(settings)) {}

opusAudioDecoder::~opusAudioDecoder() = default;

std::shared_ptr<opusAudioDecoder> opusAudioDecoder::initWithSettings(platform::dictionary_ref settings) {
  return std::shared_ptr<opusAudioDecoder>(new opusAudioDecoder(std::move(settings)));
}

opusAudioDecoder::header_result opusAudioDecoder::readControlHeader(const uint8_t* data, size_t size,
                                                                    control_header& out) {
  out = control_header{};
  // The bit reader takes an int size, so longer input is read only up to that bound; the final
  // length check still uses the full size.
  const int n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  exp_golomb_parser reader(data, n, true);
  if (reader.read_ubits(11) != kControlHeaderPrefix || reader.overrun()) return header_result::bad_prefix;
  out.start_trim_flag = reader.read_ubits(1) != 0;
  out.end_trim_flag = reader.read_ubits(1) != 0;
  out.control_extension_flag = reader.read_ubits(1) != 0;
  reader.read_ubits(2);  // reserved
  // The prefix, the three flags and the two reserved bits come to 16 bits, so a header is at least
  // these 2 bytes plus one size byte.
  uint32_t length = 2;
  // The packet size is a run of bytes added together, with each 0xFF meaning another byte follows;
  // for example, 0xFF then 0x10 gives 255 + 16 = 271, with length 4.
  for (;;) {
    const uint32_t byte = reader.read_ubits(8);
    if (reader.overrun()) return header_result::cut_short;
    ++length;
    out.au_size += byte;
    if (byte != 0xFF) break;
    // Stops the sum before it could wrap; a packet that large could not fit in the unit anyway.
    if (out.au_size > 0xFFFFFFFFu - 0xFF) return header_result::cut_short;  // cannot be at hand
  }
  // Each trim field takes 2 bytes: 3 reserved bits and a 13-bit value.
  if (out.start_trim_flag) {
    reader.read_ubits(3);  // reserved
    out.start_trim = reader.read_ubits(13);
    length += 2;
  }
  if (out.end_trim_flag) {
    reader.read_ubits(3);  // reserved
    out.end_trim = reader.read_ubits(13);
    length += 2;
  }
  // The extension bytes are only counted, not read, so the length check below is what catches an
  // extension running past the data.
  if (out.control_extension_flag) {
    const uint32_t extension_length = reader.read_ubits(8);
    length += 1 + extension_length;
  }
  if (reader.overrun() || length > size) return header_result::cut_short;
  out.header_length = length;
  return header_result::ok;
}

bool opusAudioDecoder::setupAudioConverter() {
  const platform::dictionary_ref s = settings();
  if (!s) return false;
  const auto channels = s->number_for(pelkAudioParamChannelsKey);
  const auto rate = s->number_for(pelkAudioParamSamplingRateKey);
  channels_ = channels ? channels->uint32_value() : 0;
  const float rate_value = rate ? rate->float_value() : 0.0f;
  // A missing rate or one outside the uint32 range gives 0, which the int32 check below then
  // handles.
  sampling_rate_ = rate_value > 0 && rate_value < 4294967296.0f ? static_cast<uint32_t>(rate_value) : 0;
  bits_per_sample_ = 16;

  decoder_ = std::make_shared<opus_decoder>();
  const bool ok = channels_ <= 0x7FFFFFFF && sampling_rate_ <= 0x7FFFFFFF &&
                  decoder_->init(static_cast<int32_t>(sampling_rate_), static_cast<int32_t>(channels_));
  // Dropping the failed decoder makes the next decode try the set-up again; out_format_ is still
  // set from whatever values were read.
  if (!ok) decoder_.reset();
  out_format_ = pcmFormat(sampling_rate_, channels_);
  return ok;
}

bool opusAudioDecoder::decode(const std::shared_ptr<PelkFrame>& frame) {
  if (!decoder_ && (!setupAudioConverter() || !decoder_)) return false;
  if (!frame) return false;
  const platform::media_time au_time = frame->PTS();
  const platform::data_ref payload = frame->payload();
  const uint8_t* bytes = payload ? payload->bytes() : nullptr;
  const size_t length = payload ? payload->size() : 0;
  // Worst-case PCM bytes for one packet; for example, 2 channels × 2880 samples × 2 bytes = 11520.
  const size_t capacity = size_t{channels_} * kMaxPacketSamples * (bits_per_sample_ / 8);

  size_t position = 0;
  int64_t samples = 0;  // decoded so far in this access unit, per channel
  do {
    control_header header;
    const header_result r = readControlHeader(bytes + position, length - position, header);
    if (r == header_result::bad_prefix) {
      sendAudioPacketToRenderer(nullptr, au_time, out_format_, announcedSamples());
      return false;
    }
    // readControlHeader already ensured header_length fits in the remaining bytes, so this
    // subtraction cannot wrap.
    if (r == header_result::cut_short || header.au_size > length - position - header.header_length) {
      // The header or its packet reaches past the access unit: the rest is dropped.
      PELK_LOG(3, 0) << "opusAudioDecoder::decode - Opus packet cut short. au_size=" << header.au_size
                     << " remaining=" << (length - position);
      decodeFrameFailed();
      return false;
    }
    position += header.header_length;

    // A new buffer for each packet, because ownership passes to the shared data sent on; a
    // capacity of 0 (no channels) still allocates one byte.
    std::unique_ptr<uint8_t[]> pcm(new uint8_t[capacity ? capacity : 1]);
    int32_t pcm_size = static_cast<int32_t>(capacity);
    int32_t packet_samples = kMaxPacketSamples;
    // An empty packet would make libopus conceal a lost one (up to 60 ms of
    // made-up sound); it is taken as a packet that does not decode.
    if (header.au_size > 0 &&
        decoder_->decode(bytes + position, static_cast<int32_t>(header.au_size), pcm.get(), pcm_size,
                         packet_samples)) {
      // Only the first successful packet sets the count that announcedSamples reports in place of
      // 960.
      if (decoded_samples_ == 0) decoded_samples_ = packet_samples;
      // Packets follow one another at the stream's own sample rate.
      const int64_t value = au_time.value + decoder_->duration_90khz(samples);
      samples += packet_samples;
      sendAudioPacketToRenderer(platform::shared_data::adopt(std::move(pcm), static_cast<size_t>(pcm_size)),
                                platform::media_time::make(value, 90000), out_format_, announcedSamples());
    } else {
      PELK_LOG(3, 0) << "failed to decode opus";
    }
    // Skips the packet even when it failed to decode, so one bad packet does not stop the ones
    // after it; decode still answers true.
    position += header.au_size;
  } while (position < length);
  return true;
}
