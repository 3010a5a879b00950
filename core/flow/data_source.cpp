/*
 * Gives each virtual of data_source its neutral default, mostly false, zero, empty or null, and
 * implements the shared parts. These are the start time taken at construction, up_time on the
 * settable clock, deliver_data's screen of far-future send times ahead of the handler, and the
 * alert hooks, which report through both handlers.
 */
#include "core/flow/data_source.h"

#include "core/common/logging.h"

data_source::data_source(data_source_data_handler* handler, std::string const& stream_id, int max_outputs)
    : m_stream_id(stream_id),
      m_start_time(chain_clock::system().query_ms()),
      m_data_handler(handler),
      m_max_outputs(max_outputs) {
  set_hold_time(5);
}

data_source::~data_source() = default;

// stop reports success by default, while the other default operations report false.
bool data_source::stop() { return true; }
std::vector<std::shared_ptr<data_source>> data_source::get_dependent_sources() { return {}; }
bool data_source::disconnect(data_error) { return false; }
void data_source::set_data_handler(data_source_data_handler* handler) { m_data_handler = handler; }
void data_source::set_alertable_handler(protocol_alertable_handler* handler) { m_alertable_handler = handler; }
bool data_source::pause() { return false; }
bool data_source::resume() { return false; }
bool data_source::set_bitrate(unsigned long long) { return false; }
bool data_source::set_playrate(float) { return false; }
bool data_source::migrate(bool, long long) { return false; }

// The statistics getters return false and leave the structures they are given untouched.
bool data_source::get_send_stats(network_send_stats*, arq_send_stats*, fec_send_stats*) { return false; }
bool data_source::get_recv_stats(network_recv_stats*, arq_recv_stats*, fec_recv_stats*) { return false; }
// There are no sub-links by default: null for a lookup, and an empty list and map.
std::shared_ptr<data_source> data_source::sub_link(std::string const&) { return nullptr; }
std::list<std::shared_ptr<data_source>> data_source::sub_links() { return {}; }
std::map<std::string, source_info> data_source::sub_links_info() { return {}; }
bool data_source::reset_recv_stats() { return false; }

std::string const& data_source::get_stream_id() const { return m_stream_id; }
pelk_guid<128, session_guid_t> const& data_source::get_session_id() const { return m_session_id; }
std::string const& data_source::get_client_id() const { return m_client_id; }
bool data_source::built_in_fec() { return false; }
// The setter stores the brand, and the getter returns it by copy.
std::string data_source::remote_brand() { return m_remote_brand; }
void data_source::remote_brand(std::string const& brand) { m_remote_brand = brand; }
std::optional<rtmp_out_info> data_source::get_rtmp_out() { return std::nullopt; }
// Returned by reference so that callers can fill or change the stored description in place.
std::optional<data_source_info>& data_source::get_info() { return m_info; }

// The GUI text defaults to get_remote_addr, so a subclass that overrides only that changes both.
std::string data_source::get_remote_addr_gui() { return get_remote_addr(); }
std::string data_source::get_remote_addr() { return std::string(); }
// Exact string equality, taken through the virtual get_remote_addr.
bool data_source::compare_remote_addr(std::string const& address) { return get_remote_addr() == address; }
std::pair<std::string, uint16_t> data_source::get_remote_endpoint() { return {std::string(), 0}; }
std::string data_source::get_remote_ip() { return std::string(); }

bool data_source::update_qos(QoSSettings const&) { return false; }
bool data_source::query_qos(QoSSettings&, unsigned*, bool*) { return false; }
// Both return the stored limits, which are 0 until a subclass sets them.
unsigned data_source::max_latency() { return m_max_latency; }
unsigned data_source::max_packet_rate() { return m_max_packet_rate; }
bool data_source::get_progresive() { return m_progressive; }
// There is no seek sequence or SSRC by default.
unsigned data_source::get_seek_sequence() { return 0; }
unsigned data_source::get_ssrc() { return 0; }
bool data_source::is_mmt_out_enabled() { return false; }
// False: nothing was sent.
bool data_source::send_direct(unsigned char const*, unsigned, std::optional<unsigned>) { return false; }
unsigned data_source::on_p2p_abort() { return 0; }

unsigned data_source::up_time() {
  const int64_t start = m_start_time.load();
  // A zero start time gives 0 instead of the whole clock reading.
  if (start == 0) return 0;
  // Rounded to the nearest second: started at 1000 ms with now at 2600 ms gives (1600 + 500) /
  // 1000 = 2.
  return static_cast<unsigned>((m_clock->query_ms() - start + 500) / 1000);
}

int data_source::max_outputs() { return m_max_outputs; }
pelk_multicast_out_info const& data_source::multicast_out() const { return m_multicast_out; }
void data_source::set_multicast_out(pelk_multicast_out_info const& info) { m_multicast_out = info; }
// Links are refused by default.
bool data_source::add_link(std::shared_ptr<data_source>) { return false; }

unsigned data_source::get_remuxing_resets_count() { return 0; }
unsigned data_source::get_smoother_drops_count() { return 0; }
unsigned data_source::get_remuxing_overflow_count() { return 0; }
std::string data_source::get_local_device() const { return std::string(); }
std::string data_source::get_local_interface() const { return std::string(); }
unsigned data_source::get_local_port() const { return 0; }
// True exactly when a stream key is set.
bool data_source::encrypted() const { return !m_stream_key.empty(); }
bool data_source::dtls_protected() const { return false; }
// There is no DTLS certificate to describe by default.
certificate_details data_source::get_dtls_certificate_description() const { return certificate_details::no_details(); }

bool data_source::deliver_data(buffer_ptr const& header, buffer_ptr const& payload, int sequence, unsigned timestamp,
                               bool random_access, std::optional<long long> increasing_90khz_time_to_send,
                               std::optional<long long> max_90khz_time_to_send) {
  // Times are checked only when at least one is given, and the clock is read once for both.
  if (increasing_90khz_time_to_send || max_90khz_time_to_send) {
    const long long now = m_clock->query_90khz();
    // Only a strictly later time is dropped: with now at 0, 10800000 passes and 10800001 is
    // dropped.
    if (increasing_90khz_time_to_send && now + kFutureLimit < *increasing_90khz_time_to_send) {
      PELK_LOG(4, 0) << "data_source::deliver_data - packet way in the future; id=" << m_stream_id << " now=" << now
                     << " increasing_90khz_time_to_send=" << *increasing_90khz_time_to_send;
      return true;
    }
    if (max_90khz_time_to_send && now + kFutureLimit < *max_90khz_time_to_send) {
      PELK_LOG(4, 0) << "data_source::deliver_data - packet way in the future; id=" << m_stream_id << " now=" << now
                     << " max_90khz_time_to_send=" << *max_90khz_time_to_send;
      return true;
    }
  }
  if (m_data_handler == nullptr) return true;
  // The handler's answer is returned as is.
  return m_data_handler->on_data_source_new_data(header, payload, sequence, timestamp, random_access,
                                                 increasing_90khz_time_to_send, max_90khz_time_to_send);
}

void data_source::handle_alert_set(unsigned index) {
  // Alerts come only from a started source, which a shared_ptr owns; a
  // source not (or no longer) so owned reports nothing.
  const std::shared_ptr<data_source> self = weak_from_this().lock();
  if (!self) return;
  // The alertable handler hears first, then the data handler with set true; either may be absent.
  if (m_alertable_handler) m_alertable_handler->on_protocol_alert_set(self, index);
  if (m_data_handler) m_data_handler->on_data_source_alert(self, index, true);
}

void data_source::handle_alert_clear(unsigned index) {
  // Mirrors handle_alert_set, reporting the clear with set false.
  const std::shared_ptr<data_source> self = weak_from_this().lock();
  if (!self) return;
  if (m_alertable_handler) m_alertable_handler->on_protocol_alert_clear(self, index);
  if (m_data_handler) m_data_handler->on_data_source_alert(self, index, false);
}
