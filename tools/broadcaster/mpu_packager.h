#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/buffer_ptr.h"

// Cuts a one-track fragmented MP4 (as ffmpeg writes it with empty_moov) into
// MPUs: one MPU per movie fragment, each sent as MPU metadata (ftyp "mpuf",
// the moov, and a sidx giving the track's timescale), the movie fragment
// with its decode time made MPU-relative, and its samples as timed MFU data
// units. Test peer: used by the broadcaster's MMT mode, the MPU tests, the
// fuzz seeds and the benchmarks. Plain data after read(); no threads, no locks.
class mpu_packager {
 public:
  struct fragment {
    uint32_t moof_seq = 0;                   // from its mfhd
    std::vector<uint8_t> moof;               // tfdt rewritten to 0
    std::vector<std::vector<uint8_t>> samples;
    int64_t first_presentation = 0;          // earliest presentation time, track timescale
  };

  struct options {
    size_t max_payload = 1400;   // MPU payload bytes per packet, headers included
    bool aggregate = true;       // several small data units in one payload
  };

  // Reads the file; false (with error() set) when it is not a one-track
  // fragmented MP4 this packager understands. Every size is checked against
  // the bytes.
  bool read(const std::vector<uint8_t>& file);
  static bool read_file(std::string const& path, std::vector<uint8_t>& out);

  // Grows every sample of an AVC track below sample_bytes to that size with
  // a filler-data NAL unit (type 12) at its end: a higher bitrate from the
  // same pictures. The movie fragments keep the old sizes.
  void pad_video_samples(size_t sample_bytes);

  // The MPU payloads of fragment `index` as MPU sequence number mpu_seq, in
  // sending order: each is one leading payload-header byte, the 8-byte MPU
  // payload header and its payload.
  std::vector<buffer_ptr> mpu_payloads(size_t index, uint32_t mpu_seq, options const& opt) const;
  // The MPU's presentation time in 1/65536 s, counted from epoch_64khz.
  uint64_t presentation_time(size_t index, uint64_t epoch_64khz) const;

  // One MPU payload: leading byte 0, the MPU payload header, then bytes.
  static buffer_ptr payload(int type, bool timed, int f_i, bool aggregated, uint8_t counter, uint32_t mpu_seq,
                            const std::vector<uint8_t>& bytes);
  // Whether a payload from payload() carries MPU metadata (fragment type 0).
  static bool is_metadata(const buffer_ptr& p) { return p.payload_size() > 3 && (p.data()[3] >> 4) == 0; }
  // One timed data unit: its 14-byte header, then data.
  static std::vector<uint8_t> data_unit(uint32_t moof_seq, uint32_t sample, uint32_t offset, const uint8_t* data,
                                        size_t size);

  const std::vector<uint8_t>& metadata() const { return metadata_; }
  const std::vector<fragment>& fragments() const { return fragments_; }
  uint32_t timescale() const { return timescale_; }
  bool is_video() const { return video_; }
  const std::string& error() const { return error_; }

 private:
  bool read_fragment(const uint8_t* moof, size_t moof_size, const uint8_t* file, size_t file_size, size_t moof_at);

  std::vector<uint8_t> metadata_;
  std::vector<fragment> fragments_;
  uint32_t timescale_ = 0;
  bool video_ = false;
  std::string error_;
};
