// MPU_tool, media description: PELK_MEDIA_INFO from a track's metadata and
// its first movie fragment.
#include <cstring>

#include "core/common/logging.h"
#include "core/flow/MPU_tool.h"
#include "core/flow/iso_box_bytes.h"

const uint16_t MPU_tool::client_audio_sample_rates[13] = {48000, 48000, 48000, 48000, 44100, 32000, 24000,
                                                          22050, 16000, 12000, 11025, 8000,  7350};

namespace {

buffer_ptr copy_bytes(const uint8_t* data, size_t size) {
  buffer_ptr out(new buffer_impl(static_cast<unsigned>(size)));
  if (size) std::memcpy(out.data(), data, size);
  out.set_payload_size(static_cast<unsigned>(size));
  return out;
}

// Steps over a descriptor's size bytes (0x80 continuation bytes and a final
// byte); false when they run past size.
bool skip_descriptor_size(const uint8_t* data, size_t size, size_t& pos) {
  while (pos < size && (data[pos] & 0x80)) ++pos;
  if (pos >= size) return false;
  ++pos;
  return true;
}

// The avcC fields: profile bytes, first SPS and first PPS, all within the
// box [at - 4, end). False when any of them lies beyond it.
bool read_avcC(const iso_box_bytes& box, size_t at, PELK_MEDIA_INFO& info, buffer_ptr& sps, buffer_ptr& pps) {
  uint32_t profile = 0, compatibility = 0, level = 0, sps_size = 0, pps_size = 0;
  if (!box.u8(at + 5, profile) || !box.u8(at + 6, compatibility) || !box.u8(at + 7, level) ||
      !box.be16(at + 10, sps_size) || !box.covers(at + 12, sps_size) || !box.be16(at + 12 + sps_size + 1, pps_size) ||
      !box.covers(at + 12 + sps_size + 3, pps_size)) {
    return false;
  }
  sps = copy_bytes(box.data() + at + 12, sps_size);
  pps = copy_bytes(box.data() + at + 12 + sps_size + 3, pps_size);
  info.profile = static_cast<uint8_t>(profile);
  info.profile_compatibility = static_cast<uint8_t>(compatibility);
  info.level = static_cast<uint8_t>(level);
  info.sps = sps.data();
  info.pps = pps.data();
  info.sps_size = sps_size;
  info.pps_size = pps_size;
  return true;
}

// The default-sample-duration of the fragment's tfhd box, when it has one
// (flag 0x000008) that is not 0.
bool tfhd_default_duration(const iso_box_bytes& fragment, uint32_t& out) {
  size_t end = 0;
  const size_t tfhd = fragment.find_box("tfhd", &end);
  if (tfhd == iso_box_bytes::npos) return false;
  const iso_box_bytes box(fragment.data(), end);
  uint32_t flags = 0;
  if (!box.be32(tfhd + 4, flags) || !(flags & 0x000008)) return false;
  size_t pos = tfhd + 12;  // after the track_ID
  if (flags & 0x000001) pos += 8;
  if (flags & 0x000002) pos += 4;
  return box.be32(pos, out) && out != 0;
}


// The video fields from the metadata's avcC and avc1 boxes; the parameter
// sets are copied into sps and pps, which out then points into. False when
// either box is there but malformed.
bool describe_video(const std::vector<uint8_t>& metadata, const std::string& name, PELK_MEDIA_INFO& out,
                    buffer_ptr& sps, buffer_ptr& pps) {
  const iso_box_bytes meta(metadata);
  size_t end = 0;
  const size_t avcC = meta.find_box("avcC", &end);
  if (avcC != iso_box_bytes::npos) {
    if (!read_avcC(iso_box_bytes(metadata.data(), end), avcC, out, sps, pps)) {
      PELK_LOG(4, 0) << "MPU_tool::get_file_info - avcC box of " << name << " is malformed";
      return false;
    }
  } else {
    out.profile = out.profile_compatibility = out.level = 0;
    out.sps_size = out.pps_size = 0;
    out.sps = out.pps = nullptr;
  }
  const size_t avc1 = meta.find_box("avc1", &end);
  uint32_t width = 0, height = 0;
  if (avc1 != iso_box_bytes::npos) {
    const iso_box_bytes box(metadata.data(), end);
    if (!box.be16(avc1 + 28, width) || !box.be16(avc1 + 30, height)) {
      PELK_LOG(4, 0) << "MPU_tool::get_file_info - avc1 box of " << name << " is malformed";
      return false;
    }
  }
  out.width = static_cast<uint16_t>(width);
  out.height = static_cast<uint16_t>(height);
  return true;
}

// The audio fields from the metadata's esds box; without one, 48000 Hz and
// no channels.
void describe_audio(const std::vector<uint8_t>& metadata, PELK_MEDIA_INFO& out) {
  size_t end = 0;
  const size_t esds = iso_box_bytes(metadata).find_box("esds", &end);
  int index = 3;
  int channels = 0;
  if (esds != iso_box_bytes::npos) {
    // The body follows the type, bounded by the box's end; what the walk
    // cannot reach within it keeps its default.
    MPU_tool::process_box_esds(metadata.data() + esds + 4, end - esds - 4, nullptr, &index, &channels);
    if (index > 12) index = 12;
  }
  out.sample_rate_index = static_cast<uint8_t>(index);
  out.sample_rate = MPU_tool::client_audio_sample_rates[index];
  out.channels = static_cast<uint8_t>(channels);
  out.profile = 2;
}

// The timescale of the metadata's sidx box; left as it is without one. False
// when the box is malformed.
bool read_timescale(const std::vector<uint8_t>& metadata, const std::string& name, uint32_t& timescale) {
  size_t end = 0;
  const size_t sidx = iso_box_bytes(metadata).find_box("sidx", &end);
  if (sidx != iso_box_bytes::npos && !iso_box_bytes(metadata.data(), end).be32(sidx + 12, timescale)) {
    PELK_LOG(4, 0) << "MPU_tool::get_file_info - sidx box of " << name << " is malformed";
    return false;
  }
  return true;
}

// The sample duration of the fragment (timescale units): the first sample's
// of its trun box, else the default of its tfhd box, else a thirtieth of a
// second (and out.fps 30); left as it is without a trun box. False when the
// trun box is malformed.
bool read_sample_duration(const std::vector<uint8_t>& fragment, const std::string& name, uint32_t timescale,
                          PELK_MEDIA_INFO& out, uint32_t& duration) {
  const iso_box_bytes frag(fragment);
  size_t end = 0;
  const size_t trun = frag.find_box("trun", &end);
  if (trun == iso_box_bytes::npos) return true;
  const iso_box_bytes box(fragment.data(), end);
  uint32_t flags = 0, count = 0;
  if (!box.be32(trun + 4, flags) || !box.be32(trun + 8, count)) {
    PELK_LOG(4, 0) << "MPU_tool::get_file_info - trun box of " << name << " is malformed";
    return false;
  }
  flags &= 0xFFFFFF;
  uint32_t default_duration = 0;
  if (count == 0 || !(flags & 0x000100)) {
    if (tfhd_default_duration(frag, default_duration)) {
      // Every sample of the run lasts the fragment's default duration.
      duration = default_duration;
    } else {
      out.fps = 30;
      duration = static_cast<uint32_t>(static_cast<float>(timescale) / 30.0f);
    }
    return true;
  }
  size_t pos = trun + 12;
  if (flags & 0x000001) pos += 4;
  if (flags & 0x000004) pos += 4;
  uint32_t first = 0;
  if (!box.be32(pos, first)) {
    PELK_LOG(4, 0) << "MPU_tool::get_file_info - trun box of " << name << " is malformed";
    return false;
  }
  if (first != 0) duration = first;
  return true;
}
}  // namespace

bool MPU_tool::process_box_esds(const uint8_t* data, size_t size, unsigned* avg_bitrate, int* sample_rate_index,
                                int* channels) {
  size_t pos = 4;  // version and flags
  if (pos < size && data[pos] == 3) {
    ++pos;
    if (!skip_descriptor_size(data, size, pos) || size - pos < 3) return false;
    pos += 2;  // ES_ID
    const uint8_t flags = data[pos++];
    if (flags & 0x80) pos += 2;  // dependsOn_ES_ID
    if ((flags & 0x40) && pos < size) pos += 1 + data[pos];  // URL
    if (flags & 0x20) pos += 2;  // OCR_ES_Id
    if (pos > size) return false;
  }
  if (pos < size && data[pos] == 4) {
    ++pos;
    if (!skip_descriptor_size(data, size, pos) || size - pos < 13) return false;
    if (avg_bitrate) {
      const uint8_t* p = data + pos + 9;
      *avg_bitrate = static_cast<unsigned>(p[0]) << 24 | static_cast<unsigned>(p[1]) << 16 |
                     static_cast<unsigned>(p[2]) << 8 | p[3];
    }
    pos += 13;
  }
  if (pos < size && data[pos] == 5) {
    ++pos;
    if (!skip_descriptor_size(data, size, pos) || size - pos < 2) return false;
    const unsigned config = static_cast<unsigned>(data[pos]) << 8 | data[pos + 1];
    if (sample_rate_index) *sample_rate_index = static_cast<int>((config >> 7) & 0xF);
    if (channels) *channels = static_cast<int>((config >> 3) & 0xF);
    pos += 2;
  }
  return pos == size;
}

bool MPU_tool::get_file_info(PELK_MEDIA_INFO* info, bool video) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!info) return false;
  virtual_file* init = find_file(video ? "\\init.vmoov" : "\\init.amoov");
  if (!init) return false;
  virtual_file* moof = get_first_moof_file(video);
  if (!moof) {
    PELK_LOG(4, 0) << "MPU_tool::get_file_info - can't find moof file";
    return false;
  }
  const std::vector<uint8_t> metadata = init->join();
  const std::vector<uint8_t> fragment = moof->join();
  PELK_MEDIA_INFO out = *info;

  if (video) {
    buffer_ptr sps, pps;
    if (!describe_video(metadata, init->name, out, sps, pps)) return false;
    m_sps = sps;
    m_pps = pps;
  } else {
    describe_audio(metadata, out);
  }
  uint32_t timescale = 1000;
  if (!read_timescale(metadata, init->name, timescale)) return false;
  out.timescale = timescale;
  uint32_t duration = video ? 41 : 23;
  if (!read_sample_duration(fragment, moof->name, timescale, out, duration)) return false;
  if (video) {
    out.fps = duration ? timescale / duration : 30;
  } else {
    out.frame_duration =
        timescale ? static_cast<uint32_t>(static_cast<uint64_t>(duration) * 90000 / timescale) : 1890;
  }
  *info = out;
  return true;
}
