// The connection object's configuration and identity.
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/client/CTarn_client_impl.h"
#include "core/client/file_queue.h"
#include "core/common/logging.h"
#include "core/common/time_utils.h"

namespace {

// Every configure_id of the process, on any handle.
std::atomic<int64_t> cl_count{0};

// Has 62 usable characters, matching the modulo in random_suffix; the array's last element is the
// terminating null, which the modulo never selects.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr int kSuffixLength = 20;

// 20 characters of the alphabet from the system's random source (the
// clock when it cannot give them).
std::string random_suffix() {
  unsigned char bytes[kSuffixLength];
  // A short or failed read falls back to the clock-seeded generator below for all 20 bytes, so the
  // suffix always has its full length.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    uint64_t x = static_cast<uint64_t>(Utils::TimeUtils::queryPerformanceCounter());
    // Each step is a 64-bit multiply-add on the state, and only the top 8 bits of the new state
    // are kept as the byte.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>((x = x * 6364136223846793005ULL + 1) >> 56);
  }
  std::string out;
  // Each byte picks a character by b % 62; for example, byte 200 gives index 14.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 62]);
  return out;
}

}  // namespace

int64_t CTarn_client_impl::configured_ids() { return cl_count.load(); }

bool CTarn_client_impl::configure_id(node_guid const& node_id, pelk_guid<128, session_guid_t> const& session_id) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  char raw[128];
  node_id.to(raw, 128);
  // The raw 128-byte form may hold zero padding. Any other byte outside printable ASCII 32..126
  // rejects the id before anything is stored.
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0 && (b < 32 || b > 126)) return false;
  }
  std::string id = node_id.to_string();
  if (id.size() > kMaxIdLength) {
    PELK_LOG(4, 0) << "CTarn_client_impl::configure_id - length(id) > 40; id=" << id;
    return false;
  }
  // The process-wide counter sets the id's form. The first configure_id in the process keeps the
  // plain id; each later one appends '.' and the count after its own increment, so a second handle
  // configured with "cam" becomes "cam.2".
  const int64_t before = cl_count.fetch_add(1);
  if (before != 0) {
    id += '.';
    id += std::to_string(cl_count.load());
  }
  // The unique id ends each log tail, serves as the listener's own guid in accept, and must be
  // non-empty before any connect or accept. The random suffix gives handles configured with the
  // same id different unique ids in practice.
  const std::string unique = node_id.to_string() + "-" + random_suffix();
  m_node_id = node_guid(id);
  m_user_id = node_id.to_string();
  m_unique_id = unique;
  m_session_id = session_id;
  PELK_LOG(2, 0) << "CTarn_client_impl::configure_id - ui=" << m_user_id << " unique=" << m_unique_id
                 << " old=" << m_node_id.to_string();
  return true;
}

bool CTarn_client_impl::configure_local_interface(std::string const& name, uint16_t port) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  m_local_interface = name;
  m_local_port = port;
  return true;
}

std::string CTarn_client_impl::get_local_interface() {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  return m_local_interface;
}

bool CTarn_client_impl::configure_decryption(std::string const& type, std::string const& key) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  m_decryption_type = type;
  m_decryption_key = key;
  // Clearing m_config_unchanged makes the next connect_download build a fresh session rather than
  // redirect the running one.
  m_config_unchanged = false;
  return true;
}

bool CTarn_client_impl::configure_qos(int latency, pelk::latency_mode mode, fec_info const& fec, bool stuff_null,
                                      unsigned max_jitter, bool fixed_delay) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  // accept offers FEC capability to the listener only once this flag is set, using the limits
  // stored here.
  m_qos_configured = true;
  m_config_unchanged = false;
  // Latency is capped at kMaxLatency. Settings are stored even while connected, but the call then
  // returns false, because only the next connect reads them.
  m_latency = std::min(latency, kMaxLatency);
  m_latency_mode = mode;
  m_fec = fec;
  m_stuff_null = stuff_null;
  m_max_jitter = max_jitter;
  m_fixed_delay = fixed_delay;
  return !m_session && !m_listener;
}

bool CTarn_client_impl::configure_progressive(unsigned cache_size, std::string const& file_name, bool dynamic,
                                              unsigned char* buffer) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  m_config_unchanged = false;
  // Any earlier cache file is closed and deleted before the new settings replace it, also when
  // cache_size is 0, which turns progressive mode off.
  drop_cache_file();
  if (cache_size == 0) {
    m_progressive.reset();
    return true;
  }
  FILE* file = nullptr;
  // A file is opened only when the caller gives no buffer and a name; otherwise the settings hold
  // a null file and an empty path.
  if (!buffer && !file_name.empty()) {
    // A new private file: never one that exists already or a link, so the
    // cache cannot overwrite or expose another file.
    bool exists = false;
    file = file_queue::open_new_file(file_name, exists);
    if (!file) {
      PELK_LOG(4, 0) << "CTarn_client_impl::configure_progressive - failed opening cache file"
                     << (exists ? " (it exists)" : "") << "; " << tail();
      return false;
    }
  }
  m_progressive = progressive_settings{file, cache_size, dynamic, buffer, file ? file_name : std::string()};
  return true;
}

void CTarn_client_impl::drop_cache_file() {
  if (!m_progressive || !m_progressive->cache_file) return;
  std::fclose(m_progressive->cache_file);
  m_progressive->cache_file = nullptr;
  // Only a path this object opened itself is kept, so this unlink never removes a file the caller
  // named for a buffer-backed cache.
  if (!m_progressive->cache_path.empty()) ::unlink(m_progressive->cache_path.c_str());
  m_progressive->cache_path.clear();
}

bool CTarn_client_impl::configure_ts_output(std::string const& host, uint16_t port, std::string const& local_address,
                                            std::string const& file_prefix) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  m_ts_host = host;
  m_ts_port = port;
  m_ts_local_address = local_address;
  m_ts_file_prefix = file_prefix;
  return true;
}

bool CTarn_client_impl::configure_custom_io(void* user_data, custom_io_params::read_fn read, void* read_context,
                                            custom_io_params::send_fn send, void* send_context) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  auto io = std::make_shared<custom_io_params>();
  io->read_function = read;
  io->send_function = send;
  io->read_context = read_context;
  io->send_context = send_context;
  io->user = user_data;
  m_custom_io = std::move(io);
  m_config_unchanged = false;
  return true;
}

bool CTarn_client_impl::configure_streams(channel_list const& channels, bool adaptive) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  for (size_t i = 0; i < channels.size(); ++i) {
    // One unsafe name rejects the whole list and keeps the previous one, so a partly checked list
    // never reaches a session.
    if (!channel_name_is_safe(channels[i].first)) {
      PELK_LOG(4, 0) << "CTarn_client_impl::configure_streams - aborting connection, found insecure path in stream ["
                     << i << "]: " << channels[i].first << "@" << channels[i].second << " " << tail();
      return false;
    }
    PELK_LOG(2, 0) << "CTarn_client_impl::configure_channel " << i << ": " << channels[i].first << "@"
                   << channels[i].second << " " << tail();
  }
  m_channels = channels;
  m_adaptive = adaptive;
  return true;
}

bool CTarn_client_impl::config_mmt_client(bool add_adts, bool start_codes) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  // The flag is kept even without a session, so the next connect creates its session in MMT mode;
  // the call still returns false in that case.
  m_mmt = true;
  if (!m_session) return false;
  return m_session->config_mmt_client(add_adts, start_codes);
}

std::string CTarn_client_impl::unique_id() {
  // Takes only the state lock, not the API lock, so log tails and worker callbacks can read it
  // while an API call waits for the worker with the state lock released.
  std::lock_guard<std::mutex> state(m_state_mutex);
  return m_unique_id;
}

node_guid CTarn_client_impl::node_id() {
  std::lock_guard<std::mutex> state(m_state_mutex);
  return m_node_id;
}
