// The session's channel migration: the application's requests, the
// source's bitrate reports, the data-path checks and the migrate-done
// report; and the download connect's stream change.
#include <algorithm>
#include <climits>

#include "core/client/client_session.h"
#include "core/common/logging.h"
#include "core/common/time_utils.h"
#include "core/flow/pull_source_2.h"

using stream_iterator = std::map<unsigned long long, client_session::stream_entry>::iterator;

// The channel with the highest bitrate not above bitrate, else the lowest.
stream_iterator client_session::migration_target(uint64_t bitrate) {
  // upper_bound finds the first channel above bitrate, and the one before it is the answer. For
  // example, with channels 500000, 1000000 and 2000000, a bitrate of 1500000 picks 1000000 and
  // 300000 picks 500000. An empty map gives end.
  if (m_streams.empty()) return m_streams.end();
  auto it = m_streams.upper_bound(bitrate);
  return it == m_streams.begin() ? it : std::prev(it);
}

// The last channel, in bitrate order, with the server's index.
stream_iterator client_session::stream_with_index(int index) {
  // This is a linear scan that keeps the last match; the result is end when no channel has the
  // index.
  stream_iterator found = m_streams.end();
  for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
    if (it->second.index == index) found = it;
  }
  return found;
}

// The maximum bitrate a session-made migrate request passes: the highest
// channel's bitrate + 5 %.
int client_session::max_migration_bitrate() const {
  if (m_streams.empty()) return 0;
  // For example, a top channel of 2000000 gives 2100000; the result is capped at INT_MAX.
  const unsigned long long highest = m_streams.rbegin()->first * 105 / 100;
  return static_cast<int>(std::min<unsigned long long>(highest, INT_MAX));
}

// Requires target to be a valid entry of m_streams. m_migrating is set and the name and index are
// copied under the lock, then the request goes out through migrate_impl without it.
void client_session::migrate_to(stream_iterator target, bool smooth, int max_bitrate) {
  std::string name;
  int index = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_migrating = true;
    name = target->second.name;
    index = target->second.index;
  }
  migrate_impl(name, smooth, max_bitrate, index);
}

bool client_session::manual_migrate(int bitrate, bool smooth) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const int index = m_current_stream != m_streams.end() ? m_current_stream->second.index : 0;
  // A bitrate of 0 or less turns automatic migration back on. In VOD, a smooth migrate to the
  // current channel name with the maximum bitrate is queued; in live, only a migrate-done report
  // for the current index is queued.
  if (bitrate <= 0) {
    m_migration_enabled = true;
    m_migrating = true;
    if (vod_mode()) {
      // The index is captured when the request is made; the name and maximum are read when the job
      // runs.
      m_worker.add_job([self = shared_from_this(), index] {
        std::string name;
        int max_bitrate = 0;
        {
          std::lock_guard<std::recursive_mutex> job_lock(self->m_mutex);
          name = self->channel_name();
          max_bitrate = self->max_migration_bitrate();
        }
        self->migrate_impl(name, true, max_bitrate, index);
      });
    } else {
      m_worker.add_job([self = shared_from_this(), index] { self->on_migrate_done(index); });
    }
    return true;
  }
  const auto wanted = static_cast<unsigned long long>(bitrate);
  // A positive bitrate must name a channel exactly. Naming the current one only turns automatic
  // migration off and sends no request.
  if (m_current_stream != m_streams.end() && m_current_stream->first == wanted) {
    m_migration_enabled = false;
    return true;
  }
  const auto target = m_streams.find(wanted);
  if (target == m_streams.end() || !m_ready_queue) {
    // Refused: automatic migration stays as it was.
    PELK_LOG(3, 0) << "client_session::manual_migrate - no channel of bitrate " << bitrate;
    return false;
  }
  m_migration_enabled = false;
  m_migrating = true;
  const std::string name = target->second.name;
  const int target_index = target->second.index;
  // This job passes max_bitrate 0, unlike the session-made requests.
  m_worker.add_job([self = shared_from_this(), name, smooth, target_index] {
    self->migrate_impl(name, smooth, 0, target_index);
  });
  return true;
}

void client_session::migrate_impl(std::string const& name, bool smooth, int max_bitrate, int index) {
  std::shared_ptr<network_source> source;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    source = m_impl;
  }
  // Outside the session lock: the source takes its work lock, under which
  // it calls this session's handlers.
  if (source) source->migrate(name, 0, smooth, max_bitrate, index);
}

void client_session::on_network_source_bitrate(unsigned bitrate, bool drops) {
  PELK_LOG(2, 0) << "client_session::on_network_source_bitrate - bitrate=" << bitrate
                 << " drops=" << (drops ? "true" : "false");
  // Only reports with drops trigger a migration, and only while automatic migration is on;
  // m_migrating is not checked here.
  if (!m_migration_enabled || !drops) return;
  stream_iterator target;
  bool smooth = false;
  int max_bitrate = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    target = migration_target(bitrate);
    if (target == m_streams.end()) return;
    if (target == m_current_stream) {
      PELK_LOG(2, 0) << "client_session::on_network_source_bitrate - we are good";
      return;
    }
    PELK_LOG(2, 0) << "client_session::on_network_source_bitrate - migrating to " << target->second.name;
    smooth = vod_mode();
    max_bitrate = max_migration_bitrate();
  }
  migrate_to(target, smooth, max_bitrate);
}

// Returns true only when a loss-triggered migration was started, which makes the caller drop the
// packet. Requires m_ready_queue to be set.
bool client_session::migration_checks(buffer_ptr const& packet) {
  const bool vod = vod_mode();
  bool loss = false;
  // Live loss tracking runs before the early return, so the arm state follows every packet. A
  // packet after a disarm only re-arms; a later discontinuity flags loss and disarms again.
  if (!vod) {
    if (!m_loss_armed) {
      m_loss_armed = true;
    } else if (packet.discontinuity()) {
      m_loss_armed = false;
      loss = true;
    }
  }
  if (m_ready_queue->eof_seen || !m_migration_enabled || m_migrating) return false;
  // The timed check's outcome is not returned, so a timed migration never drops the packet.
  if (vod && Utils::TimeUtils::queryPerformanceMS() >= m_next_migration_check) timed_migration_check();
  if (loss && !vod && m_streams.size() >= 2) return lost_packets_check();
  return false;
}

void client_session::timed_migration_check() {
  const int64_t now = Utils::TimeUtils::queryPerformanceMS();
  int first = 0;
  int second = 0;
  int third = 0;
  m_ready_queue->buffer_status(first, second, third);
  // Checks repeat every 500 ms; a check that requests a migration pushes the next one 10 s later.
  m_next_migration_check = now + 500;
  network_recv_stats stats;
  if (m_impl) m_impl->get_recv_stats(&stats, nullptr, nullptr);
  const uint64_t rate = stats.bitrate;
  const stream_iterator target = migration_target(rate);
  if (target == m_streams.end() || target == m_current_stream || m_current_stream == m_streams.end()) return;
  const uint64_t current = m_current_stream->first;
  const int64_t buffered = static_cast<int64_t>(second) - first;
  // Migrating down needs all of these: second above 0, more packets than half the interval, a
  // lower target, 2 * (second - first) below 3 * m_interval, and a rate under 90 % of the current
  // channel. With m_interval 4000, second - first must stay under 6000 and packets above 2000.
  const bool down = second > 0 && stats.packets > static_cast<uint64_t>(std::max(m_interval / 2, 0)) &&
                    target->first < current && 2 * buffered < 3 * static_cast<int64_t>(m_interval) &&
                    current * 90 / 100 > rate;
  if (down) {
    PELK_LOG(2, 0) << "MIGRATE DOWN: net.PacketRate=" << stats.packet_rate << " current=" << current
                   << " next=" << target->first << " buffered(pkts)=" << buffered << " interval=" << m_interval;
  } else if (rate != 0 && target->first > current) {
    PELK_LOG(2, 0) << "MIGRATE UP: net.PacketRate=" << stats.packet_rate << " current=" << current
                   << " next=" << target->first;
  } else {
    return;
  }
  m_next_migration_check = now + 10000;
  migrate_to(target, true, max_migration_bitrate());
}

// Requests a non-smooth migration toward the channel that fits the measured bitrate, and returns
// true only when one was requested.
bool client_session::lost_packets_check() {
  PELK_LOG(1, 0) << "client_session::on_data_source_new_data - lost packets, trying to migrate down";
  network_recv_stats stats;
  if (m_impl) m_impl->get_recv_stats(&stats, nullptr, nullptr);
  const stream_iterator target = migration_target(stats.bitrate);
  if (target == m_streams.end() || target == m_current_stream) {
    PELK_LOG(1, 0) << "client_session::on_data_source_new_data - current bitrate is good enough";
    return false;
  }
  PELK_LOG(3, 0) << "client_session::on_data_source_new_data - migrating to " << target->second.name;
  migrate_to(target, false, max_migration_bitrate());
  return true;
}

void client_session::on_data_source_migrate_done(bool ok, int interval, unsigned bitrate, int index) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // m_migrating is cleared whatever the outcome. On success, the current channel and m_interval
  // follow the new stream.
  m_migrating = false;
  if (ok) {
    const stream_iterator it = stream_with_index(index);
    if (it == m_streams.end()) {
      // The current channel stays where it was: no position names nothing.
      PELK_LOG(4, 0) << "client_session::on_data_source_migrate_done Illegal index " << index;
    } else {
      m_current_stream = it;
    }
    m_interval = interval;
    // An interval of 0 or less is rebuilt from the bitrate unless file transfer is on. For
    // example, 10528000 bit/s is 1316000 bytes/s, 1000 packets of 1316 bytes, and times 4 gives
    // 4000.
    if (interval <= 0 && !m_file_transfer) {
      m_interval = static_cast<int>((static_cast<int64_t>(bitrate / 8) + 658) / 1316 * 4);
    }
  }
  // on_migrate_done is reached with the lock held, and the recursive mutex lets it lock again.
  on_migrate_done(index);
  PELK_LOG(4, 0) << (vod_mode() ? "client_session::on_data_source_migrate_done VOD "
                                : "client_session::on_data_source_migrate_done LIVE ")
                 << m_waitingFirstVideo;
}

// Reports bitrate 0 and an empty name when no channel has the index. m_migrating is cleared even
// without a handler.
void client_session::on_migrate_done(int index) {
  m_migrating = false;
  if (!m_handler) return;
  int bitrate = 0;
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const stream_iterator it = stream_with_index(index);
    if (it != m_streams.end()) {
      bitrate = static_cast<int>(std::min<unsigned long long>(it->first, INT_MAX));
      name = it->second.name;
    }
  }
  m_handler->on_migrate_done(index, bitrate, name);
}

// Needs a source, a nonempty channel list and a pull source with its reply flag set; otherwise
// nothing changes and changed(false) is reported. On success the streams are rebuilt and the
// current channel is the one keyed by the first entry's second value. The queue is cleared before
// the source call.
void client_session::change_stream(channel_list channels, uint64_t start_offset, int64_t end_offset) {
  bool ok = false;
  std::shared_ptr<network_source> source;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto pull = std::dynamic_pointer_cast<pull_source_2>(m_impl);
    if (!m_impl || channels.empty()) {
      PELK_LOG(3, 0) << "client_session::change_stream - no source";
    } else if (!pull || !pull->reply_flag()) {
      PELK_LOG(3, 0) << "client_session::change_stream - the server offers no stream change";
    } else {
      // Only the first channel of the list is asked for.
      rebuild_streams(channels, false);
      m_current_stream = m_streams.find(channels.front().second);
      if (m_ready_queue) m_ready_queue->clear();
      source = m_impl;
    }
  }
  // Outside the session lock, as every call into a source made from here.
  if (source) {
    ok = source->change_stream(channels.front().first, start_offset, static_cast<unsigned long long>(start_offset),
                               end_offset);
  }
  if (m_session_handler) m_session_handler->changed(ok);
}
