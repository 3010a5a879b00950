// The bonded push source: the link list, the fan-out of what it sends and of
// retransmission requests, the inner packets of every path, supervision with
// the grace after a replaced path, and summed statistics.
#include "core/flow/push_source_bonded.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/common/logging.h"
#include "core/flow/push_source_bonded_link.h"

// The request/reply layer of the bonded source: numbering, resends, replies
// and the protocol key work as for one peer; only the datagrams fan out to
// the paths. A link without a network of its own.
class push_source_bonded::bonded_source_sendrecv : public UDPSendRecv {
 public:
  // No network and a default endpoint: this layer numbers, resends and answers, and each datagram
  // it sends leaves through send_packet to the paths.
  bonded_source_sendrecv(boost::asio::io_context& io, push_source_bonded& source)
      : UDPSendRecv(io, nullptr, boost::asio::ip::udp::endpoint(), false, 0, true), m_source(source) {}

  // A third buffer is refused; the other two go to every path, and true means at least one path
  // took them.
  bool send_packet(buffer_ptr const& b1, buffer_ptr const& b2, buffer_ptr const& b3, bool flag) override {
    if (b3) {
      PELK_LOG(5, 0) << "push_source_bonded::bonded_source_sendrecv::send_packet - buffer3 not null";
      return false;
    }
    return m_source.send_bonded_message(b1, b2, flag);
  }

 private:
  push_source_bonded& m_source;
};

// The base gets no_qos_timer false, so the bonded source's own QoS timer always runs; the flag
// given here goes to the paths instead.
push_source_bonded::push_source_bonded(network_source_status_handler* status, boost::asio::io_context& io,
                                       data_source_info const& info, std::string const& stream_id,
                                       std::vector<unsigned char> const& session_key, int max_outputs,
                                       std::string const& session_text, std::optional<rtmp_out_info> rtmp_out,
                                       unsigned short local_port, std::string const& local_interface,
                                       std::string const& local_device, bool no_qos_timer)
    : push_source(status, io, info, stream_id, session_key, max_outputs, session_text, std::move(rtmp_out),
                  local_port, local_interface, local_device, false),
      m_links(std::make_shared<link_list>()),
      m_links_no_qos_timer(no_qos_timer) {
  // Every bonded session uses new headers and the v2 protocol, and takes any ssrc, since its paths
  // may each carry their own.
  m_new_headers = true;
  m_accept_any_ssrc = true;
  m_v2_protocol = true;
  PELK_LOG(2, 0) << "push_source_bonded::push_source_bonded()";
}

push_source_bonded::~push_source_bonded() { PELK_LOG(2, 0) << "push_source_bonded::~push_source_bonded()"; }

int push_source_bonded::get_type() { return 23; }
bool push_source_bonded::bonded() { return true; }
bool push_source_bonded::start() { return false; }
// A bonded source never goes into P2P mode.
bool push_source_bonded::configure_p2p(bool, bool) { return false; }
bool push_source_bonded::verify_flow(buffer_ptr const&, long long) { return true; }
// Returns true without sending anything; recovery requests reach the paths through
// add_recovery_request.
bool push_source_bonded::send_recovery_request(buffer_ptr const&) { return true; }

std::shared_ptr<push_source_bonded> push_source_bonded::bonded_self() {
  return std::static_pointer_cast<push_source_bonded>(self());
}

// Called with m_mutex held. A name seen for the first time gets a fresh entry without a count;
// each later addition of the same name raises added by one and stamps the time.
void push_source_bonded::count_added(std::string const& name) {
  auto it = m_link_stats.find(name);
  if (it == m_link_stats.end()) {
    m_link_stats.emplace(name, source_info());
  } else {
    ++it->second.added;
    it->second.changed = boost::posix_time::second_clock::local_time();
  }
}

// Starts the given link as the first path, then starts this source on its own request/reply layer
// with the FEC, reflectors and multiplexing the caller gave.
bool push_source_bonded::start(node_guid const& remote, pelk_guid<128, session_guid_t> const& session,
                               std::shared_ptr<UDPSendRecv> link, unsigned ssrc, QoSSettings& settings,
                               unsigned max_packet_rate, fec_info const& fec, unsigned short, bool aggressive,
                               std::vector<reflector::node> const&, std::shared_ptr<chunked_buffer_pool> const& pool,
                               std::optional<unsigned> multiplex_count) {
  PELK_LOG(2, 0) << "push_source_bonded::start() stream=" << m_stream_id << " remote=" << remote.to_string()
                 << " session=***";
  if (link) link->getEndpoint(&m_remote_address, &m_remote_port);

  // The first path.
  auto first = std::make_shared<push_source_bonded_link>(this, m_io, m_info ? *m_info : data_source_info(),
                                                         m_stream_id, m_local_port, m_local_interface,
                                                         m_local_device, m_links_no_qos_timer);
  first->set_clocks(m_clock, m_steady_ms);
  first->set_main_source(bonded_self());
  first->remote_brand(remote_brand());
  first->set_v2_protocol(true);
  first->set_stop_on_drop_enabled(m_stop_on_drop_enabled);
  // The path starts on a copy of the settings, so this source's own init_qos below gets them as
  // passed in; the path runs without FEC, port2, aggressive mode, reflectors or multiplexing.
  QoSSettings copy = settings;
  fec_info no_fec;
  first->start(remote, session, link, ssrc, copy, max_packet_rate, no_fec, 0, false, {}, pool, std::nullopt);
  {
    std::lock_guard<std::recursive_mutex> work(m_work_mutex);
    // Copy-on-write: a new list is built from the current one and swapped in atomically, so a loop
    // over an earlier snapshot never sees it change; writers are serialised by the work lock.
    auto next = std::make_shared<link_list>(*links());
    next->push_back(first);
    std::atomic_store(&m_links, next);
    std::lock_guard<std::mutex> lock(m_mutex);
    count_added(first->get_client_id());
  }

  // This source's own request/reply layer, fanning out to the paths.
  auto own = std::make_shared<bonded_source_sendrecv>(m_io, *this);
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_new_headers = true;
  PELK_LOG(2, 0) << "push_source_bonded::start - stream=" << m_stream_id << " remote=" << remote.to_string()
                 << " session=***";
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_start_time = m_clock->query_ms();
    m_client_id = remote.to_string();
    m_session_id = session;
    m_max_packet_rate = max_packet_rate;
  }
  // ssrc 0 together with m_accept_any_ssrc, set in the constructor; packets come in through the
  // paths rather than through this layer's own network.
  init_network(0, own);
  // Unlike push_source::start, FEC type here depends only on enabled, so enabled FEC with 0
  // overhead still passes its type.
  const unsigned char fec_type = fec.enabled ? static_cast<unsigned char>(fec.fec_type) : 0;
  // -1: the chain starts at whichever packet comes first.
  if (!init_qos(settings, max_packet_rate, false, -1, fec_type, aggressive, fec.fec_block_ms, pool, false)) {
    return false;
  }
  m_keepalive_timeout = std::max(settings.max_latency, 10000);
  if (!network_source::start(multiplex_count)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status = data_status_connected;
  return true;
}

bool push_source_bonded::add_link(std::shared_ptr<data_source> link) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // Only a source whose get_type is 15 is taken, and it is then treated as a
  // push_source_bonded_link.
  if (!link || link->get_type() != 15) return false;
  auto path = std::static_pointer_cast<push_source_bonded_link>(link);
  // A path joins only the session it was pushed for.
  if (path->get_session_id() != m_session_id) {
    PELK_LOG(2, 0) << "push_source_bonded::add_link - link for another session refused; stream=" << m_stream_id
                   << " link=" << path->get_client_id();
    return false;
  }
  std::shared_ptr<push_source_bonded> me = bonded_self();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new path clears the error an earlier emptied list left behind, which ends the
    // replaced-path grace in check_connection_status.
    m_last_error = data_error_none;
  }
  // An older path with the same client id is removed later on the io_context; since the new path
  // is appended first, that removal never leaves the list empty and so never reports a network
  // failure.
  for (auto const& existing : *links()) {
    if (existing->get_client_id() == path->get_client_id()) {
      boost::asio::post(m_io, [me, existing] { me->remove_link(existing); });
    }
  }
  // Fatal errors of the path now come to on_network_source_fatal_error here.
  path->set_status_handler(this);
  auto next = std::make_shared<link_list>(*links());
  next->push_back(path);
  std::atomic_store(&m_links, next);
  std::lock_guard<std::mutex> lock(m_mutex);
  count_added(path->get_client_id());
  return true;
}

void push_source_bonded::remove_link(std::shared_ptr<push_source_bonded_link> link) {
  if (!link) return;
  // The path is stopped before the lock is taken; a path no longer in the list, e.g. already taken
  // out by stop, only logs.
  link->stop();
  bool now_empty = false;
  data_error error = data_error_none;
  {
    std::lock_guard<std::recursive_mutex> work(m_work_mutex);
    auto current = links();
    auto next = std::make_shared<link_list>(*current);
    auto it = std::find(next->begin(), next->end(), link);
    if (it == next->end()) {
      PELK_LOG(1, 0) << "push_source_bonded::remove_link - link not found in list.";
      return;
    }
    next->erase(it);
    std::atomic_store(&m_links, next);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto stats = m_link_stats.find(link->get_client_id());
    if (stats != m_link_stats.end()) {
      ++stats->second.removed;
      stats->second.changed = boost::posix_time::second_clock::local_time();
    }
    // When the last path goes, its error becomes this source's.
    if (next->empty()) {
      now_empty = true;
      error = link->last_error();
      m_last_error = error;
    }
  }
  // A replaced path gets no failure here; check_connection_status keeps the source alive for the
  // keepalive timeout instead.
  if (now_empty && error != data_error_replaced) network_failure(false);
}

// Only paths are handled; the posted lambda holds a shared_ptr to this source, so it stays alive
// until the removal runs.
void push_source_bonded::on_network_source_fatal_error(std::shared_ptr<network_source> source) {
  auto link = std::dynamic_pointer_cast<push_source_bonded_link>(source);
  if (!link) return;
  std::shared_ptr<push_source_bonded> me = bonded_self();
  if (!me) return;
  boost::asio::post(m_io, [me, link] { me->remove_link(link); });
}

// Inner packets from every path go into this source's single request/reply layer; they are dropped
// before start and after stop.
bool push_source_bonded::handle_link_packet(buffer_ptr const& inner) {
  std::shared_ptr<UDPSendRecv> own = get_link();
  if (!own || m_stopped) return false;
  return own->handle_new_packet(inner);
}

// Returns false when there are no paths or none of them took the message.
bool push_source_bonded::send_bonded_message(buffer_ptr const& b1, buffer_ptr const& b2, bool flag) {
  bool any = false;
  for (auto const& link : *links()) {
    if (link->send_bonded_message(b1, b2, flag)) any = true;
  }
  return any;
}

// Goes through this source's own layer, so numbering and resends stay shared across all paths.
bool push_source_bonded::send_bonded_link_Tarn_message(buffer_ptr const& message, bool first, bool second,
                                                       bool third) {
  std::shared_ptr<UDPSendRecv> own = get_link();
  if (!own) return false;
  return own->send_Tarn_message(message, first, second, third);
}

// Only connected paths get the request; true is returned even when there are none.
bool push_source_bonded::add_recovery_request(unsigned sequence) {
  PELK_LOG(1, 1) << "push_source_bonded::add_recovery_request id=" << m_client_id << " seq=" << sequence;
  for (auto const& link : *links()) {
    if (link->status() == data_status_connected) link->add_recovery_request(sequence);
  }
  return true;
}

bool push_source_bonded::remove_recovery_request(unsigned sequence) {
  PELK_LOG(1, 1) << "push_source_bonded::remove_recovery_request id=" << m_client_id << " seq=" << sequence;
  for (auto const& link : *links()) {
    if (link->status() == data_status_connected) link->remove_recovery_request(sequence);
  }
  return true;
}

// The interval is always kBondedInterval whatever the first argument; only the delay passes
// through.
void push_source_bonded::commit_retransmission_interval(unsigned, unsigned delay) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (m_qos) m_qos->set_retransmission_interval(kBondedInterval, delay);
}

bool push_source_bonded::disconnect(data_error reason) {
  for (auto const& link : *links()) link->disconnect(reason);
  return true;
}

// The list is swapped for an empty one under the lock, so fan-out and later posted removals see no
// paths; the old paths are stopped after the lock is released.
bool push_source_bonded::stop() {
  std::shared_ptr<link_list> old;
  bool result = false;
  {
    std::lock_guard<std::recursive_mutex> work(m_work_mutex);
    old = std::atomic_exchange(&m_links, std::make_shared<link_list>());
    result = stop_locked();
  }
  for (auto const& link : *old) link->stop();
  return result;
}

bool push_source_bonded::compare_remote_addr(std::string const& address) {
  for (auto const& link : *links()) {
    if (link->compare_remote_addr(address)) return true;
  }
  return false;
}

std::shared_ptr<data_source> push_source_bonded::sub_link(std::string const& client_id) {
  for (auto const& link : *links()) {
    if (link->get_client_id() == client_id) return link;
  }
  return nullptr;
}

std::list<std::shared_ptr<data_source>> push_source_bonded::sub_links() {
  std::list<std::shared_ptr<data_source>> out;
  for (auto const& link : *links()) out.push_back(link);
  return out;
}

// Takes the work lock and then m_mutex, the same order used everywhere else.
std::map<std::string, source_info> push_source_bonded::sub_links_info() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_link_stats;
}

bool push_source_bonded::reset_recv_stats() {
  network_source::reset_recv_stats();
  for (auto const& link : *links()) link->reset_recv_stats();
  return true;
}

// Runs every 1000 ms. With no paths the source stays up only if the last path was replaced and it
// was active recently: with a 10000 ms timeout and last activity at 5000, a check at 14000 keeps
// it and one at 16000 times it out.
void push_source_bonded::check_connection_status(boost::system::error_code const& error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (error || m_status == data_status_offline || m_stopped) return;
  const int64_t now = steady_now();
  auto snapshot = links();
  bool keep = !snapshot->empty();
  // A last activity of 0 gives no grace.
  if (!keep && m_last_error == data_error_replaced && m_last_activity != 0 &&
      m_last_activity + m_keepalive_timeout >= now) {
    keep = true;
  }
  if (!keep) {
    PELK_LOG(3, 0) << "push_source_bonded::check_connection_status - " << m_stream_id << " - TIME OUT";
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_last_error = data_error_timeout;
    }
    network_failure(false);
    return;
  }
  bool report = false;
  unsigned bitrate = 0;
  bool gaps = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    update_stats();
    // The bitrate goes to the status handler once per raised flag, read under m_mutex and sent
    // after the lock is released.
    if (m_report_bitrate_once) {
      m_report_bitrate_once = false;
      report = true;
      bitrate = m_recv_network.bitrate;
      gaps = m_recv_network.gaps != 0;
    }
  }
  // Paths are checked on the snapshot, outside m_mutex.
  for (auto const& link : *snapshot) link->really_check_connection_status();
  // Checked again, since the source may have stopped during the path checks.
  if (m_stopped) return;
  if (report && m_status_handler) m_status_handler->on_network_source_bitrate(bitrate, gaps);
  send_keepalive();
  if (!m_stopped) arm_connection_timer(1000);
}

void push_source_bonded::check_qos_buffers(boost::system::error_code const& error) {
  PELK_LOG(1, 1) << "push_source_bonded::check_qos_buffers id=" << m_client_id;
  if (!error) {
    for (auto const& link : *links()) {
      // Connected paths get their heartbeat first, then the base class ticks the owner and rearms
      // the timer.
      if (link->status() == data_status_connected) link->heartbeat();
    }
  }
  push_source::check_qos_buffers(error);
}

void push_source_bonded::gather_stats() {
  network_source::gather_stats();
  network_send_stats network;
  arq_send_stats arq;
  fec_send_stats fec;
  uint32_t rtt = 0;
  bool counted = false;
  uint64_t requested = 0;
  for (auto const& link : *links()) {
    network_send_stats n;
    arq_send_stats a;
    fec_send_stats f;
    // Only paths that have sent packets are counted; the round-trip time is the smallest among
    // them, e.g. 40 and 25 give 25, and 0 when none has sent.
    if (link->get_send_stats(&n, &a, &f) && n.packets != 0) {
      network.packets += n.packets;
      network.bytes += n.bytes;
      network.counter_3 += n.counter_3;
      network.counter_4 += n.counter_4;
      network.counter_5 += n.counter_5;
      network.counter_6 += n.counter_6;
      network.value_1 += n.value_1;
      network.value_2 += n.value_2;
      network.value_3 += n.value_3;
      network.value_4 += n.value_4;
      rtt = counted ? std::min(rtt, n.rtt) : n.rtt;
      counted = true;
      arq.counter_1 += a.counter_1;
      arq.counter_2 += a.counter_2;
      arq.counter_3 += a.counter_3;
      arq.value_1 += a.value_1;
      arq.value_2 += a.value_2;
      fec.counter_1 += f.counter_1;
      fec.value_1 += f.value_1;
      fec.value_2 += f.value_2;
    }
    arq_recv_stats link_arq;
    // The retransmission requests come from every path, whether or not it has sent anything.
    if (link->get_recv_stats(nullptr, &link_arq, nullptr)) requested += link_arq.requested;
  }
  network.rtt = rtt;
  m_send_network = network;
  m_send_arq = arq;
  m_send_fec = fec;
  m_recv_arq.requested = requested;
}
