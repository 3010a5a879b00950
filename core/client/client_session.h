#pragma once

#include <cstdint>
#include <cstdio>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/client/CTarn_client_handler.h"
#include "core/client/adaptive_handler.h"
#include "core/client/adaptive_logic.h"
#include "core/client/client_session_handler.h"
#include "core/client/client_session_helper.h"
#include "core/client/client_statistics.h"
#include "core/client/ready_queue.h"
#include "core/client/ready_queue_handler.h"
#include "core/client/release_timer.h"
#include "core/client/sourceInfo.h"
#include "core/client/speed_limit.h"
#include "core/common/certificate_details.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/common/moving_nth_element.h"
#include "core/common/pelk_guid.h"
#include "core/common/time_utils.h"
#include "core/common/worker_thread.h"
#include "core/network/QoSSettings.h"
#include "core/network/custom_io_params.h"
#include "core/network/data_error.h"
#include "core/network/fec_info.h"
#include "core/network/recv_stats.h"
#include "core/network/seek_mode.h"
#include "core/flow/data_source_data_handler.h"
#include "core/flow/network_source.h"
#include "core/flow/network_source_status_handler.h"
#include "core/flow/MPU_tool.h"
#include "core/flow/pelk_media_info.h"
#include "core/flow/source_handlers.h"

class UDPNetwork;

using speed_limits = std::vector<speed_limit>;
// True when every threshold lies within 0 to 1 (an empty list is fine).
bool limits_list_ok(speed_limits const& list);

// False for a channel name with a ".." segment, a leading "/" or "\\" or a
// drive prefix: one that could lead a stored file out of its directory.
bool channel_name_is_safe(std::string const& name);

// One channel of a handle's channel list: its name and bitrate (bits/s).
using channel_entry = std::pair<std::string, unsigned long long>;
using channel_list = std::vector<channel_entry>;

// One connection attempt of a handle to a channel: resolves the server on
// the caller's thread, builds the pull client over a UDP network on the
// handle's worker, turns the stream information into a stream description
// and a ready queue, queues the received packets and serves the reader.
// Threads: configuration and the connect calls on the connection object's
// thread (under its locks); every source event, the connect jobs, pause,
// seek and disconnect on the worker; GetFrame, statistics and fullness on
// the reader. Lock: m_mutex (recursive) guards the stream description, the
// statistics and the reader's queue access against the worker's changes;
// handler calls are made without it. Lock order: a source's work lock, then
// m_mutex. A source calls this session's handlers under its work lock, so
// the session never calls a source operation that takes that lock
// (migrate, change_stream, disconnect, stop) while it holds m_mutex. The connect jobs carry a plain pointer
// (posted under the connection object's locks, before any exit job of
// its worker); the jobs posted later (migrate requests, adaptive checks)
// hold a shared reference, since the connection object may drop the
// session before they run.
class client_session : public ready_queue_handler,
                       public std::enable_shared_from_this<client_session>,
                       public data_source_data_handler,
                       public network_source_status_handler,
                       public pull_source_handler {
 public:
  struct connect_info {
    node_guid node_id;
    std::string unique_id;
    std::string user_id;
    pelk_guid<128, session_guid_t> session_id;
    QoSSettings settings;
    std::string host;
    uint16_t port = 0;
    bool pull_option = false;
    bool performance = false;
    std::shared_ptr<custom_io_params> custom_io;
    pelk::seek_mode seek_mode = pelk::seek_none;
    uint64_t position = 0;
    int64_t end_offset = -1;
    uint32_t payload_size = 1420;
    bool skip_certificate_check = false;
  };
  struct stream_entry {
    std::string name;
    int index = 0;
  };

  static constexpr uint64_t kMaxDownloadSize = 11000000000ULL;
  // The most buffers the stream information may size the pool to (about
  // 95 MB of 1452-byte buffers); the pool still grows on demand beyond it.
  static constexpr unsigned kMaxPoolBuffers = 65536;

  client_session(CTarn_client_handler* handler, client_session_handler* session_handler, worker_thread& worker,
                 unsigned& last_ssrc, std::shared_ptr<chunked_buffer_pool> pool, bool migration_enabled,
                 unsigned queue_capacity, unsigned max_bitrate, unsigned initial_bitrate, int down_threshold,
                 bool mmt);
  ~client_session() override;
  client_session(const client_session&) = delete;
  client_session& operator=(const client_session&) = delete;

  // ---- configuration (the connection object's thread, before a connect)
  void update_fec(fec_info const& fec) { m_fec = fec; }
  bool configure_ts_proxy(std::string const& host, uint16_t port, std::string const& local_address,
                          std::string const& file_prefix);
  bool configure_decryption(std::string const& type, std::string const& key);
  bool configure_progressive(FILE* cache_file, int cache_size, bool option, unsigned char* buffer);
  bool configure_progressive_speed_limits(speed_limits const& filling, speed_limits const& draining);
  bool config_mmt_client(bool add_adts, bool start_codes);

  // ---- connect and disconnect
  // Resolves host on the calling thread (false, with connect_failed(2),
  // when it does not resolve) and posts the rest to the worker. channels
  // is read by reference while the session runs.
  bool connect_udp(node_guid const& node_id, std::string const& unique_id, std::string const& user_id,
                   pelk_guid<128, session_guid_t> const& session_id, channel_list& channels, int stream_index,
                   QoSSettings const& settings, std::string const& host, uint16_t port, bool pull_option,
                   std::string const& local_interface, uint16_t local_port,
                   std::shared_ptr<custom_io_params> custom_io, pelk::seek_mode seek_mode, uint64_t position,
                   bool performance, bool skip_certificate_check);
  bool connect_download(node_guid const& node_id, std::string const& unique_id, std::string const& user_id,
                        pelk_guid<128, session_guid_t> const& session_id, channel_list& channels,
                        uint64_t start_offset, int64_t end_offset, uint64_t request_value,
                        QoSSettings const& settings, std::string const& host, uint16_t port,
                        std::string const& local_interface, uint16_t local_port, uint32_t payload_size,
                        bool skip_certificate_check);
  // Worker thread. Always true.
  bool disconnect(bool send_disconnect, data_error reason);

  static bool udp_resolve_impl(boost::asio::io_context* io, const char* host, const char* port,
                               boost::asio::ip::udp::endpoint& out);

  // ---- stream control (worker thread)
  bool pause(bool pause);
  bool seek(pelk::seek_mode mode, uint64_t position);
  // Moves the running source to another stream of the same server (a
  // download connect to the same server); reports changed().
  void change_stream(channel_list channels, uint64_t start_offset, int64_t end_offset);
  bool manual_migrate(int value, bool smooth);
  bool manual_migrate(int bitrate);
  bool get_adaptive_info(std::vector<unsigned>& bitrates, unsigned& current);

  // ---- adaptive switching and channel migration (worker unless noted)
  // One adaptive check; the last argument is not used.
  void update_adaptive(bool down_time, uint32_t time_to_drop, uint32_t bitrate, short);
  // A pull source for a rendition beside the current one (candidate, or
  // replacement); empty without a current source or under custom I/O. Its
  // data_error tells whether it started.
  std::shared_ptr<network_source> create_adaptive_source(std::string const& name, std::string const& suffix,
                                                         network_source_status_handler* status,
                                                         data_source_data_handler* data, bool force_fec_type,
                                                         bool highest, bool replace, pelk::replace_exit_mode mode,
                                                         uint64_t limit);
  // The new source becomes current, the old one leaves (reason 23) with its
  // counters kept: replace_source under the session lock (returns the old
  // source), then retire_source without it. Not under the session lock.
  void switch_adaptive_source(std::shared_ptr<network_source> source, bool report_info);
  std::shared_ptr<network_source> replace_source(std::shared_ptr<network_source> source, bool report_info);
  void retire_source(std::shared_ptr<network_source> const& old);
  void on_network_source_bitrate(unsigned bitrate, bool drops) override;
  void on_data_source_migrate_done(bool ok, int interval, unsigned bitrate, int index) override;
  // Numbers candidate sources across the process (their id suffix).
  static std::atomic<int> next_index;
  // Tests: the adaptive logic (null before a ladder), whether a candidate runs.
  std::shared_ptr<adaptive_logic> adaptive() const { return std::atomic_load(&m_adaptive); }
  bool candidate_running() const { return m_candidate != nullptr; }
  bool migration_enabled() const { return m_migration_enabled; }
  bool migrating() const { return m_migrating; }

  // ---- reading (reader thread)
  buffer_ptr GetFrame(bool* key, int* remaining, bool* eof, int* stream_index, bool* discontinuity, bool* mmt,
                      unsigned short* sequence, int* bitrate_tag);
  buffer_ptr GetFrameAndroid(bool* key, int* remaining, bool* eof, int* stream_index, bool* discontinuity,
                             bool* mmt, int* bitrate_tag);
  double get_buffer_fullness(unsigned& level, double* ratio, int* count);
  void get_statistics(PELK_CONNECTION_STATS& connection, network_recv_stats& network, arq_recv_stats& arq,
                      fec_recv_stats& fec, client_statistics& client);
  bool get_descriptors(int* first, int* second) const;
  bool get_mmt_file_info(PELK_MEDIA_INFO* info, bool video);
  int get_next_frame(buffer_ptr& frame, bool* is_video, PELK_MEDIA_INFO const& video, PELK_MEDIA_INFO const& audio,
                     int64_t* pts);

  // ---- ready_queue_handler (worker; on_migrate_done on the reader)
  void started() override;
  bool on_file_part(buffer_ptr const& packet, unsigned sequence) override;
  bool on_frame(buffer_ptr const& packet, bool key, bool eof, int stream_index, unsigned sequence) override;
  void on_rate_adjust(double speed) override;
  void on_migrate_done(int stream_index) override;
  void on_last_packet() override;
  void on_first_frame() override;
  void on_no_frames() override;

  // ---- source events (worker)
  bool on_data_source_new_data(buffer_ptr const& header, buffer_ptr const& packet, int sequence, unsigned,
                               bool, std::optional<long long> release_time_1,
                               std::optional<long long> release_time_2) override;
  bool on_data_source_new_info(std::shared_ptr<data_source> source,
                               std::optional<data_source_info> const& info) override;
  bool on_data_source_info_update(std::shared_ptr<data_source> source,
                                  std::optional<data_source_info> const& info) override;
  void on_data_source_first_put() override;
  void on_data_source_last_sequence(unsigned sequence) override;
  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override;
  void on_network_source_latency_updating() override;
  void on_network_source_latency_updated(unsigned latency) override;
  void on_network_source_redirect(std::string const& address, std::string const& channel, bool permanent) override;
  void on_adaptive_info(std::vector<unsigned> const& bitrates) override;

  // ---- queries for the connection object and tests
  bool vod_mode();
  bool info_received() const { return m_info_received; }
  std::shared_ptr<network_source> current_source() const { return m_impl; }
  std::shared_ptr<ready_queue> current_queue() const { return m_ready_queue; }
  std::optional<sourceInfo> stream_info();
  std::string current_channel() const;
  connect_info const& info() const { return m_connect_info; }
  uint64_t max_download_size() const { return m_max_download_size; }
  int receive_buffer_size() const { return m_receive_buffer_size; }
  // The synchronisation source the next new-style connect of the process
  // takes (the counter is process-wide).
  static uint32_t take_ssrc();
  // The factory of m_mpu_tool: a new, empty in-memory file per call.
  static std::shared_ptr<virtual_file> get_new_file();

  // ---- stream splicing at a switch (client_session_splice.cpp) ----------
  // One block on its way to the reader, with the bitrate of its rendition.
  struct adaptive_frame {
    buffer_ptr packet;
    int bitrate = 0;
  };
  // The adaptive read path's treatment of one block: cuts the old stream at
  // the candidate's first presentation time, cleans the new stream up to
  // its key frame, learns PIDs, profile and GOP, numbers the streams and
  // keeps the PCR going. Returns a copy (the queue's packet is not touched);
  // writes the stream index in live mode.
  adaptive_frame prepare_adaptive_frame(buffer_ptr const& buffer, int* stream_index);
  // Renumbers continuity counters so that every PID both streams carry runs
  // on across a new stream (packets without payload do not advance).
  void fix_cc_counters(buffer_ptr& buffer);
  // Keeps the PCR monotonic across a new stream, moving PTS and DTS by the
  // same offset, and removes audio that would play before the new stream's
  // first video picture.
  void fix_live_migration_timestamps(unsigned char* data, size_t length);
  // Nulls the video packets in front of the first block's key frame.
  void clean_data_before_iframe(buffer_ptr& buffer);
  // Nulls every packet of pid (every packet when pid is -1).
  void delete_all(unsigned char* data, size_t length, int pid);
  // Nulls packets of pid up to its first audio or video PES start; false
  // when there is none.
  bool delete_up_to_pes(unsigned char* data, size_t length, int pid);
  void analyze_pids_and_gop(unsigned char* data, size_t length, bool& audio, bool& video, bool& gop);
  // A key frame's PES header: feeds the GOP window; false without a PTS or
  // without parameter sets.
  bool estimate_max_gop(unsigned char const* pes, size_t available);
  void parse_video_profile(unsigned char const* data, size_t length);

 private:
  void connect_udp_impl();
  void connect_udp_old_style();
  void connect_download_impl();
  void record_connect_target(node_guid const& node_id, std::string const& unique_id, std::string const& user_id,
                             pelk_guid<128, session_guid_t> const& session_id, std::string const& host,
                             uint16_t port, QoSSettings const& settings);
  // Steps shared by the three connect jobs.
  void begin_connect_job(bool log);
  std::shared_ptr<UDPNetwork> make_network(bool certificate_call);
  void adopt_started(std::shared_ptr<network_source> source, bool started, const char* failure_line);
  void rebuild_streams(channel_list const& channels, bool clear);
  void size_pool(data_source_info const& info);
  // After a queueBuffer: reports its error to the session handler and arms
  // the release timer for what the ready queue still holds.
  void after_queue(data_error error);
  // A release-only pass over the ready queue (an empty packet): releases
  // what is due and reports as after_queue does. The ready queue must exist.
  void release_held(buffer_ptr const& packet, int sequence, bool progressive, long long release_time_1,
                    long long release_time_2);
  // The release timer's call: releases what the ready queue holds that is due.
  void release_due();
  sourceInfo describe(std::shared_ptr<data_source> const& source, data_source_info const& info);
  // Why this session cannot turn the packets the described stream comes in
  // into its output (a recorded file or stream without the progressive
  // store, whose packets only the store puts in order once); null when it
  // can.
  const char* unserved_stream(data_source_info const& info) const;
  // Ends the connection as "not supported" for that reason, with no ready
  // queue left to take packets.
  void refuse_stream(const char* reason, std::string const& id);
  void create_ready_queue(data_source_info const& info, sourceInfo const& description);
  // The progressive form, over the caller's buffer, the cache file or memory.
  std::shared_ptr<ready_queue> make_progressive_queue(data_source_info const& info, sourceInfo const& description);
  void set_queue_decryptor(std::shared_ptr<data_source> const& source);
  void source_left(std::shared_ptr<data_source> const& source);
  std::string const& channel_name() const;
  unsigned long long channel_bitrate() const;
  void report_status(eConnectionStatus status);
  // Adaptive switching and channel migration steps (worker).
  void adaptive_check_trigger(buffer_ptr const& packet);
  // True when the packet was handed to a migration and must not be queued.
  bool migration_checks(buffer_ptr const& packet);
  void timed_migration_check();
  bool lost_packets_check();
  std::map<unsigned long long, stream_entry>::iterator migration_target(uint64_t bitrate);
  std::map<unsigned long long, stream_entry>::iterator stream_with_index(int index);
  int max_migration_bitrate() const;
  // Marks a migration in progress (under the session lock) and asks the
  // current source for it (without). Worker thread, session lock not held.
  void migrate_to(std::map<unsigned long long, stream_entry>::iterator target, bool smooth, int max_bitrate);
  // The body of a posted migrate request: network_source::migrate on the
  // current source, called without the session lock (worker thread).
  void migrate_impl(std::string const& name, bool smooth, int max_bitrate, int index);
  void drop_candidate(bool abandon);
  bool start_candidate(std::string const& best, pelk::replace_exit_mode mode, uint64_t limit);
  void add_replaced_stats(network_source& source);
  // Adds the counters of the sources switches replaced (under m_mutex).
  void add_replaced_counters(network_recv_stats& network, arq_recv_stats& arq, fec_recv_stats& fec);

  uint64_t m_max_download_size = kMaxDownloadSize;
  connect_info m_connect_info;
  std::shared_ptr<chunked_buffer_pool> m_pool;
  std::shared_ptr<ready_queue> m_ready_queue;
  bool m_new_style = true;
  bool m_download = false;
  bool m_progressive = false;
  bool m_file_transfer = false;
  bool m_mmt;
  std::shared_ptr<client_session_helper> m_helper;
  uint8_t m_video_profile = 0;
  FILE* m_cache_file = nullptr;
  int m_cache_size = 0;
  std::shared_ptr<network_source> m_impl;
  worker_thread& m_worker;
  // Releases held packets at their due time between packets and ticks.
  release_timer m_release_timer;
  CTarn_client_handler* m_handler;
  client_session_handler* m_session_handler;
  int m_latency_ms = 0;
  bool m_loss_armed = false;
  bool m_ts_output = false;
  bool m_progressive_option = false;
  unsigned char* m_progressive_buffer = nullptr;
  std::string m_ts_output_file_prefix;
  std::string m_ts_output_local_address;
  boost::asio::ip::udp::endpoint m_ts_output_endpoint;
  std::string m_decryption_type;
  std::string m_decryption_key;
  std::string m_local_nic;
  uint16_t m_local_port = 0;
  mutable std::recursive_mutex m_mutex;
  unsigned& m_last_ssrc;
  speed_limits m_filling_limits;
  speed_limits m_draining_limits;
  std::map<unsigned long long, stream_entry> m_streams;
  std::map<unsigned long long, stream_entry>::iterator m_current_stream;
  std::atomic<bool> m_migration_enabled;  // set by application threads
  bool m_info_received = false;
  int m_interval = 0;
  int64_t m_next_migration_check = 0;
  int m_firstStream = 1;
  int m_waitingFirstVideo = 0;
  bool m_pat_pmt_reset = false;
  int m_streamIndex = -1;
  std::optional<sourceInfo> m_stream_info;
  unsigned m_adaptive_max;
  unsigned m_adaptive_initial;
  int m_adaptive_threshold;
  fec_info m_fec;
  unsigned m_queue_capacity;
  // MMT MPU reassembly: fed on the worker, read on the reader (own lock).
  std::shared_ptr<MPU_tool> m_mpu_tool = std::make_shared<MPU_tool>(false, &client_session::get_new_file);
  int m_receive_buffer_size = 0;
  certificate_details m_certificate;  // the copy the statistics point into

  // ---- adaptive switching and channel migration
  // m_adaptive is replaced under m_mutex and read by other threads through
  // atomic loads; m_changer is destroyed under m_mutex (the reader reads it
  // there); m_candidate and the rest belong to the worker.
  std::shared_ptr<adaptive_logic> m_adaptive;
  std::unique_ptr<adaptive_handler> m_changer;
  std::shared_ptr<network_source> m_candidate;
  uint32_t m_time_to_check_bitrate = Utils::TimeUtils::getTickCount() + 3000;
  int m_prevAdaptiveState = 1;
  std::atomic<bool> m_migrating{false};  // cleared by the reader too
  network_recv_stats m_replaced_network;  // the counters of sources a switch replaced
  arq_recv_stats m_replaced_arq;
  fec_recv_stats m_replaced_fec;
  // ---- end of adaptive switching and channel migration

  // ---- stream splicing at a switch: state (client_session_splice.cpp) ---
  // Read and written where blocks are taken: the reader under m_mutex, or
  // the worker (on_frame). m_streamIndex, m_firstStream, m_waitingFirstVideo
  // and m_video_profile above belong here too.
  friend class client_session_splice_access;  // tests and the fuzzer
  bool splice_adaptive() const { return m_adaptive != nullptr; }
  // The candidate is synchronised: its handler finalised, an adaptive check
  // posted to the worker.
  void finalize_candidate();
  // delete_up_to_pes whose stopping PES starts at min_pts or later.
  bool delete_up_to_pes_from(unsigned char* data, size_t length, int pid, int64_t min_pts);
  // The cut of the old stream from m_switchPts on (step over every packet).
  void cut_old_stream(unsigned char* data, size_t length);
  // The first-packet step of both read paths: a new stream reaches the reader.
  void splice_new_stream();
  // The PCR offset once the PCR (base, extension) has been taken; rest is
  // the block from that PCR's packet on (or the whole block ahead of it).
  int64_t next_pcr_offset(int64_t base, int extension, unsigned char* rest, size_t rest_length) const;
  // The steps of fix_live_migration_timestamps. The offset that PES ahead
  // of a new stream's first PCR take (m_pcrOffset when no PCR is pending).
  int64_t offset_ahead_of_first_pcr(unsigned char* data, size_t length) const;
  // A packet's PCR, if it carries one, made continuous with the last one
  // (rest_length: the block from this packet on).
  void restamp_pcr(unsigned char* packet, size_t rest_length);
  // The time line's marks after a video or an audio PES start (its moved PTS
  // and DTS, -1 without): the new stream's first picture, the pictures'
  // decode steps, the old stream's last audio.
  void track_video_pes(int64_t pts, int64_t dts);
  void track_audio_pes(int pid, int64_t pts);
  // After a block: nulls the new stream's audio until its first picture, and
  // then up to its first audio PES that does not run back in time.
  void erase_audio_before_first_picture(unsigned char* data, size_t length);
  int m_activeBitrate = 0;
  bool m_dropOld = false;
  int64_t m_switchPts = 0;
  int64_t m_lastKeyFramePts = -1;
  moving_nth_element<int> m_gopWindow{10};
  int m_VideoPID = 0;
  int m_AudioPID = 0;
  int64_t m_lastPcr = 0;
  int m_lastPcrExt = 0;
  int64_t m_pcrOffset = 0;
  // A new stream reached the reader and its first PCR has not: its PES
  // before that PCR take the offset that PCR brings.
  bool m_pcrPending = false;
  int64_t m_lastVideoPts = 0;
  // The last video DTS handed out (the PTS where a PES carries no DTS) and
  // the last step between two: a new time line's pictures follow them.
  int64_t m_lastVideoDts = 0;
  int64_t m_videoDtsStep = 3600;
  int64_t m_maxVideoPts = 0;  // the latest video PTS handed out
  int64_t m_lastAudioPts = 0;
  int64_t m_firstVideoPts = 0;
  int64_t m_PrevMigrationPts = 0;
  // The gap between the old stream's last two audio PES: how far its last
  // one plays on.
  int64_t m_audioPesSpan = 0;
  std::map<uint16_t, uint8_t> m_ccBase;
  // Per PID, the counter its next packet with payload carries.
  std::map<uint16_t, uint8_t> m_ccExpected;
  // ---- end of stream splicing state -------------------------------------
};
