// The session's adaptive switching: the ladder report, the check trigger
// on the data path, the adaptive check, candidate sources and the switch.
#include <algorithm>
#include <cstring>

#include "core/client/client_session.h"
#include "core/common/logging.h"
#include "core/common/time_utils.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/flow/pull_source_2.h"

// Process-wide counter that start_candidate bumps with fetch_add, so each candidate gets its own
// id suffix (".0", ".1", …) even across sessions.
std::atomic<int> client_session::next_index{0};

namespace {

// A ladder the server sent that names no playable rendition: empty, or
// with a bitrate of 0.
bool ladder_ok(std::vector<unsigned> const& bitrates) {
  // True only for a non-empty ladder in which every bitrate is non-zero. For example {800000, 0}
  // is refused because one entry is 0.
  return !bitrates.empty() && std::none_of(bitrates.begin(), bitrates.end(), [](unsigned b) { return b == 0; });
}

bool custom_io_in_use(client_session::connect_info const& info) {
  // Custom I/O counts as in use only when the params exist and both the read and send functions
  // are set; a params object with either function missing does not block adaptive sources.
  return info.custom_io && info.custom_io->read_function && info.custom_io->send_function;
}

}  // namespace

// Turns a server ladder into adaptive logic. A bad ladder, custom I/O, or no rendition within
// m_adaptive_max each end the connection with data_error_adaptive_stream, and m_adaptive is left
// as it was.
void client_session::on_adaptive_info(std::vector<unsigned> const& bitrates) {
  if (!ladder_ok(bitrates)) {
    PELK_LOG(4, 0) << "client_session::on_adaptive_info - ladder refused; bitrates count=" << bitrates.size()
                   << " id=" << m_connect_info.unique_id;
    if (m_session_handler) m_session_handler->connect_failed(data_error_adaptive_stream);
    return;
  }
  if (custom_io_in_use(m_connect_info)) {
    // Renditions run on sources of their own; under custom I/O the session
    // opens no socket the application did not ask for.
    PELK_LOG(4, 0) << "client_session::on_adaptive_info - adaptive switching not available under custom I/O; id="
                   << m_connect_info.unique_id;
    if (m_session_handler) m_session_handler->connect_failed(data_error_adaptive_stream);
    return;
  }
  // A negative m_latency_ms is clamped to 0 before it becomes unsigned. Without the clamp, -1
  // would become 4294967295.
  const uint32_t latency = static_cast<uint32_t>(std::max(m_latency_ms, 0));
  auto logic = std::make_shared<adaptive_logic>(channel_name(), bitrates, m_adaptive_max, m_adaptive_initial);
  logic->configure(latency, 2000, 3, 10, 30, m_adaptive_threshold);
  // The logic holds only renditions within m_adaptive_max, so a ladder whose every bitrate is
  // above it leaves the logic empty.
  if (logic->empty()) {
    PELK_LOG(4, 0) << "client_session::on_adaptive_info - no rendition within max_bitrate=" << m_adaptive_max
                   << "; id=" << m_connect_info.unique_id;
    if (m_session_handler) m_session_handler->connect_failed(data_error_adaptive_stream);
    return;
  }
  {
    // The pointer is replaced under m_mutex and published with atomic_store, so readers using
    // atomic_load (get_adaptive_info, adaptive()) never see a half-written shared_ptr.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::atomic_store(&m_adaptive, logic);
  }
  PELK_LOG(2, 0) << "client_session::on_adaptive_info - bitrates count=" << bitrates.size();
  // The first check runs at once on this thread, with the configured initial bitrate in place of a
  // measured one.
  update_adaptive(false, latency, m_adaptive_initial, 0);
}

bool client_session::get_adaptive_info(std::vector<unsigned>& bitrates, unsigned& current) {
  // An atomic load, because this can run off the worker while on_adaptive_info replaces
  // m_adaptive.
  std::shared_ptr<adaptive_logic> logic = std::atomic_load(&m_adaptive);
  if (!logic) return false;
  // The ladder comes from a std::set, so bitrates come out in ascending order with no duplicates.
  const std::set<uint32_t> ladder = logic->available_bitrates();
  bitrates.assign(ladder.begin(), ladder.end());
  current = logic->active_bitrate();
  return true;
}

bool client_session::manual_migrate(int bitrate) {
  // The force is applied under the session lock, so it cannot interleave with on_adaptive_info
  // replacing the logic.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_adaptive) {
    PELK_LOG(2, 0) << "client_session::manual_migrate - no adaptive stream; bitrate=" << bitrate;
    return false;
  }
  return m_adaptive->force(static_cast<uint32_t>(bitrate));
}

void client_session::adaptive_check_trigger(buffer_ptr const& packet) {
  // Runs on the data path. Nothing happens until a ready queue, adaptive logic and a current
  // source all exist.
  if (!m_ready_queue || !m_adaptive || !m_impl) return;
  unsigned latency = 0;
  unsigned time_to_drop = 0;
  unsigned recovery_delay = 0;
  m_impl->get_qos_info(latency, time_to_drop, recovery_delay);
  const bool present = packet && packet.payload_size() != 0;
  // A first packet's discontinuity flag is not counted, so only a break inside the stream can
  // signal down time.
  const bool discontinuity = present && packet.discontinuity() && !packet.first();
  const bool down_time = m_adaptive->downtime(discontinuity, time_to_drop);
  const uint32_t tick = Utils::TimeUtils::getTickCount();
  // The check is skipped only when there is no down time, no changer, and the due tick is still
  // ahead. The signed difference survives tick wraparound: with tick 0xFFFFFF00 and due 0x100,
  // tick minus due is -512, so the check still waits.
  if (!down_time && static_cast<int32_t>(tick - m_time_to_check_bitrate) < 0 && !m_changer) return;
  network_recv_stats stats;
  m_impl->get_recv_stats(&stats, nullptr, nullptr);
  PELK_LOG(1, 0) << "client_session::on_data_source_new_data - adaptive check; down_time=" << down_time
                 << " data=" << present << " now=" << tick << " m_time_to_check_bitrate=" << m_time_to_check_bitrate
                 << " changer=" << static_cast<const void*>(m_changer.get());
  const uint32_t bitrate = stats.bitrate;
  // The check runs as a later worker job holding a shared reference, because the connection object
  // may drop the session before the job runs.
  m_worker.add_job([self = shared_from_this(), down_time, time_to_drop, bitrate] {
    self->update_adaptive(down_time, time_to_drop, bitrate, 0);
  });
  // Whatever triggered this check, the next timed check is due one second later.
  m_time_to_check_bitrate = tick + 1000;
}

// With abandon, the candidate is told to disconnect before stopping. Its handlers are cleared
// before the reset so that no later event reaches the changer about to be destroyed.
void client_session::drop_candidate(bool abandon) {
  if (m_candidate) {
    if (abandon) m_candidate->disconnect(data_error_adaptive_stream);
    m_candidate->stop();
    m_candidate->set_data_handler(nullptr);
    m_candidate->set_status_handler(nullptr);
    m_candidate.reset();
  }
  // m_changer is destroyed under m_mutex because the reader reads it under that lock. This runs
  // even when there is no candidate, so a lone changer is also removed.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_changer.reset();
}

void client_session::update_adaptive(bool down_time, uint32_t time_to_drop, uint32_t bitrate, short) {
  // The local copy keeps the logic alive for the whole check, even if on_adaptive_info replaces
  // m_adaptive meanwhile.
  std::shared_ptr<adaptive_logic> logic = m_adaptive;
  if (!logic) return;
  // started, synced and failed come from the changer only while both a candidate and a changer
  // exist; otherwise all three are false.
  const bool running = m_candidate && m_changer;
  const bool started = running && m_changer->info_received();
  const bool synced = running && m_changer->synced();
  const bool failed = running && m_changer->failed();
  const int new_state = logic->update(down_time, bitrate, started, synced, failed);
  std::string current;
  std::string best;
  pelk::replace_exit_mode mode = pelk::replace_exit_synchronised;
  uint64_t current_limit = 0;
  uint64_t best_limit = 0;
  logic->decide(current, best, mode, current_limit, best_limit);
  PELK_LOG(2, 0) << "client_session::update_adaptive - current=" << current << " target=" << best
                 << " time_to_drop=" << time_to_drop << " bitrate=" << bitrate << " mode=" << mode
                 << " synced=" << synced << " failed=" << failed << " new_state=" << new_state
                 << " prev_state=" << m_prevAdaptiveState << " changer=" << (m_changer != nullptr)
                 << " impl=" << (m_impl != nullptr)
                 << " next_target=" << (m_candidate ? m_candidate->get_stream_id() : std::string("none"));
  if (m_impl) {
    // The current source's limit is updated on every check, before any switch.
    m_impl->config_max_limit(current_limit);
    // A synchronised candidate becomes current. Its held packets join the ready queue and the
    // release timer is rearmed for them, all under the lock. The old source is retired after the
    // lock is released, because disconnect and stop take the source's work lock, and that lock
    // must come before m_mutex.
    if (synced) {
      std::shared_ptr<network_source> replaced;
      {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        replaced = replace_source(m_candidate, true);
        if (m_ready_queue) {
          m_ready_queue->append_held(m_changer->held());
          m_release_timer.follow(*m_ready_queue);
        }
        m_candidate.reset();
        m_changer.reset();
      }
      retire_source(replaced);
    } else if (failed) {
      // A failed candidate is dropped without a disconnect request.
      drop_candidate(false);
    } else if (m_impl->get_stream_id() != current) {
      std::shared_ptr<network_source> source = create_adaptive_source(
          current, "", this, this, true, false, false, pelk::replace_exit_synchronised, current_limit);
      // A null source (no current source, or custom I/O) ends the check silently. A source that
      // failed to start ends the connection with its error instead.
      if (!source) return;
      if (source->last_error() != data_error_none) {
        if (m_session_handler) m_session_handler->connect_failed(source->last_error());
        return;
      }
      switch_adaptive_source(source, false);
    }
  }
  // An empty target removes any running candidate or changer. A target different from the running
  // candidate replaces it. A failed start skips the state report below.
  if (best.empty()) {
    if (m_candidate || m_changer) drop_candidate(true);
  } else if (!m_candidate || m_candidate->get_stream_id() != best) {
    if (m_candidate) drop_candidate(true);
    if (!start_candidate(best, mode, best_limit)) return;
  }
  if (new_state != m_prevAdaptiveState) {
    // The handler hears only of a change into the good state, with the logic's active bitrate;
    // other changes only update m_prevAdaptiveState.
    if (new_state == adaptive_logic::good && m_handler) m_handler->report_adaptive_bitrate(logic->active_bitrate());
    m_prevAdaptiveState = new_state;
  }
}

bool client_session::start_candidate(std::string const& best, pelk::replace_exit_mode mode, uint64_t limit) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // One changer serves both as the candidate's status and data handler. It is kept if already
    // present, so only the first start uses this mode.
    if (!m_changer) m_changer = std::make_unique<adaptive_handler>(mode);
  }
  const bool highest = best == m_adaptive->highest_bitrate();
  std::string suffix = ".";
  suffix += std::to_string(next_index.fetch_add(1));
  std::shared_ptr<network_source> candidate =
      create_adaptive_source(best, suffix, m_changer.get(), m_changer.get(), true, highest, true, mode, limit);
  if (!candidate || candidate->last_error() != data_error_none) {
    // A null source yields data_error_none, so only a source that exists but failed to start
    // reports connect_failed.
    const data_error error = candidate ? candidate->last_error() : data_error_none;
    if (candidate) {
      candidate->set_data_handler(nullptr);
      candidate->set_status_handler(nullptr);
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_changer.reset();
    if (error != data_error_none && m_session_handler) m_session_handler->connect_failed(error);
    return false;
  }
  m_candidate = std::move(candidate);
  return true;
}

std::shared_ptr<network_source> client_session::create_adaptive_source(
    std::string const& name, std::string const& suffix, network_source_status_handler* status,
    data_source_data_handler* data, bool force_fec_type, bool highest, bool replace, pelk::replace_exit_mode mode,
    uint64_t limit) {
  if (!m_impl) {
    PELK_LOG(4, 0) << "client_session::create_adaptive_source - no impl";
    return nullptr;
  }
  if (custom_io_in_use(m_connect_info)) {
    PELK_LOG(4, 0) << "client_session::create_adaptive_source - not under custom I/O";
    return nullptr;
  }
  fec_info fec;
  fec.enabled = false;
  fec.fec_block_ms = 30;
  fec.fec_type = 'T';
  // Every adaptive source gets FEC disabled and its own 30 ms block setting, whatever m_fec holds.
  auto source = std::make_shared<pull_source_2>(status, nullptr, name, name, m_worker.io_service(), m_last_ssrc, fec,
                                                -1, 3, m_connect_info.performance, false);
  source->set_data_handler(data);
  if (force_fec_type) source->set_keep_own_fec_type(true);
  source->set_extension_flag(highest);
  source->set_deliver_ticks(true);
  unsigned latency = 0;
  unsigned time_to_drop = 0;
  // The recovery delay comes from the connect settings unless the current source has QoS, in which
  // case get_qos_info supplies it.
  unsigned recovery_delay = static_cast<unsigned>(m_connect_info.settings.recovery_delay);
  if (m_impl->get_qos()) m_impl->get_qos_info(latency, time_to_drop, recovery_delay);
  QoSSettings settings = m_connect_info.settings;
  settings.recovery_delay = static_cast<int>(recovery_delay);
  // Node id is the session's node id plus the suffix, cut to 128 characters; the unique id also
  // gets the suffix, so candidates stay distinct.
  node_guid node(m_connect_info.node_id.to_string().append(suffix).substr(0, 128));
  source->configure(node, m_connect_info.unique_id + suffix, m_connect_info.user_id, m_connect_info.session_id,
                    settings, false, m_local_nic, "", false, false, -1, 0, 0, m_local_port, true, 1420, limit);
  source->set_dtls_certificate_check(!m_connect_info.skip_certificate_check);
  if (replace) {
    // Replace mode is set only when the current source is a pull_source_2.
    if (auto current = std::dynamic_pointer_cast<pull_source_2>(m_impl)) {
      source->set_replace(m_connect_info.unique_id, 2, mode);
    }
  }
  auto network = std::make_shared<UDPNetworkSimple>(m_worker, m_pool, false);
  network->set_tls_certificate_verification(!m_connect_info.skip_certificate_check, m_connect_info.host);
  // The source is returned even when start fails (it is only stopped), so callers must check its
  // last_error.
  if (!source->start(network, m_connect_info.host, m_connect_info.port, false, Utils::TimeUtils::getTickCount(),
                     false, false)) {
    PELK_LOG(4, 0) << "client_session::create_adaptive_source p->start failed";
    source->stop();
  }
  return source;
}

namespace {

// Adds the running totals of one source's receive counters (not the rates).
void add_counters(network_recv_stats& n, arq_recv_stats& a, fec_recv_stats& f, network_recv_stats const& dn,
                  arq_recv_stats const& da, fec_recv_stats const& df) {
  // Only running totals are summed; rate fields such as bitrate are left out, since adding rates
  // from different sources would mean nothing.
  n.packets += dn.packets;
  n.bytes += dn.bytes;
  n.reorder_total += dn.reorder_total;
  n.gaps += dn.gaps;
  n.duplicates += dn.duplicates;
  n.overflowed += dn.overflowed;
  n.high_water += dn.high_water;
  a.retransmitted += da.retransmitted;
  a.recovered += da.recovered;
  a.not_recovered += da.not_recovered;
  a.very_late += da.very_late;
  a.requested += da.requested;
  a.dropped += da.dropped;
  a.unneeded += da.unneeded;
  a.late_duplicates += da.late_duplicates;
  a.nulls_stuffed += da.nulls_stuffed;
  f.fec_packets_total += df.fec_packets_total;
  f.fec_rebuilt += df.fec_rebuilt;
}

}  // namespace

void client_session::add_replaced_stats(network_source& source) {
  network_recv_stats n;
  arq_recv_stats a;
  fec_recv_stats f;
  // The old source's final totals are folded into m_replaced_*, so statistics keep counting after
  // a switch.
  source.get_recv_stats(&n, &a, &f);
  add_counters(m_replaced_network, m_replaced_arq, m_replaced_fec, n, a, f);
}

void client_session::add_replaced_counters(network_recv_stats& network, arq_recv_stats& arq, fec_recv_stats& fec) {
  // Adds the replaced sources' totals on top of the caller's current-source snapshot.
  add_counters(network, arq, fec, m_replaced_network, m_replaced_arq, m_replaced_fec);
}

void client_session::switch_adaptive_source(std::shared_ptr<network_source> source, bool report_info) {
  // The swap happens under the lock; retiring happens after the lock is released, to keep the lock
  // order.
  retire_source(replace_source(std::move(source), report_info));
}

std::shared_ptr<network_source> client_session::replace_source(std::shared_ptr<network_source> source,
                                                               bool report_info) {
  // A null source leaves the current one untouched and returns null, so retire_source then does
  // nothing.
  if (!source) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::shared_ptr<network_source> old = std::move(m_impl);
  std::string old_id;
  if (old) {
    old_id = old->get_stream_id();
    add_replaced_stats(*old);
  }
  // The loss check is disarmed, so the new source's counters are not judged against the old one's.
  m_loss_armed = false;
  PELK_LOG(2, 0) << "client_session::switch_adaptive_source - from " << old_id << " to " << source->get_stream_id();
  m_impl = source;
  // The recursive lock lets on_data_source_new_info take m_mutex again. It runs before the new
  // source's handlers point at this session.
  if (report_info) on_data_source_new_info(source, source->get_info());
  source->set_data_handler(this);
  source->set_status_handler(this);
  return old;
}

void client_session::retire_source(std::shared_ptr<network_source> const& old) {
  if (!old) return;
  // Handlers are cleared first, so events raised while the old source disconnects and stops no
  // longer reach the session.
  old->set_data_handler(nullptr);
  old->set_status_handler(nullptr);
  old->disconnect(data_error_adaptive_stream);
  old->stop();
}
