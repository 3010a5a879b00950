/*
 * Turns a one-track fragmented MP4 held in memory into MMTP MPU payloads. read() walks the
 * top-level boxes, builds the shared MPU metadata from the moov and passes each moof to
 * read_fragment. read_fragment keeps a copy of the moof with its tfdt zeroed and cuts that
 * fragment's sample bytes out of the file. mpu_payloads() then emits, for one fragment, the
 * metadata, the moof and the samples as timed data units, each split or aggregated to fit
 * options::max_payload. pad_video_samples() changes the stored samples in place, so it affects
 * every later mpu_payloads() call.
 */
#include "tools/broadcaster/mpu_packager.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/flow/iso_box_bytes.h"
#include "core/network/MMTP_v1.h"

namespace {

// Appends v big-endian, most significant byte first: 0x01020304 becomes 01 02 03 04.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Appends exactly four characters of tag with no terminator; callers pass four-letter box types.
void append_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

buffer_ptr mpu_packager::payload(int type, bool timed, int f_i, bool aggregated, uint8_t counter, uint32_t mpu_seq,
                                 const std::vector<uint8_t>& bytes) {
  // The buffer holds exactly one leading byte, the serialized MPU header and the bytes, so the
  // payload size set below equals the allocation.
  const size_t size = 1 + static_cast<size_t>(MMTP_payload_MPU::get_size()) + bytes.size();
  buffer_ptr out(new buffer_impl(static_cast<unsigned>(size)));
  unsigned char* p = out.data();
  p[0] = 0;
  unsigned char* at = p + 1;
  int room = static_cast<int>(size - 1);
  // serialize writes the header at `at` and moves `at` past it, which leaves `at` where the bytes
  // are copied.
  MMTP_payload_MPU(static_cast<uint16_t>(6 + bytes.size()), type, timed, f_i, aggregated, counter, mpu_seq)
      .serialize(&at, room);
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  out.set_payload_size(static_cast<unsigned>(size));
  return out;
}

std::vector<uint8_t> mpu_packager::data_unit(uint32_t moof_seq, uint32_t sample, uint32_t offset,
                                             const uint8_t* data, size_t size) {
  // The 14 header bytes are moof_seq, the sample index and the byte offset within the sample, each
  // a big-endian 32-bit word, then two zero bytes. With size 0 nothing follows and data may be
  // null.
  std::vector<uint8_t> du;
  put32(du, moof_seq);
  put32(du, sample);
  put32(du, offset);
  du.push_back(0);
  du.push_back(0);
  if (size) du.insert(du.end(), data, data + size);
  return du;
}

namespace {

// Metadata or a movie fragment: whole when it fits, else in fragments whose
// counter gives the fragments still to come.
void add_object(std::vector<buffer_ptr>& out, int type, uint32_t mpu_seq, const std::vector<uint8_t>& bytes,
                size_t room) {
  // An object that fits goes whole, with fragmentation indicator 0 and counter 0.
  if (bytes.size() <= room) {
    out.push_back(mpu_packager::payload(type, false, 0, false, 0, mpu_seq, bytes));
    return;
  }
  // Ceiling division. For example, 3000 bytes with room 1391 give 3 parts of 1391, 1391 and 218
  // bytes, sent with indicators 1, 2, 3 and counters 2, 1, 0.
  const size_t parts = (bytes.size() + room - 1) / room;
  for (size_t i = 0; i < parts; ++i) {
    const size_t from = i * room;
    const size_t to = std::min(bytes.size(), from + room);
    const int f_i = i == 0 ? 1 : (i + 1 == parts ? 3 : 2);
    out.push_back(mpu_packager::payload(type, false, f_i, false, static_cast<uint8_t>(parts - 1 - i), mpu_seq,
                               std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                                                    bytes.begin() + static_cast<long>(to))));
  }
}

// The trak boxes among the children of a moov box (its bytes from its size field on).
size_t track_count(const uint8_t* moov, size_t size) {
  const iso_box_bytes bytes(moov, size);
  size_t tracks = 0;
  // Children start after the moov's own 8-byte size and type. Each child's size is read at `at`
  // and its type 4 bytes later.
  for (size_t at = 8; at + 8 <= size;) {
    uint32_t child = 0;
    bytes.be32(at, child);
    // A child smaller than its own header, or one running past the moov, ends the count, so a
    // damaged moov gives a smaller count instead of a read past its bytes.
    if (child < 8 || !bytes.covers(at, child)) break;
    if (std::memcmp(moov + at + 4, "trak", 4) == 0) ++tracks;
    at += child;
  }
  return tracks;
}

}  // namespace

bool mpu_packager::read_file(std::string const& path, std::vector<uint8_t>& out) {
  // ios::ate opens the file at its end, so tellg gives its size. An empty file yields an empty
  // vector and true.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  out.resize(static_cast<size_t>(size));
  in.seekg(0);
  // One read: a byte at a time takes seconds for a large file.
  return out.empty() || static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), size));
}

bool mpu_packager::read(const std::vector<uint8_t>& file) {
  // Both are cleared first, so a failed read keeps no fragments from an earlier file. timescale_
  // and video_ keep their old values until a moov sets them.
  fragments_.clear();
  metadata_.clear();
  const iso_box_bytes bytes(file);
  size_t at = 0;
  bool have_moov = false;
  // Top-level boxes lie back to back, and a trailing piece shorter than 8 bytes is ignored. Boxes
  // other than moov and moof are stepped over by their size.
  while (at + 8 <= file.size()) {
    uint32_t size = 0;
    bytes.be32(at, size);
    // Sizes 0 and 1 (to end of file and 64-bit size in ISO BMFF) are refused along with any box
    // running past the file. This also keeps `at += size` from stalling.
    if (size < 8 || !bytes.covers(at, size)) {
      error_ = "box size beyond the file at " + std::to_string(at);
      return false;
    }
    const uint8_t* box = file.data() + at;
    if (std::memcmp(box + 4, "moov", 4) == 0) {
      const iso_box_bytes moov(box, size);
      // One track a file: the MPUs would carry the first track's samples
      // under a description of all of them.
      const size_t tracks = track_count(box, size);
      if (tracks != 1) {
        error_ = "moov holds " + std::to_string(tracks) + " tracks, not one";
        return false;
      }
      size_t end = 0;
      const size_t mdhd = moov.find_box("mdhd", &end);
      const size_t hdlr = moov.find_box("hdlr", &end);
      // The mdhd version byte sits at +4. Version 1 carries 64-bit creation and modification
      // times, so the timescale lies 8 bytes further, at +24 instead of +16.
      uint32_t version = 0;
      if (mdhd == iso_box_bytes::npos || hdlr == iso_box_bytes::npos || !moov.u8(mdhd + 4, version) ||
          !moov.be32(mdhd + (version == 1 ? 24 : 16), timescale_) || !moov.covers(hdlr + 12, 4)) {
        error_ = "moov without mdhd or hdlr";
        return false;
      }
      // The handler type sits 12 bytes past the hdlr offset, and only 'vide' marks the track as
      // video.
      video_ = std::memcmp(box + hdlr + 12, "vide", 4) == 0;
      // The metadata starts with a fixed 24-byte ftyp box, then the moov exactly as read.
      static const char ftyp[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'p', 'u', 'f', 0, 0, 0, 0,
                                  'm', 'p', 'u', 'f', 'i', 's', 'o', 'm'};
      metadata_.assign(ftyp, ftyp + sizeof(ftyp));
      metadata_.insert(metadata_.end(), box, box + size);
      // A 32-byte sidx closes the metadata: its size and type, then six 32-bit words, the third
      // being the track's timescale.
      put32(metadata_, 32);
      append_tag(metadata_, "sidx");
      put32(metadata_, 0);  // version, flags
      put32(metadata_, 1);  // reference_ID
      put32(metadata_, timescale_);
      put32(metadata_, 0);  // earliest_presentation_time
      put32(metadata_, 0);  // first_offset
      put32(metadata_, 0);  // reserved, reference_count
      have_moov = true;
    } else if (std::memcmp(box + 4, "moof", 4) == 0) {
      // The moof is parsed against the whole file because its samples lie outside it. Its file
      // offset is the base for the trun data offset.
      if (!read_fragment(box, size, file.data(), file.size(), at)) return false;
    }
    at += size;
  }
  // A moof that comes before the moov is still accepted, since read_fragment uses nothing from the
  // moov. A zero timescale is refused because presentation_time divides by it.
  if (!have_moov || timescale_ == 0) {
    error_ = "no moov with a timescale";
    return false;
  }
  // The comma expression sets the message and yields false when no moof was found.
  return !fragments_.empty() || (error_ = "no movie fragment", false);
}

bool mpu_packager::read_fragment(const uint8_t* moof_box, size_t moof_size, const uint8_t* file, size_t file_size,
                                 size_t moof_at) {
  const iso_box_bytes moof(moof_box, moof_size);
  size_t end = 0;
  fragment f;
  f.moof.assign(moof_box, moof_box + moof_size);
  const size_t mfhd = moof.find_box("mfhd", &end);
  // The mfhd sequence number follows its 4 bytes of version and flags.
  if (mfhd == iso_box_bytes::npos || !moof.be32(mfhd + 8, f.moof_seq)) return (error_ = "moof without mfhd", false);

  size_t tfhd_end = 0;
  const size_t tfhd = moof.find_box("tfhd", &tfhd_end);
  uint32_t tfhd_flags = 0;
  if (tfhd == iso_box_bytes::npos || !moof.be32(tfhd + 4, tfhd_flags)) return (error_ = "moof without tfhd", false);
  // Only the 24 flag bits count. With base_data_offset (0x1) refused, sample data is always
  // located from the moof's start.
  tfhd_flags &= 0xFFFFFF;
  if (tfhd_flags & 0x1) return (error_ = "tfhd base_data_offset not supported", false);
  // Optional fields follow track_ID in flag order: sample_description_index (0x2) is skipped, and
  // default duration (0x8) and default size (0x10) are read.
  size_t pos = tfhd + 12;
  if (tfhd_flags & 0x2) pos += 4;
  uint32_t default_duration = 0, default_size = 0;
  if (tfhd_flags & 0x8) {
    moof.be32(pos, default_duration);
    pos += 4;
  }
  if (tfhd_flags & 0x10) moof.be32(pos, default_size);

  // Without a tfdt the decode time stays 0.
  uint64_t decode = 0;
  const size_t tfdt = moof.find_box("tfdt", &end);
  if (tfdt != iso_box_bytes::npos) {
    uint32_t version = 0, high = 0, low = 0;
    moof.u8(tfdt + 4, version);
    // A version 1 tfdt holds a 64-bit time and version 0 a 32-bit one. Only the copy is zeroed, so
    // the sent moof starts at decode time 0 while `decode` keeps the real value.
    if (version == 1) {
      moof.be32(tfdt + 8, high);
      moof.be32(tfdt + 12, low);
      std::fill(f.moof.begin() + static_cast<long>(tfdt + 8), f.moof.begin() + static_cast<long>(tfdt + 16), 0);
    } else {
      moof.be32(tfdt + 8, low);
      std::fill(f.moof.begin() + static_cast<long>(tfdt + 8), f.moof.begin() + static_cast<long>(tfdt + 12), 0);
    }
    decode = static_cast<uint64_t>(high) << 32 | low;
  }

  const size_t trun = moof.find_box("trun", &end);
  uint32_t trun_flags = 0, count = 0, version = 0;
  if (trun == iso_box_bytes::npos || !moof.u8(trun + 4, version) || !moof.be32(trun + 4, trun_flags) ||
      !moof.be32(trun + 8, count)) {
    return (error_ = "moof without trun", false);
  }
  trun_flags &= 0xFFFFFF;
  // The view ends at the `end` left by the trun search. A sample count larger than the entries
  // actually present fails as "trun cut short" instead of reading later boxes.
  const iso_box_bytes run(moof_box, end);
  pos = trun + 12;
  uint32_t data_offset = 0;
  // data_offset (0x1) is read and first_sample_flags (0x4) is skipped.
  if (trun_flags & 0x1) {
    run.be32(pos, data_offset);
    pos += 4;
  }
  if (trun_flags & 0x4) pos += 4;
  size_t data_at = moof_at + data_offset;
  int64_t time = 0;
  int64_t earliest = INT64_MAX;
  // Fields are read per sample in the order duration, size, flags (skipped), composition offset.
  // Absent fields take the tfhd defaults, or 0 for the offset.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t duration = default_duration, size = default_size, cts = 0;
    if ((trun_flags & 0x100) && !run.be32(pos, duration)) return (error_ = "trun cut short", false);
    if (trun_flags & 0x100) pos += 4;
    if ((trun_flags & 0x200) && !run.be32(pos, size)) return (error_ = "trun cut short", false);
    if (trun_flags & 0x200) pos += 4;
    if (trun_flags & 0x400) pos += 4;
    if ((trun_flags & 0x800) && !run.be32(pos, cts)) return (error_ = "trun cut short", false);
    if (trun_flags & 0x800) pos += 4;
    // The comparison is written so that data_at + size cannot overflow.
    if (data_at > file_size || size > file_size - data_at) return (error_ = "sample beyond the file", false);
    f.samples.emplace_back(file + data_at, file + data_at + size);
    data_at += size;
    // The offset is taken as signed, so negative composition offsets count. With durations of 1000
    // and offsets 2000, 0 and 1000, presentations are 2000, 1000 and 3000, so the earliest is
    // 1000.
    const int64_t presentation = time + static_cast<int32_t>(cts);
    earliest = std::min(earliest, presentation);
    time += duration;
  }
  // With no samples, the fragment's first presentation is just its decode time.
  f.first_presentation = static_cast<int64_t>(decode) + (count ? earliest : 0);
  fragments_.push_back(std::move(f));
  return true;
}

uint64_t mpu_packager::presentation_time(size_t index, uint64_t epoch_64khz) const {
  const int64_t t = fragments_.at(index).first_presentation;
  // The multiply comes before the divide to keep precision. With timescale 90000, a
  // first_presentation of 180000 adds 131072, two seconds in 1/65536 s.
  return epoch_64khz + static_cast<uint64_t>(t) * 65536 / timescale_;
}

std::vector<buffer_ptr> mpu_packager::mpu_payloads(size_t index, uint32_t mpu_seq, options const& opt) const {
  std::vector<buffer_ptr> out;
  const fragment& f = fragments_.at(index);
  const size_t header = 1 + static_cast<size_t>(MMTP_payload_MPU::get_size());
  const size_t du_header = static_cast<size_t>(DU_Header_timed::get_size());
  // room is what each payload holds after the leading byte and the MPU header. When max_payload is
  // too small, room falls to du_header + 3, which still leaves a one-byte chunk next to an
  // aggregation length prefix.
  const size_t room = opt.max_payload > header + du_header + 2 ? opt.max_payload - header : du_header + 3;
  // Every MPU repeats the whole metadata (type 0), then its own moof (type 1), before any sample.
  add_object(out, 0, mpu_seq, metadata_, room);
  add_object(out, 1, mpu_seq, f.moof, room);

  std::vector<uint8_t> pending;  // aggregated data units not sent yet
  auto flush = [&] {
    if (pending.empty()) return;
    out.push_back(mpu_packager::payload(2, true, 0, true, 0, mpu_seq, pending));
    pending.clear();
  };
  for (size_t s = 0; s < f.samples.size(); ++s) {
    const std::vector<uint8_t>& sample = f.samples[s];
    // Aggregation reserves 2 bytes per unit for its length prefix.
    const size_t chunk = room - du_header - (opt.aggregate ? 2 : 0);
    // An empty sample still yields one header-only data unit, so every sample index is sent.
    const size_t units = sample.empty() ? 1 : (sample.size() + chunk - 1) / chunk;
    for (size_t u = 0; u < units; ++u) {
      const size_t from = u * chunk;
      const size_t to = std::min(sample.size(), from + chunk);
      const std::vector<uint8_t> du =
          data_unit(f.moof_seq, static_cast<uint32_t>(s), static_cast<uint32_t>(from),
                    sample.empty() ? nullptr : sample.data() + from, to - from);
      if (opt.aggregate) {
        // A unit that would overflow the current payload starts a new one. Each unit is prefixed
        // by its size as a big-endian 16-bit value.
        if (pending.size() + 2 + du.size() > room) flush();
        pending.push_back(static_cast<uint8_t>(du.size() >> 8));
        pending.push_back(static_cast<uint8_t>(du.size()));
        pending.insert(pending.end(), du.begin(), du.end());
      } else {
        // Without aggregation each unit is its own payload. Indicator 0 marks a whole sample, and
        // 1, 2, 3 mark its first, middle and last units, with the counter giving the units still
        // to come.
        const int f_i = units == 1 ? 0 : (u == 0 ? 1 : (u + 1 == units ? 3 : 2));
        out.push_back(mpu_packager::payload(2, true, f_i, false, static_cast<uint8_t>(units - 1 - u), mpu_seq, du));
      }
    }
  }
  // Sends the last, partly filled aggregate.
  flush();
  return out;
}

void mpu_packager::pad_video_samples(size_t sample_bytes) {
  for (auto& f : fragments_) {
    for (auto& sample : f.samples) {
      // Padding needs at least 6 bytes: a 4-byte length, the NAL header byte and the final 0x80.
      if (sample.size() + 6 > sample_bytes) continue;
      // The NAL length excludes its 4-byte prefix. A 1000-byte sample padded to 1200 gets length
      // 196, then 0x0C, 194 bytes of 0xFF and 0x80, adding 200 bytes.
      const size_t nal = sample_bytes - sample.size() - 4;
      put32(sample, static_cast<uint32_t>(nal));
      sample.push_back(0x0C);
      sample.insert(sample.end(), nal - 2, 0xFF);
      sample.push_back(0x80);
    }
  }
}
