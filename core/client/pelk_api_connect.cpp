// Exported C functions: library set-up, handles, connect, download, accept,
// disconnect and the last error. Each is a guarded front over the handle's
// connection object; none keeps state beyond the handle.

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/client/pelk.h"
#include "core/client/pelk_api_internal.h"
#include "core/client/pelk_handle.h"
#include "core/client/pelk_url_parser.h"
#include "core/client/result_codes.h"
#include "core/common/logging.h"
#include "core/common/pelk_guid.h"
#include "core/common/time_utils.h"

namespace {

constexpr uint16_t kDefaultPort = 2077;
constexpr char kScheme[] = "pelk://";
constexpr size_t kSchemeLen = sizeof(kScheme) - 1;

// The text after "pelk://"; the URL itself when it does not start with
// exactly that (or is no longer than it).
const char* strip_scheme(const char* url) {
  return std::strlen(url) > kSchemeLen && std::strncmp(url, kScheme, kSchemeLen) == 0 ? url + kSchemeLen : url;
}

std::string identity_text(const char* field) { return std::string(field, strnlen(field, pelk_handle::kIdSize)); }

bool configure_identity(pelk_handle* h, const std::string& node, const std::string& session) {
  const node_guid node_id(node.data(), pelk_handle::kIdSize < static_cast<int>(node.size())
                                           ? pelk_handle::kIdSize
                                           : static_cast<int>(node.size()));
  const pelk_guid<128, session_guid_t> session_id(session.data(), static_cast<int>(session.size()));
  return h->client->configure_id(node_id, session_id);
}

// The identity a URL connect presents: the URL's, completed from the handle.
// PELK_OK, PELK_NOT_INITIALIZED when there is no node identity at all, or
// PELK_INVALID_PARAMETER when the connection object refuses it.
int configure_url_identity(pelk_handle* h, const pelk_parsed_url& url) {
  std::string node = url.node_id;
  std::string session = url.session_id;
  if (node.empty()) {
    if (session.empty() && !h->id_configured) return PELK_NOT_INITIALIZED;
    node = identity_text(h->node_id);
  }
  if (session.empty()) session = identity_text(h->session_id);
  return configure_identity(h, node, session) ? PELK_OK : PELK_INVALID_PARAMETER;
}

bool configure_handle_identity(pelk_handle* h) {
  return configure_identity(h, identity_text(h->node_id), identity_text(h->session_id));
}

// Parses the URL of a connect or download call: PELK_OK, or PELK_BAD_URL.
// The parse line shows only what the URL lines' mask leaves visible. A URL
// whose hidden user part runs past the parser's first slash is refused: the
// parser would take some of a password as host, port and channel, which the
// connection logs and sends to that host.
int parse_url(const char* caller, const char* url, pelk_parsed_url& parsed) {
  const char* text = strip_scheme(url);
  const bool ok = parsed.parse(text);
  const bool overrun = pelk_url_hidden_part_overruns(url, static_cast<size_t>(text - url));
  if (overrun) {
    PELK_LOG(1, 0) << caller << " *** port *** chan ***";
  } else {
    PELK_LOG(1, 0) << caller << " " << (parsed.host ? parsed.host : "") << " port " << parsed.port << " chan "
                   << (parsed.count > 0 && parsed.names[0] ? parsed.names[0] : "");
  }
  if (!ok) return PELK_BAD_URL;
  if (overrun) {
    PELK_LOG(4, 0) << caller << " " << pelk_url_for_log(url)
                   << " refused: its user part runs past the first \"/\" (give such an identity with "
                      "pelk_configure_id)";
    return PELK_BAD_URL;
  }
  return PELK_OK;
}

// The blocking calls wait for the handle's worker, which runs the callbacks
// (and a callback during pelk_accept runs under the handle's locks): called
// from there, they would wait for themselves. True, with a line, when so.
bool called_from_own_callback(const pelk_handle* h, void* handle, const char* caller) {
  if (!(h->pseudo && h->pseudo->in_callback()) && !(h->client && h->client->on_worker_thread())) return false;
  PELK_LOG(4, 0) << caller << " " << handle << " refused: called from a callback of the handle";
  return true;
}

bool start_pull(pelk_handle* h, const char* host, uint16_t port, int stream_index, bool pull_flag,
                bool skip_certificate_check) {
  return h->client->connect_udp(host, port, stream_index, false, !pull_flag, pelk::seek_none, 0, false,
                                h->pseudo->max_bitrate, h->pseudo->initial_bitrate, h->pseudo->down_threshold,
                                skip_certificate_check);
}

int download(pelk_handle* h, void* handle, const char* host, uint16_t port, uint64_t start_offset,
             const PELK_CALLBACKS& callbacks, bool skip_certificate_check) {
  if (!host || !*host) return PELK_INVALID_PARAMETER;
  if (h->busy()) return PELK_BUSY;
  h->pseudo->set_callbacks(handle, callbacks);
  h->pseudo->arm_wait();
  // The identity is the one the URL call has just configured: configuring it
  // again would replace the URL's with the handle's and count it twice.
  if (!h->client->connect_download(host, port, -1, start_offset, -1, 0, 1420, skip_certificate_check))
    return PELK_FAILED;
  h->pseudo->wait4connect();
  return h->pseudo->get_status() == PELK_STATUS_CONNECTED ? PELK_OK : PELK_FAILED;
}

enum class url_use { pull, download };

// The steps a URL call takes before it connects: the URL checked and parsed
// (before the running connection is touched), any earlier connection ended,
// the identity and the channel list configured. A pull without a port goes
// to 2077; a download has no default port (it would reach no server) and
// its one channel takes download_bitrate. PELK_OK or the call's result.
int set_up_from_url(const char* caller, void* handle, const char* url, url_use use, uint64_t download_bitrate,
                    pelk_parsed_url& parsed) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  if (called_from_own_callback(h, handle, caller)) return PELK_BUSY;
  if (!url) return PELK_INVALID_PARAMETER;
  if (parse_url(caller, url, parsed) != PELK_OK) return PELK_BAD_URL;
  if (parsed.port == 0) {
    if (use == url_use::download) return PELK_INVALID_PARAMETER;
    parsed.port = kDefaultPort;
  }
  h->client->disconnect(data_error_stopped);
  if (const int rc = configure_url_identity(h, parsed); rc != PELK_OK) return rc;
  if (use == url_use::download && parsed.count == 1) parsed.bitrates[0] = download_bitrate;
  return pelk_configure_channel(handle, parsed.names, parsed.bitrates, parsed.count, true);
}

}  // namespace

int pelk_configure_channel(void* handle, char** names, const uint64_t* bitrates, int count, bool adaptive) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  if (h->pseudo->get_status() != PELK_STATUS_DISCONNECTED) return PELK_BUSY;
  if (!names || !bitrates || count < 0) return PELK_INVALID_PARAMETER;
  channel_list channels;
  channels.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!names[i]) return PELK_INVALID_PARAMETER;
    channels.emplace_back(names[i], bitrates[i]);
  }
  return h->client->configure_streams(channels, adaptive) ? PELK_OK : PELK_FAILED;
}

int pelk_connect_impl(void* handle, const char* host, uint16_t port, int stream_index, bool pull_flag,
                      PELK_CALLBACKS callbacks, bool skip_certificate_check) {
  PELK_LOG(1, 0) << "pelk_connect_impl " << (host ? host : "") << " port " << port << " ind " << stream_index;
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  if (!host || !*host) return PELK_INVALID_PARAMETER;
  if (h->busy()) return PELK_BUSY;
  h->pseudo->set_callbacks(handle, callbacks);
  h->pseudo->arm_wait();
  const int64_t start_ms = Utils::TimeUtils::queryPerformanceMS();
  if (!start_pull(h, host, port, stream_index, pull_flag, skip_certificate_check)) return PELK_FAILED;
  const bool woken = h->pseudo->wait4connect();
  const PELK_STATUS status = h->pseudo->get_status();
  if (status == PELK_STATUS_CONNECTED) return PELK_OK;
  PELK_LOG(4, 0) << "pelk_connect_impl - failed. Error: " << public_code_from(h->client->getLastError())
                 << " status: " << static_cast<int>(status) << " timeout:" << (woken ? 0 : 1)
                 << " delta_time_ms:" << Utils::TimeUtils::queryPerformanceMS() - start_ms;
  return woken ? PELK_FAILED : PELK_TIMEOUT;
}

extern "C" {

int pelk_init(void) {
  std::srand(static_cast<unsigned>(Utils::TimeUtils::queryPerformanceCounter()));
  return PELK_OK;
}

int pelk_destroy(void) { return PELK_OK; }

int pelk_init_connection_handle(void** handle) {
  if (!handle) return PELK_INVALID_PARAMETER;
  *handle = new pelk_handle();
  return PELK_OK;
}

int pelk_delete_connection_handle(void* handle) {
  auto* h = static_cast<pelk_handle*>(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  // From a callback the delete would wait for its own thread, and free the
  // connection under the worker that runs the callback.
  if (called_from_own_callback(h, handle, "pelk_delete_connection_handle")) return PELK_BUSY;
  if (h->client && h->busy()) h->client->disconnect(data_error_stopped);
  // Nothing reaches the application once this call has returned.
  if (h->pseudo) h->pseudo->set_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
  delete h;
  return PELK_OK;
}

int pelk_connect_url(void* handle, const char* url, bool pull_flag, bool skip_certificate_check,
                     PELK_CALLBACKS callbacks) {
  PELK_LOG(1, 0) << "pelk_connect_url " << pelk_url_for_log(url);
  pelk_parsed_url parsed(PELK_MAX_CHANNELS);
  if (const int rc = set_up_from_url("pelk_connect_url", handle, url, url_use::pull, 0, parsed); rc != PELK_OK)
    return rc;
  PELK_LOG(1, 0) << "pelk_connect_url before ";
  return pelk_connect_impl(handle, parsed.host, parsed.port, 0, pull_flag, callbacks, skip_certificate_check);
}

int pelk_connect_urls(void* handle, const char** urls, int count, bool pull_flag, bool skip_certificate_check,
                      PELK_CALLBACKS callbacks) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  if (called_from_own_callback(h, handle, "pelk_connect_urls")) return PELK_BUSY;
  if (count <= 0) return PELK_NOT_CONNECTED;
  if (!urls) return PELK_INVALID_PARAMETER;
  int rc = PELK_FAILED;
  for (int i = 0; i < count; ++i) {
    rc = pelk_connect_url(handle, urls[i], pull_flag, skip_certificate_check, callbacks);
    PELK_STREAM_INFO info;
    if (rc == PELK_OK && h->connected() && h->pseudo->get_header(info)) return PELK_OK;
    pelk_disconnect(handle);
  }
  return rc;
}

int pelk_async_connect(void* handle, const char* host, uint16_t port, int stream_index, bool pull_flag,
                       bool skip_certificate_check, PELK_CALLBACKS callbacks) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  if (!host || !*host) return PELK_INVALID_PARAMETER;
  if (h->busy()) return PELK_BUSY;
  if (!configure_handle_identity(h)) return PELK_INVALID_PARAMETER;
  h->pseudo->set_callbacks(handle, callbacks);
  return start_pull(h, host, port, stream_index, pull_flag, skip_certificate_check) ? PELK_OK : PELK_FAILED;
}

int pelk_download_url(void* handle, const char* url, uint64_t bitrate, uint64_t start_offset,
                      bool skip_certificate_check, PELK_CALLBACKS callbacks) {
  PELK_LOG(1, 0) << "pelk_download_url " << pelk_url_for_log(url);
  pelk_parsed_url parsed(PELK_MAX_CHANNELS);
  if (const int rc = set_up_from_url("pelk_download_url", handle, url, url_use::download, bitrate, parsed);
      rc != PELK_OK)
    return rc;
  return download(pelk_handle::from(handle), handle, parsed.host, parsed.port, start_offset, callbacks,
                  skip_certificate_check);
}

int pelk_accept(void* handle, uint16_t port, PELK_CALLBACKS callbacks) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  if (port == 0) return PELK_INVALID_PARAMETER;
  if (h->busy()) return PELK_BUSY;
  h->pseudo->set_callbacks(handle, callbacks);
  std::vector<std::pair<uint16_t, std::string>> end_points;
  end_points.emplace_back(port, h->client->get_local_interface());
  if (!configure_handle_identity(h)) return PELK_INVALID_PARAMETER;
  return h->client->accept(end_points) ? PELK_OK : PELK_FAILED;
}

int pelk_disconnect(void* handle) {
  PELK_LOG(4, 0) << "pelk_disconnect " << handle;
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  if (called_from_own_callback(h, handle, "pelk_disconnect")) return PELK_BUSY;
  const bool ok = h->client->disconnect(data_error_stopped);
  PELK_LOG(4, 0) << "pelk_disconnect " << handle << " done";
  h->pseudo->set_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
  h->pseudo->clear();
  return ok ? PELK_OK : PELK_NOT_CONNECTED;
}

int pelk_get_last_error(void* handle) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  return public_code_from(h->client->getLastError());
}

}  // extern "C"
