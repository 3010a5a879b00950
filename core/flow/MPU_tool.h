#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/common/buffer_ptr.h"
#include "core/flow/pelk_media_info.h"
#include "core/flow/virtual_file.h"
#include "core/recovery/chain_clock.h"

class network_source;

// Rebuilds the MPUs of an MMT stream (metadata, movie fragments and MFU
// samples) as named in-memory files, and takes complete samples out of that
// store as decoder-ready frames with presentation times in 1/65536 s, plus
// the media description of each track.
// Threads: handle_mpu_packet on the connection's worker thread; get_next_frame
// and get_file_info on the reading thread. One mutex, m_mutex, guards the
// store and every field below it; the store operations assume it is held.
class MPU_tool {
 public:
  // Looks up an MPU's presentation time (1/65536 s); 0 when unknown.
  using mpu_time_lookup = std::function<uint64_t(unsigned)>;

  // Bounds of the store: a data unit that would take one sample file past
  // kMaxFileBytes, or the whole store past kMaxStoreBytes or kMaxFiles, is
  // dropped and counted.
  static constexpr size_t kMaxFileBytes = 16u << 20;
  static constexpr size_t kMaxStoreBytes = 256u << 20;
  static constexpr size_t kMaxFiles = 8192;
  // Aging: files older than kFileAge are swept at most once per kFileAge;
  // MPU table entries are kept kMpuAge.
  static constexpr int64_t kFileAge = 1800000;   // 20 s at 90 kHz
  static constexpr int64_t kMpuAge = 10800000;   // 120 s at 90 kHz

  struct store_drops {
    uint64_t units = 0;  // data units dropped at the store bound
    uint64_t bytes = 0;  // their payload bytes
  };

  MPU_tool(bool push_through, virtual_file_factory factory);
  virtual ~MPU_tool();
  MPU_tool(const MPU_tool&) = delete;
  MPU_tool& operator=(const MPU_tool&) = delete;

  bool config(bool add_adts, bool reproduce_start_code);

  // One MPU payload: a leading payload-header byte, the 8-byte MPU payload
  // header, then the payload. The caller's buffer is not changed. False only
  // for an unknown fragment type and a complete movie fragment without a
  // usable "mfhd" box.
  bool handle_mpu_packet(std::string const&, buffer_ptr const& packet, std::string const&);

  // Fills the video or audio fields of info from the track's metadata and
  // first movie fragment. False when either is missing or malformed. The SPS
  // and PPS pointers stay valid until the next get_file_info for video.
  bool get_file_info(PELK_MEDIA_INFO* info, bool video);

  // Hands out the oldest complete sample (removed from the store). False
  // with *is_video true and frame reset when there is none; false also for a
  // video sample whose NAL lengths do not add up (dropped).
  bool get_next_frame(buffer_ptr& frame, bool* is_video, PELK_MEDIA_INFO const& video_info,
                      PELK_MEDIA_INFO const& audio_info, long long* pts, std::shared_ptr<network_source> source);
  // The same with the MPU presentation times taken from mpu_time (may be
  // empty: every MPU time unknown).
  bool get_next_frame(buffer_ptr& frame, bool* is_video, PELK_MEDIA_INFO const& video_info,
                      PELK_MEDIA_INFO const& audio_info, long long* pts, mpu_time_lookup const& mpu_time);

  // ---- store operations (m_mutex held)
  virtual_file* add_file(std::string const& name, bool is_video, int mpu_seq);
  bool remove_file(std::string const& name);
  bool rename_file(std::string const& from, std::string const& to);
  // True (video) when the metadata holds "avc1".
  static bool check_sequence_mime(buffer_ptr const& metadata);
  void remove_old_moof_file(bool is_video, virtual_file* moof);
  virtual_file* get_oldest_file();
  virtual_file* get_first_moof_file(bool video);
  virtual_file* get_previous_moof_file(int mpu, int moof, bool video, bool& exact);
  virtual_file* find_file(std::string const& name);
  size_t file_count() const { return m_files.size(); }
  bool mpu_known(uint32_t mpu_seq, bool* is_video = nullptr) const;

  // Reads an esds box body; each output written only when not null. True
  // when the bytes walked add up to size.
  static bool process_box_esds(const uint8_t* data, size_t size, unsigned* avg_bitrate, int* sample_rate_index,
                               int* channels);

  // Test and driver hooks: the clock read for file ages and unknown MPU
  // times; the data units dropped at the store bound so far.
  void set_clock(const chain_clock* clock) { m_clock = clock ? clock : &chain_clock::system(); }
  store_drops dropped() const;

  static const uint16_t client_audio_sample_rates[13];

 private:
  struct time_base {
    int64_t time = 0;
    uint32_t mpu = 0;
    bool valid = false;
  };
  struct audio_cache {
    std::shared_ptr<virtual_file> moof;
    uint32_t mpu = 0;
    uint32_t moof_seq = 0;
  };
  struct audio_base {
    int64_t time = 0;
    std::string name;
    bool exact = false;
    bool valid = false;
  };

  // Reassembly steps of handle_mpu_packet, one per fragment type.
  bool handle_metadata(const uint8_t* payload, size_t size, uint32_t mpu_seq, int f_i, bool is_video);
  bool handle_moof(const uint8_t* payload, size_t size, uint32_t mpu_seq, int f_i, uint8_t frag_counter, bool is_video);
  void handle_mfu(const uint8_t* payload, size_t size, uint32_t mpu_seq, bool aggregated, bool is_video);
  void close_last_sample(bool is_video, int fragment_type);
  bool append_piece(virtual_file* file, const uint8_t* data, size_t size);
  void sweep(int64_t now);
  std::shared_ptr<virtual_file> shared_file(virtual_file* file) const;

  // Frame assembly and time stamping.
  long long get_video_pts(buffer_ptr const& frame, virtual_file* file, PELK_MEDIA_INFO const& video_info,
                          mpu_time_lookup const& mpu_time);
  long long get_audio_pts(buffer_ptr const& frame, virtual_file* file, PELK_MEDIA_INFO const& audio_info,
                          mpu_time_lookup const& mpu_time);
  bool parse_sps(virtual_file* moov);
  int parse_poc(buffer_ptr const& frame, bool& idr);
  int64_t now_64khz() const;

  mutable std::mutex m_mutex;
  bool m_push_through;
  std::map<std::string, std::shared_ptr<virtual_file>> m_files;
  std::map<uint32_t, std::pair<bool, int64_t>> m_mpu_table;
  virtual_file_factory m_new_file;
  std::string m_last_video_file;
  std::string m_last_audio_file;
  // Held, not borrowed: the aging sweep may erase them from the store.
  std::shared_ptr<virtual_file> m_video_moof;
  std::shared_ptr<virtual_file> m_audio_moof;
  int64_t m_last_sweep = 0;
  size_t m_store_bytes = 0;
  store_drops m_dropped;
  const chain_clock* m_clock = &chain_clock::system();

  time_base m_video_base;
  audio_cache m_audio_moof_cache;
  audio_base m_audio_base;
  int m_prev_poc_lsb = 0;
  int m_prev_poc_msb = 0;
  int m_sps_values[3] = {0, 0, 0};
  buffer_ptr m_sps;
  buffer_ptr m_pps;

 public:
  bool add_ADTS = true;
  bool reproduce_start_code = true;
};
