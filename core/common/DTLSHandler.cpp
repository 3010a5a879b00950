// DTLSHandler: process set-up, context, connection and handshake with its
// resend timer. Receive dispatch and record protection: DTLSHandler_records.cpp.
#include "core/common/DTLSHandler.h"

#include <openssl/err.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "core/common/logging.h"
#include "core/common/time_utils.h"
#include "core/common/tls_verification.h"

const char* const DTLSHandler::kCipherList =
    "EECDH+ECDSA+AESGCM:EECDH+aRSA+AESGCM:EECDH+ECDSA+SHA384:EECDH+ECDSA+SHA256:EECDH+aRSA+SHA384:"
    "EECDH+aRSA+SHA256:EECDH:!aNULL:!eNULL:!LOW:!3DES:!MD5:!EXP:!PSK:!SRP:!DSS:!RC4;";
const char* const DTLSHandler::kGroups = "P-256";

std::atomic<int64_t> DTLSHandler::m_active_objects{0};

namespace {

// Loads OpenSSL's error strings at start-up; OpenSSL 3 initialises itself
// otherwise and releases its global state at exit on its own.
struct DTLS_initializer {
  DTLS_initializer() { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }
};
const DTLS_initializer initialiser;

constexpr size_t kRecordHeader = 13;  // type, version, epoch, sequence number, length

// OpenSSL's own retransmission timer, fixed below the resend tick, so that
// every tick finds it run out and OpenSSL writes the retransmission.
constexpr unsigned kOpenSSLTimerUs = 100000;
static_assert(kOpenSSLTimerUs / 1000 < static_cast<unsigned>(DTLSHandler::kResendIntervalMs));
unsigned int openssl_timer_us(SSL*, unsigned int) { return kOpenSSLTimerUs; }

}  // namespace

std::vector<std::pair<size_t, size_t>> DTLSHandler::cut_flight(const std::vector<unsigned char>& bytes,
                                                               size_t limit) {
  std::vector<std::pair<size_t, size_t>> datagrams;
  size_t start = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t record = bytes.size() - pos;  // unparsable tail: all of it
    if (bytes.size() - pos >= kRecordHeader) {
      const size_t body = static_cast<size_t>(bytes[pos + 11]) << 8 | bytes[pos + 12];
      if (body <= bytes.size() - pos - kRecordHeader) record = kRecordHeader + body;
    }
    if (pos > start && pos + record - start > limit) {
      datagrams.emplace_back(start, pos - start);
      start = pos;
    }
    pos += record;
  }
  if (pos > start) datagrams.emplace_back(start, pos - start);
  return datagrams;
}

DTLSHandler::DTLSHandler(const std::shared_ptr<DTLS_interface>& owner) : m_interface(owner) {
  if (owner) {
    handshake_timer_ = std::make_unique<boost::asio::steady_timer>(owner->dtls_get_io_service());
  }
  const int64_t objects = ++m_active_objects;
  PELK_LOG(2, 0) << "DTLSHandler::DTLSHandler - objects=" << objects << " this=" << static_cast<void*>(this);
}

DTLSHandler::~DTLSHandler() {
  ++timer_generation_;
  if (handshake_timer_) handshake_timer_->cancel();
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    if (ctx_) {
      PELK_LOG(1, 0) << "DTLSHandler::~DTLSHandler - freeing context. this=" << static_cast<void*>(this)
                     << " ctx=" << static_cast<void*>(ctx_.get());
    }
    ssl_.reset();
    read_bio_ = nullptr;
    write_bio_ = nullptr;
    ctx_.reset();
  }
  PELK_LOG(2, 0) << "DTLSHandler::~DTLSHandler - successfully destroyed the socket";
  m_interface.reset();
  const int64_t objects = --m_active_objects;
  PELK_LOG(2, 0) << "DTLSHandler::destruct_CTX - CTX destruction was successfully completed. objects=" << objects
                 << " this=" << static_cast<void*>(this);
}

void DTLSHandler::log_errors() {
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    PELK_LOG(4, 0) << "DTLSHandler::log_errors " << ERR_error_string(e, nullptr);
  }
}

bool DTLSHandler::init_client_CTX(bool verify_certificate, const std::string& expected_host) {
  verify_certificate_ = verify_certificate;
  expected_host_ = expected_host;

  std::unique_ptr<SSL_CTX, ctx_free> ctx(SSL_CTX_new(DTLS_client_method()));
  if (!ctx) {
    PELK_LOG(4, 0) << "DTLSHandler::create_context - Can't create SSL_CTX";
    log_errors();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    ctx_ = std::move(ctx);
  }
  if (!create_context()) {
    log_errors();
    std::lock_guard<std::mutex> lock(handler_mutex_);
    ctx_.reset();
    return false;
  }

  const int roots = tls_verification::setup_ssl_ctx(ctx_.get());
  if (roots != 0) {
    if (roots == 1) {
      PELK_LOG(4, 0) << "DTLSHandler::init_client_CTX - invalid ssl context";
    } else if (roots == 2) {
      PELK_LOG(3, 0) << "DTLSHandler::init_client_CTX - failed to access local certificates";
    } else {
      PELK_LOG(3, 0) << "DTLSHandler::init_client_CTX - ssl context verification setup";
    }
    log_errors();
    std::lock_guard<std::mutex> lock(handler_mutex_);
    ctx_.reset();
    return false;
  }
  // Either way OpenSSL verifies the chain and records the verdict without
  // ending the handshake; the check at the end of the handshake decides.
  if (!verify_certificate_) SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
  return setup_dtls_connection();
}

bool DTLSHandler::create_context() {
  SSL_CTX* ctx = ctx_.get();
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_DTLSv1);
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1) {
    PELK_LOG(4, 0) << "DTLSHandler::create_context - cannot restrict the protocol to DTLS 1.2";
    return false;
  }
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
    PELK_LOG(4, 0) << "DTLSHandler::create_context - cannot set the cipher list";
    return false;
  }
  // Ephemeral ECDH on P-256 only.
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    PELK_LOG(4, 0) << "DTLSHandler::create_context - failed to set tmp_ecdh";
    return false;
  }
  return true;
}

bool DTLSHandler::setup_dtls_connection() {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  auto fail = [this](const char* text) {
    PELK_LOG(4, 0) << text;
    log_errors();
    ssl_.reset();
    read_bio_ = nullptr;
    write_bio_ = nullptr;
    return false;
  };
  least_body_ = 0;  // learnt again when this connection completes
  etm_check_.reset();
  record_checks_ready_ = false;
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) return fail("DTLSHandler::setup_dtls_connection - cannot create new SSL");
  SSL_clear(ssl_.get());
  etm_check_.watch(ssl_.get());
  if (SSL_get_min_proto_version(ssl_.get()) != DTLS1_2_VERSION ||
      SSL_get_max_proto_version(ssl_.get()) != DTLS1_2_VERSION) {
    return fail("DTLSHandler::setup_dtls_connection - SSL verison is not matching, expecting DTLS 1.2");
  }
  if (SSL_set_mtu(ssl_.get(), kMtu) != 1) log_errors();
  if (DTLS_set_link_mtu(ssl_.get(), kMtu) != 1) log_errors();
  DTLS_set_timer_cb(ssl_.get(), openssl_timer_us);

  BIO* read_bio = BIO_new(BIO_s_mem());
  if (read_bio == nullptr) return fail("DTLSHandler::setup_dtls_connection - cannot allocate read bio");
  BIO* write_bio = BIO_new(BIO_s_mem());
  if (write_bio == nullptr) {
    BIO_free(read_bio);
    return fail("DTLSHandler::setup_dtls_connection - cannot allocate write bio");
  }
  // An empty memory BIO must read as "retry", not as end of file.
  BIO_set_mem_eof_return(read_bio, -1);
  BIO_set_mem_eof_return(write_bio, -1);
  SSL_set_bio(ssl_.get(), read_bio, write_bio);
  read_bio_ = read_bio;
  write_bio_ = write_bio;
  SSL_set_connect_state(ssl_.get());

  PELK_LOG(2, 0) << "DTLSHandler::setup_dtls_connection - successfuly created the socket";
  if (m_interface.expired()) {
    PELK_LOG(3, 0) << "DTLSHandler::setup_dtls_connection - can't initiate resend time becuase m_interface is not "
                      "available";
    log_errors();
  }
  return true;
}

bool DTLSHandler::usable() const { return ctx_ && ssl_ && read_bio_ && write_bio_; }

bool DTLSHandler::initiate_dtls_handshake(const UDP_DTLS_interface_parameters& parameters) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  if (!usable()) {
    log_errors();
    return false;
  }
  last_handshake_result_ = SSL_do_handshake(ssl_.get());
  if (BIO_ctrl_pending(write_bio_) == 0) {
    log_errors();
    return false;
  }
  if (m_interface.expired()) {
    PELK_LOG(3, 0) << "DTLSHandler::initiate_dtls_handshake - can't initiate dtls handshake becuase m_interface is "
                      "not available";
    (void)BIO_reset(write_bio_);
    log_errors();
    return false;
  }
  // The ClientHello is a flight like any other: resent until answered.
  send_flight(parameters);
  PELK_LOG(2, 0) << "DTLSHandler::initiate_dtls_handshake - successfuly initiated the socket";
  return true;
}

buffer_ptr DTLSHandler::getOutputBuffer(const unsigned char* bytes, size_t n) {
  if (write_bio_ == nullptr) {
    PELK_LOG(3, 0) << "DTLSHandler::getOutputBuffer - out_bio is NULL";
    log_errors();
    return buffer_ptr();
  }
  std::shared_ptr<DTLS_interface> owner = m_interface.lock();
  if (!owner) {
    PELK_LOG(3, 0) << "DTLSHandler::getOutputBuffer - m_interface is NULL";
    log_errors();
    return buffer_ptr();
  }
  buffer_ptr buffer = owner->dtls_allocate_buffer();
  if (!buffer) {
    PELK_LOG(3, 0) << "DTLSHandler::getOutputBuffer - dtls_allocate_buffer returned NULL";
    log_errors();
    return buffer_ptr();
  }
  const size_t room = buffer.size() > static_cast<uint32_t>(buffer.offset()) ? buffer.size() - buffer.offset() : 0;
  if (n > room) {
    PELK_LOG(3, 0) << "DTLSHandler::getOutputBuffer - record does not fit the buffer. bytes=" << n
                   << " room=" << room;
    return buffer_ptr();
  }
  if (n > 0) std::memcpy(buffer.data(), bytes, n);
  buffer.set_payload_size(static_cast<unsigned>(n));
  return buffer;
}

bool DTLSHandler::HandShakeHandler(const buffer_ptr& datagram, const UDP_DTLS_interface_parameters& parameters) {
  if (!usable() || m_interface.expired()) {
    log_errors();
    return true;
  }
  const uint32_t size = datagram.payload_size();
  PELK_LOG(1, 0) << "DTLSHandler::HandShakeHandler - received handshake packet with " << size << "bytes.";
  if (BIO_write(read_bio_, datagram.data(), static_cast<int>(size)) != static_cast<int>(size)) log_errors();
  last_handshake_result_ = SSL_do_handshake(ssl_.get());
  if (last_handshake_result_ <= 0 && SSL_get_error(ssl_.get(), last_handshake_result_) == SSL_ERROR_SSL) {
    // OpenSSL has failed the handshake for good: what it wrote (its alert)
    // goes out once, and no flight is resent any more.
    log_errors();
    std::vector<buffer_ptr> alert;
    std::shared_ptr<DTLS_interface> owner = m_interface.lock();
    if (owner && BIO_ctrl_pending(write_bio_) > 0 && take_flight(alert)) {
      for (const buffer_ptr& d : alert) owner->dtls_send_packet(d, parameters);
    }
    return false;
  }
  if (BIO_ctrl_pending(write_bio_) > 0 || handshake_finished()) {
    send_flight(parameters);
  } else {
    PELK_LOG(1, 0) << "DTLSHandler::HandShakeHandler - received fragmented packet";
  }
  return true;
}

bool DTLSHandler::take_flight(std::vector<buffer_ptr>& flight) {
  std::vector<unsigned char> bytes(BIO_ctrl_pending(write_bio_));
  if (!bytes.empty()) {
    const int n = BIO_read(write_bio_, bytes.data(), static_cast<int>(bytes.size()));
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::vector<std::pair<size_t, size_t>> pieces = cut_flight(bytes, kMtu);
  if (pieces.empty()) pieces.emplace_back(0, 0);  // finished with nothing to say

  size_t waiting = bytes.size();
  for (const auto& [offset, length] : pieces) {
    if (waiting > static_cast<size_t>(kMtu)) {
      PELK_LOG(1, 0) << "DTLSHandler::HandShakeHandler - Mesasage is " << waiting << " bytes. Using fragmantation.";
    }
    buffer_ptr buffer = getOutputBuffer(bytes.data() + offset, length);
    if (!buffer) {
      PELK_LOG(3, 0) << "DTLSHandler::HandShakeHandler - can't allocate buffer for handshake packet";
      return false;
    }
    if (length > 0) {
      PELK_LOG(1, 0) << "DTLSHandler::HandShakeHandler - sent handshake packet with " << length << " bytes.";
    }
    flight.push_back(std::move(buffer));
    waiting -= length;
  }
  return true;
}

void DTLSHandler::send_flight(const UDP_DTLS_interface_parameters& parameters) {
  std::vector<buffer_ptr> flight;
  std::shared_ptr<DTLS_interface> owner = m_interface.lock();
  // Without buffers for all of it, nothing is sent and the timer keeps the
  // earlier flight.
  if (!owner || !take_flight(flight)) return;
  for (const buffer_ptr& datagram : flight) owner->dtls_send_packet(datagram, parameters);
  // The new flight replaces the one the timer holds.
  flight_ticks_ = 0;
  openssl_timeouts_ = 0;
  const uint64_t generation = ++timer_generation_;
  if (handshake_timer_) handshake_timer_->cancel();
  arm_timer(generation, Utils::TimeUtils::steady_ms(), std::move(flight), parameters);
  PELK_LOG(1, 0) << "DTLSHandler::HandShakeHandler- timer was re-triggered";
}

void DTLSHandler::arm_timer(uint64_t generation, int64_t start_ms, std::vector<buffer_ptr> flight,
                            UDP_DTLS_interface_parameters parameters) {
  std::shared_ptr<DTLSHandler> self = weak_from_this().lock();
  if (!self || !handshake_timer_) return;
  handshake_timer_->expires_after(std::chrono::milliseconds(kResendIntervalMs));
  handshake_timer_->async_wait([self, generation, start_ms, flight = std::move(flight),
                                parameters](const boost::system::error_code& ec) {
    self->resend_handshake_packet(generation, start_ms, flight, parameters, ec);
  });
}

void DTLSHandler::resend_handshake_packet(uint64_t generation, long long start_ms, std::vector<buffer_ptr> flight,
                                          UDP_DTLS_interface_parameters parameters,
                                          const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted || generation != timer_generation_.load()) return;
  std::shared_ptr<DTLS_interface> owner = m_interface.lock();
  if (!owner) return;
  // Measured on the steady clock: a step of the wall clock neither ends the
  // handshake early nor keeps it resending.
  if (Utils::TimeUtils::steady_ms() - start_ms < kHandshakeLimitMs) {
    {
      std::unique_lock<std::mutex> lock(handler_mutex_);
      if (!openssl_retransmit(flight) && dtls_seen_.load()) {
        fail_handshake("DTLSHandler::resend_handshake_packet - openssl ended the handshake", &lock);
        return;
      }
    }
    PELK_LOG(1, 0) << "DTLSHandler::resend_handshake_packet - resending " << flight.size()
                   << " handshake packet(s) to " << parameters.endpoint.address().to_string();
    for (const buffer_ptr& datagram : flight) owner->dtls_send_packet(datagram, parameters);
    if (!app_data_seen_) {
      const size_t count = flight.size();
      arm_timer(generation, start_ms, std::move(flight), parameters);
      PELK_LOG(1, 0) << "DTLSHandler::resend_handshake_packet - timer was re-triggered. packets vector size "
                     << count;
    }
    return;
  }
  if (handshake_complete_.load() || failed_.load()) return;
  PELK_LOG(3, 0) << "DTLSHandler::check_state_timeout - timeout expired but shandshake didn't complete - aborting "
                    "timer";
  if (dtls_seen_.load()) {
    // The peer speaks DTLS: an unfinished handshake is a failure, never a
    // reason to go on in the clear.
    fail_handshake("DTLSHandler::check_state_timeout - the handshake with a dtls peer expired", nullptr);
    return;
  }
  owner->dtls_state_unknown_expired(parameters);
}

bool DTLSHandler::openssl_retransmit(std::vector<buffer_ptr>& flight) {
  if (!usable() || handshake_finished()) return true;
  // While the handshake runs, OpenSSL writes the retransmission itself: the
  // same messages in records with fresh sequence numbers. Sent again byte
  // for byte, records of the new epoch (the Finished) would be dropped by
  // the server as replays, and a lost last flight of the server would never
  // be asked for again. OpenSSL gives up after 12 time-outs, though, which
  // at one a tick is half the window: it is asked on every second tick only,
  // so its fresh retransmissions span the whole window, and the ticks
  // between resend its latest flight as it is.
  const bool fresh = flight_ticks_++ % 2 == 0 && openssl_timeouts_ < kOpenSSLTimeoutBudget;
  if (!fresh) return true;
  ++openssl_timeouts_;
  const int result = DTLSv1_handle_timeout(ssl_.get());
  if (result < 0) {
    PELK_LOG(3, 0) << "DTLSHandler::resend_handshake_packet - DTLSv1_handle_timeout failed. timeouts="
                   << openssl_timeouts_;
    log_errors();
    return false;
  }
  if (result > 0 && BIO_ctrl_pending(write_bio_) > 0) {
    std::vector<buffer_ptr> retransmission;
    if (take_flight(retransmission)) flight = std::move(retransmission);
  }
  log_errors();
  return true;
}

void DTLSHandler::fail_handshake(const char* why, std::unique_lock<std::mutex>* lock) {
  if (failed_.exchange(true)) return;  // told once
  clear_handshake_timer();
  PELK_LOG(3, 0) << why << "; no traffic with the peer. this=" << static_cast<void*>(this);
  std::optional<certificate_details> details;
  if (lock != nullptr && lock->owns_lock()) {
    details = recorded_details_;
    log_errors();
    lock->unlock();
  } else {
    details = recorded_details();
  }
  if (std::shared_ptr<DTLS_interface> owner = m_interface.lock()) {
    owner->dtls_handshake_failed(dtls_error_handshake, details ? *details : certificate_details::no_details());
  }
}

void DTLSHandler::clear_handshake_timer() {
  ++timer_generation_;
  if (handshake_timer_) handshake_timer_->cancel();
  PELK_LOG(1, 0) << "DTLSHandler::clear_handshake_timer - timer was cancelled";
}

void DTLSHandler::stop() { clear_handshake_timer(); }

std::optional<certificate_details> DTLSHandler::recorded_details() const {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  return recorded_details_;
}
