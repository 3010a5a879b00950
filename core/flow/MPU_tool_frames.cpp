// MPU_tool, output side: frames out of the store and their presentation times.
#include <cstring>
#include <tuple>

#include "core/common/bits_parser.h"
#include "core/common/logging.h"
#include "core/common/time_utils.h"
#include "core/flow/MPU_tool.h"
#include "core/flow/iso_box_bytes.h"
#include "core/flow/network_source.h"

namespace {

// Reads four bytes as a big-endian 32-bit value; the caller must make sure all four lie within the
// buffer.
uint32_t be32_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Drops the 8-byte "mdat" headers of a sample that carries them, in place:
// the first box's and those of the "mdat" boxes that follow it. Returns the
// new length.
size_t strip_mdat_headers(uint8_t* sample, size_t size) {
  // The write cursor never passes the read cursor, so memmove can shift the bodies down in place.
  // Example: a 24-byte sample holding a 16-byte mdat box and then an 8-byte empty mdat box keeps
  // its 8 body bytes and returns 8.
  size_t read = 0;
  size_t write = 0;
  for (;;) {
    const uint32_t declared = be32_at(sample + read);
    // A declared size below 8 (such as 0) cannot be a real box, so the box is taken to run to the
    // end of the sample.
    const size_t box_end = declared < 8 ? size : read + declared;
    read += 8;
    const size_t body_end = box_end < size ? box_end : size;
    if (body_end > read) {
      std::memmove(sample + write, sample + read, body_end - read);
      write += body_end - read;
      read = body_end;
    }
    // Another round runs only when a full 8-byte header fits after this box and its type is
    // "mdat", so every be32_at read stays in bounds; the first read is covered by the caller's own
    // check.
    if (box_end < size && size - box_end >= 8 && std::memcmp(sample + box_end + 4, "mdat", 4) == 0) continue;
    // A box that declares more bytes than were received is cut to what is there; the bytes that
    // did arrive are still kept.
    if (box_end > size) {
      PELK_LOG(3, 0) << "MPU_tool::get_next_frame - mdat size higher than received sample. Probably packet loss!";
    }
    // Anything after the last mdat box that is not another mdat header is copied through
    // unchanged.
    if (size > read) {
      std::memmove(sample + write, sample + read, size - read);
      write += size - read;
    }
    return write;
  }
}

// Writes the 7-byte ADTS header with no CRC: the 0xFFF sync word, MPEG-2 ID and protection_absent
// set, the profile field as object type minus one, and buffer fullness all ones. frame_length
// includes these 7 bytes and is split over bytes 3 to 5. Example: a length of 371 gives out[4] =
// 46 and out[5] = 0x7F.
void write_adts(uint8_t* out, PELK_MEDIA_INFO const& info, size_t frame_length) {
  const unsigned object_type = info.profile;
  const unsigned index = info.sample_rate_index;
  const unsigned channels = info.channels;
  const unsigned length = static_cast<unsigned>(frame_length);
  out[0] = 0xFF;
  out[1] = 0xF9;
  out[2] = static_cast<uint8_t>(((object_type - 1) & 3) << 6 | (index & 0xF) << 2 | ((channels >> 2) & 1));
  out[3] = static_cast<uint8_t>((channels & 3) << 6 | ((length >> 11) & 3));
  out[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
  out[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);
  out[6] = 0xFC;
}

// This is a plain substring test, so "moof" matches any name that contains it anywhere.
bool contains(std::string const& name, const char* part) { return name.find(part) != std::string::npos; }

}  // namespace

// The clock reports milliseconds; they are turned into microseconds before the conversion to
// 1/65536 s ticks.
int64_t MPU_tool::now_64khz() const { return Utils::TimeUtils::ticks_64khz_from(m_clock->query_ms() * 1000); }

bool MPU_tool::get_next_frame(buffer_ptr& frame, bool* is_video, PELK_MEDIA_INFO const& video_info,
                              PELK_MEDIA_INFO const& audio_info, long long* pts,
                              std::shared_ptr<network_source> source) {
  // With no source the lookup stays empty, so every MPU time counts as unknown and the current
  // time is used instead. The lambda holds source by reference and is only called during the
  // nested call below.
  mpu_time_lookup lookup;
  if (source) lookup = [&source](unsigned mpu) { return source->get_mpu_presentation_time(mpu); };
  return get_next_frame(frame, is_video, video_info, audio_info, pts, lookup);
}

bool MPU_tool::get_next_frame(buffer_ptr& frame, bool* is_video, PELK_MEDIA_INFO const& video_info,
                              PELK_MEDIA_INFO const& audio_info, long long* pts, mpu_time_lookup const& mpu_time) {
  // One lock covers the store search, the copy, the time stamping and the removal, so the worker
  // thread cannot change the file in the middle.
  std::lock_guard<std::mutex> lock(m_mutex);
  virtual_file* file = get_oldest_file();
  if (!file) {
    frame.reset();
    // An empty store reports video, as the header promises.
    if (is_video) *is_video = true;
    return false;
  }
  const bool video = file->is_video;
  if (is_video) *is_video = video;
  const std::string name = file->name;
  // For audio with add_ADTS set, 7 bytes are kept free in front of the sample for the ADTS header.
  const size_t headroom = (!video && add_ADTS) ? 7 : 0;
  const size_t total = file->size();
  // The buffer is sized for the whole file, but the payload size set below may be smaller once the
  // mdat headers are stripped.
  buffer_ptr out(new buffer_impl(static_cast<unsigned>(headroom + total)));
  uint8_t* sample = out.data() + headroom;
  file->copy_to(sample);
  size_t length = total;

  // Only a sample that starts with an mdat header is stripped; the length >= 8 test meets
  // strip_mdat_headers' need for a first header.
  if (length >= 8 && std::memcmp(sample + 4, "mdat", 4) == 0) length = strip_mdat_headers(sample, length);
  // The ADTS frame length is the header plus the stripped payload.
  if (headroom) write_adts(out.data(), audio_info, headroom + length);
  out.set_payload_size(static_cast<unsigned>(headroom + length));

  // Each 4-byte big-endian NAL length is overwritten with a 00 00 00 01 start code. The lengths
  // must end exactly at length. Example: with 14 bytes, a NAL of 6 moves pos to 10 and an empty
  // NAL moves it to 14, which matches. A length that overshoots moves pos past the end and stops
  // the loop. One to three bytes left over also leave pos != length.
  if (video && reproduce_start_code) {
    size_t pos = 0;
    while (length - pos >= 4) {
      const uint32_t nal = be32_at(sample + pos);
      sample[pos] = 0;
      sample[pos + 1] = 0;
      sample[pos + 2] = 0;
      sample[pos + 3] = 1;
      if (nal > length - pos - 4) {
        pos = pos + 4 + nal;
        break;
      }
      pos += 4 + nal;
    }
    if (pos != length) {
      PELK_LOG(4, 0) << "MPU_tool::get_next_frame - video length is not matching. file " << name << " delta "
                     << static_cast<long long>(pos) - static_cast<long long>(length);
      // A sample that does not add up is removed so that the next call moves on to the following
      // one.
      remove_file(name);
      frame.reset();
      return false;
    }
  }

  // The time is worked out before remove_file, because the time stamping still reads the file's
  // mpu_seq, moof_seq and sample number.
  const long long time = video ? get_video_pts(out, file, video_info, mpu_time)
                               : get_audio_pts(out, file, audio_info, mpu_time);
  if (pts) *pts = time;
  frame = out;
  remove_file(name);
  return true;
}

// Only complete files can be handed out, and metadata files (any name containing "moov") are never
// handed out as frames.
virtual_file* MPU_tool::get_oldest_file() {
  virtual_file* oldest = nullptr;
  for (auto& entry : m_files) {
    virtual_file* f = entry.second.get();
    if (!f->complete || contains(entry.first, "moov")) continue;
    // Files made at the same tick (data units of one aggregated payload)
    // go by their numbers: by name, "10" would come before "9".
    if (!oldest || f->created < oldest->created ||
        (f->created == oldest->created &&
         std::make_tuple(f->mpu_seq, f->moof_seq, f->sample) <
             std::make_tuple(oldest->mpu_seq, oldest->moof_seq, oldest->sample))) {
      oldest = f;
    }
  }
  return oldest;
}

// The first match in map order wins, which is name order and not arrival order.
virtual_file* MPU_tool::get_first_moof_file(bool video) {
  for (auto& entry : m_files) {
    if (contains(entry.first, "moof") && entry.second->is_video == video) return entry.second.get();
  }
  return nullptr;
}

// Finds the movie fragment that holds the header for sample (mpu, moof) of one track. exact is set
// only when that very fragment was found.
virtual_file* MPU_tool::get_previous_moof_file(int mpu, int moof, bool video, bool& exact) {
  exact = false;
  if (m_files.empty()) return nullptr;
  // With a single file in the store it is returned as it is, without remove_old_moof_file.
  if (m_files.size() == 1) {
    virtual_file* only = m_files.begin()->second.get();
    if (!contains(only->name, "moof") || only->is_video != video) return nullptr;
    exact = static_cast<int>(only->mpu_seq) == mpu && static_cast<int>(only->moof_seq) == moof;
    return only;
  }
  if (virtual_file* named = find_file(std::to_string(mpu) + "." + std::to_string(moof) + ".moof")) {
    exact = true;
    remove_old_moof_file(video, named);
    return named;
  }
  virtual_file* choice = nullptr;
  int32_t choice_mpu_diff = 0;
  int32_t choice_moof_diff = 0;
  for (auto& entry : m_files) {
    virtual_file* f = entry.second.get();
    if (!contains(entry.first, ".moof") || f->is_video != video) continue;
    // The differences wrap in 32 bits, so a positive value means the file comes before the
    // requested fragment even across the wrap of the sequence numbers. Example: request 2 against
    // file 0xFFFFFFFF gives 3.
    const int32_t mpu_diff = static_cast<int32_t>(static_cast<uint32_t>(mpu) - f->mpu_seq);
    const int32_t moof_diff = static_cast<int32_t>(static_cast<uint32_t>(moof) - f->moof_seq);
    // The first candidate is always taken. After that, only one in or before the requested MPU can
    // replace it. In the requested MPU itself the nearest moof at or before the requested one
    // wins; in an earlier MPU the highest moof_seq wins. Example: for (5,3), with (5,1), (5,2) and
    // (4,7) stored, (5,2) is chosen.
    bool better = !choice;
    if (choice && mpu_diff >= 0) {
      // A fragment after the requested one is never kept over one before it.
      if (choice_mpu_diff < 0 || mpu_diff < choice_mpu_diff) {
        better = true;
      } else if (mpu_diff == choice_mpu_diff) {
        better = mpu_diff == 0 ? (moof_diff >= 0 && (choice_moof_diff < 0 || moof_diff < choice_moof_diff))
                               : f->moof_seq > choice->moof_seq;
      }
    }
    if (better) {
      choice = f;
      choice_mpu_diff = mpu_diff;
      choice_moof_diff = moof_diff;
    }
  }
  if (choice) remove_old_moof_file(video, choice);
  return choice;
}

// The time is the MPU's presentation time plus half the picture order count in frames. frame_ticks
// is 65536/fps, so 25 fps gives 2621.
long long MPU_tool::get_video_pts(buffer_ptr const& frame, virtual_file* file, PELK_MEDIA_INFO const& video_info,
                                  mpu_time_lookup const& mpu_time) {
  const int64_t frame_ticks = video_info.fps ? static_cast<int64_t>(65536.0f / static_cast<float>(video_info.fps)) : 0;
  int64_t base = 0;
  // A base is cached only when the lookup gave a real time. An unknown MPU takes the current time
  // for each frame and is never cached.
  if (m_video_base.valid && m_video_base.mpu == file->mpu_seq) {
    base = m_video_base.time;
  } else {
    const uint64_t known = mpu_time ? mpu_time(file->mpu_seq) : 0;
    if (known == 0) {
      PELK_LOG(3, 0) << "MPU_tool::get_video_pts - can't find MPU sequence " << file->mpu_seq
                     << " in NTP-sequence table.";
      base = now_64khz();
    } else {
      base = static_cast<int64_t>(known);
      m_video_base = {base, file->mpu_seq, true};
    }
  }
  virtual_file* moov = find_file("\\init.vmoov");
  if (!moov) {
    PELK_LOG(4, 0) << "MPU_tool::get_video_pts - can't find moov file";
    return 0;
  }
  // The SPS is parsed again for each frame; when parsing fails the values from the last good SPS
  // stay (at first all 0, that is 4-bit fields).
  parse_sps(moov);
  bool idr = false;
  const int lsb = parse_poc(frame, idr);
  if (idr) {
    m_prev_poc_lsb = 0;
    m_prev_poc_msb = 0;
  }
  // max is MaxPicOrderCntLsb. The MSB follows the H.264 wrap rule. Example: with max 16, a
  // previous lsb of 14 and an lsb of 2, the gap of 12 >= 8 adds 16, so the POC is 18.
  const int max = 1 << (m_sps_values[1] + 4);
  int msb = m_prev_poc_msb;
  if (lsb < m_prev_poc_lsb && m_prev_poc_lsb - lsb >= max / 2) {
    msb = m_prev_poc_msb + max;
  } else if (lsb > m_prev_poc_lsb && lsb - m_prev_poc_lsb > max / 2) {
    msb = m_prev_poc_msb - max;
  }
  m_prev_poc_lsb = lsb;
  m_prev_poc_msb = msb;
  // The POC is halved, since a frame steps it by 2, and multiplied by frame_ticks; the product is
  // cut to 32 bits and sign-extended. Example: POC 18 at 25 fps gives 9 × 2621 = 23589.
  const int64_t offset = static_cast<int32_t>(static_cast<uint32_t>(((static_cast<int64_t>(lsb) + msb) >> 1) * frame_ticks));
  return base + offset;
}

// The time is the fragment's base (MPU time plus tfdt decode time) plus the sample index times the
// frame duration.
long long MPU_tool::get_audio_pts(buffer_ptr const&, virtual_file* file, PELK_MEDIA_INFO const& audio_info,
                                  mpu_time_lookup const& mpu_time) {
  // frame_duration is in 90 kHz units. Example: 1920 becomes 1920 × 65536 / 90000 = 1398 ticks.
  // Anything above 10000 ticks is set to 0.
  int64_t duration = static_cast<int64_t>(audio_info.frame_duration) * 65536 / 90000;
  if (duration > 10000) duration = 0;
  const int64_t from_base = static_cast<int64_t>(file->sample) * duration;

  // An exact fragment is cached by its (mpu, moof) numbers. Any result that is not exact clears
  // the cache, so the next sample searches again.
  std::shared_ptr<virtual_file> moof;
  bool exact = false;
  if (m_audio_moof_cache.moof && m_audio_moof_cache.mpu == file->mpu_seq &&
      m_audio_moof_cache.moof_seq == file->moof_seq) {
    moof = m_audio_moof_cache.moof;
    exact = true;
  } else {
    virtual_file* found = get_previous_moof_file(static_cast<int>(file->mpu_seq), static_cast<int>(file->moof_seq),
                                                 false, exact);
    moof = found ? shared_file(found) : nullptr;
    if (exact && moof) {
      m_audio_moof_cache = {moof, file->mpu_seq, file->moof_seq};
    } else {
      m_audio_moof_cache = {};
    }
    if (!moof) return 0;
  }
  // The base is worked out once per fragment name and exactness; later samples only add from_base.
  if (m_audio_base.valid && m_audio_base.name == moof->name && m_audio_base.exact == exact) {
    return m_audio_base.time + from_base;
  }

  const uint64_t known = mpu_time ? mpu_time(file->mpu_seq) : 0;
  int64_t base = static_cast<int64_t>(known);
  if (known == 0) {
    PELK_LOG(3, 0) << "MPU_tool::get_audio_pts - can't find MPU sequence " << file->mpu_seq
                   << " in NTP-sequence table.";
    base = now_64khz();
  }
  const std::vector<uint8_t> joined = moof->join();
  const iso_box_bytes whole(joined);
  size_t end = 0;
  const size_t tfdt = whole.find_box("tfdt", &end);
  // Reads are bounded to the end of the tfdt box; offsets count from the box type, so the version
  // byte is at +4 and the decode time at +8.
  const iso_box_bytes bytes(joined.data(), tfdt == iso_box_bytes::npos ? 0 : end);
  uint32_t version = 0;
  uint32_t high = 0;
  uint32_t low = 0;
  if (tfdt == iso_box_bytes::npos || !bytes.u8(tfdt + 4, version) || !bytes.be32(tfdt + 8, low)) {
    PELK_LOG(4, 0) << "MPU_tool::get_audio_pts - can't find tfdt box in the moof";
    return 0;
  }
  // Version 1 carries a 64-bit decode time.
  if (version == 1) {
    high = low;
    if (!bytes.be32(tfdt + 12, low)) {
      PELK_LOG(4, 0) << "MPU_tool::get_audio_pts - can't find tfdt box in the moof";
      return 0;
    }
  }
  const uint64_t decode_units = static_cast<uint64_t>(high) << 32 | low;
  int64_t decode = 0;
  if (audio_info.timescale == 0) {
    PELK_LOG(4, 0) << "MPU_tool::get_audio_pts - division  by zero. timescale is zero.";
  } else {
    // The decode time goes from timescale units to 1/65536 s. Example: 96000 at a timescale of
    // 48000 becomes 131072.
    decode = static_cast<int64_t>(decode_units * 65536 / audio_info.timescale);
  }
  // A fragment that is not exact comes earlier, so its trun sample count (at +8) times the frame
  // duration moves the base past that fragment's samples.
  if (!exact) {
    const size_t trun = whole.find_box("trun", &end);
    uint32_t count = 0;
    if (trun == iso_box_bytes::npos || !iso_box_bytes(joined.data(), end).be32(trun + 8, count)) {
      PELK_LOG(4, 0) << "MPU_tool::get_audio_pts - can't find trun box in the moof";
      return 0;
    }
    decode += duration * count;
  }
  m_audio_base.time = base + decode;
  m_audio_base.name = moof->name;
  m_audio_base.exact = exact;
  m_audio_base.valid = true;
  return m_audio_base.time + from_base;
}

namespace {

// Maps an unsigned Exp-Golomb code to a signed value: 1 → 1, 2 → -1, 3 → 2, 0 → 0.
int signed_golomb(bits_parser& bits) {
  const unsigned k = bits.exp_golomb_code();
  return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
}

}  // namespace

// Takes the first SPS of the avcC box and keeps only what parse_poc needs:
// log2_max_frame_num_minus4, log2_max_poc_lsb_minus4 and frame_mbs_only_flag, in
// m_sps_values[0..2]. Only pic_order_cnt_type 0 is supported.
bool MPU_tool::parse_sps(virtual_file* moov) {
  const std::vector<uint8_t> joined = moov->join();
  const iso_box_bytes bytes(joined);
  size_t end = 0;
  const size_t at = bytes.find_box("avcC", &end);
  if (at == iso_box_bytes::npos) {
    PELK_LOG(4, 0) << "MPU_tool::parse_sps - can't find avcC box in the moov";
    return false;
  }
  uint32_t length = 0;
  // The SPS length sits at +10 after the version, profile, level and size bytes; the SPS must fit
  // within the avcC box.
  if (!bytes.be16(at + 10, length) || length == 0 || !iso_box_bytes(joined.data(), end).covers(at + 12, length)) {
    PELK_LOG(4, 0) << "MPU_tool::parse_sps - SPS of the avcC box lies beyond the box";
    return false;
  }
  buffer_ptr sps(new buffer_impl(length));
  std::memcpy(sps.data(), joined.data() + at + 12, length);
  sps.set_payload_size(length);
  bits_parser bits(sps);
  bits.read_bits(8);  // NAL header
  const unsigned profile_idc = bits.read_bits(8);
  bits.read_bits(8);  // constraint flags
  bits.read_bits(8);  // level_idc
  bits.exp_golomb_code();  // seq_parameter_set_id
  switch (profile_idc) {
    // These profiles carry chroma and bit-depth fields, and possibly scaling lists, before
    // log2_max_frame_num.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: {
      const unsigned chroma_format_idc = bits.exp_golomb_code();
      if (chroma_format_idc == 3) bits.read_bits(1);
      bits.exp_golomb_code();  // bit_depth_luma_minus8
      bits.exp_golomb_code();  // bit_depth_chroma_minus8
      bits.read_bits(1);       // qpprime_y_zero_transform_bypass_flag
      if (bits.read_bits(1)) { // seq_scaling_matrix_present_flag
        // The scaling lists are only stepped over. The first six are 4x4 lists of 16 entries and
        // the rest 8x8 lists of 64. A delta is read only while next_scale is not 0, as the
        // scaling_list syntax requires.
        const int lists = chroma_format_idc == 3 ? 12 : 8;
        for (int i = 0; i < lists && !bits.overrun(); ++i) {
          if (!bits.read_bits(1)) continue;
          const int entries = i < 6 ? 16 : 64;
          int last_scale = 8;
          int next_scale = 8;
          for (int j = 0; j < entries && !bits.overrun(); ++j) {
            if (next_scale != 0) next_scale = (last_scale + signed_golomb(bits) + 256) % 256;
            last_scale = next_scale == 0 ? last_scale : next_scale;
          }
        }
      }
      break;
    }
    default:
      break;
  }
  const unsigned log2_max_frame_num_minus4 = bits.exp_golomb_code();
  if (bits.exp_golomb_code() != 0) {
    PELK_LOG(4, 0) << "MPU_tool::parse_sps - pic_order_cnt_type != 0. can't parse it!!";
    return false;
  }
  const unsigned log2_max_poc_lsb_minus4 = bits.exp_golomb_code();
  bits.exp_golomb_code();  // max_num_ref_frames
  bits.read_bits(1);       // gaps_in_frame_num_value_allowed_flag
  bits.exp_golomb_code();  // pic_width_in_mbs_minus1
  bits.exp_golomb_code();  // pic_height_in_map_units_minus1
  const unsigned frame_mbs_only_flag = bits.read_bits(1);
  // A cut-short or out-of-range SPS keeps the values of the last good one.
  if (bits.overrun() || log2_max_frame_num_minus4 > 12 || log2_max_poc_lsb_minus4 > 12) {
    PELK_LOG(4, 0) << "MPU_tool::parse_sps - SPS cut short or out of range";
    return false;
  }
  m_sps_values[0] = static_cast<int>(log2_max_frame_num_minus4);
  m_sps_values[1] = static_cast<int>(log2_max_poc_lsb_minus4);
  m_sps_values[2] = static_cast<int>(frame_mbs_only_flag);
  return true;
}

// Scans for the first 3-byte start code of a slice NAL (type 1, or 5 for IDR) and returns its
// pic_order_cnt_lsb, or 0 when there is none. The start codes exist only when get_next_frame wrote
// them under reproduce_start_code. idr is left as it was when no slice is found.
int MPU_tool::parse_poc(buffer_ptr const& frame, bool& idr) {
  const uint8_t* p = frame.data();
  const size_t size = frame.payload_size();
  size_t at = 0;
  bool found = false;
  for (size_t i = 0; i + 4 <= size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      const int type = p[i + 3] & 0x1F;
      if (type == 1 || type == 5) {
        idr = type == 5;
        at = i + 4;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    PELK_LOG(4, 0) << "MPU_tool::parse_poc - can't find slice header";
    return 0;
  }
  buffer_ptr slice = frame;
  // at skips the 3-byte start code and the one-byte NAL header, so the bit reader starts at
  // first_mb_in_slice.
  slice.set_offset(frame.offset() + static_cast<int>(at));
  bits_parser bits(slice);
  bits.exp_golomb_code();  // first_mb_in_slice
  bits.exp_golomb_code();  // slice_type
  bits.exp_golomb_code();  // pic_parameter_set_id
  bits.read_bits(m_sps_values[0] + 4);  // frame_num
  // field_pic_flag is there only when frame_mbs_only_flag is 0, and bottom_field_flag only when
  // field_pic_flag is set.
  if (m_sps_values[2] == 0 && bits.read_bits(1)) bits.read_bits(1);  // field_pic_flag, bottom_field_flag
  if (idr) bits.exp_golomb_code();  // idr_pic_id
  const int lsb = static_cast<int>(bits.read_bits(m_sps_values[1] + 4));
  if (bits.overrun()) {
    PELK_LOG(4, 0) << "MPU_tool::parse_poc - slice header cut short";
    return 0;
  }
  return lsb;
}
