/*
 * Test helpers that convert between buffer_ptr and byte vectors, plus a handler that records every
 * callback a link makes. buffer_of and message_of build input buffers. bytes_of and body_of turn
 * buffers and packets back into vectors that tests can compare. recording_handler stores each
 * callback's bytes in its own vector so tests can count and compare them afterwards. A test sets
 * answer before traffic arrives to make on_Tarn_message return a reply.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/common/buffer_impl.h"
#include "core/common/buffer_ptr.h"
#include "core/network/sendrecv_handler.h"

namespace pelk_test {

// A null buffer yields an empty vector; otherwise exactly payload_size bytes are copied, not the
// buffer's whole capacity.
inline std::vector<uint8_t> bytes_of(const buffer_ptr& b) {
  if (!b) return {};
  return std::vector<uint8_t>(b.data(), b.data() + b.payload_size());
}

inline buffer_ptr buffer_of(const std::vector<uint8_t>& bytes, unsigned capacity = 1500) {
  // Capacity grows to fit the bytes: 1600 bytes with the default 1500 gives a 1600-byte buffer,
  // while 40 bytes still gives 1500.
  buffer_ptr b(new buffer_impl(capacity < bytes.size() ? static_cast<unsigned>(bytes.size()) : capacity));
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), b.data());
  b.set_payload_size(static_cast<unsigned>(bytes.size()));
  return b;
}

// A control message as the link's callers hand it in: 12 reserved bytes, then the body.
inline buffer_ptr message_of(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> bytes(12, 0xEE);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return buffer_of(bytes);
}

// The body of a received control packet (after its 12-byte header).
inline std::vector<uint8_t> body_of(const std::vector<uint8_t>& packet) {
  // A packet of 12 bytes or fewer yields an empty body.
  return packet.size() < 12 ? std::vector<uint8_t>() : std::vector<uint8_t>(packet.begin() + 12, packet.end());
}

// Records every call a link makes to its owner; answers requests with answer().
struct recording_handler : sendrecv_handler {
  // failed and failed_reasons grow together, one entry per on_send_failed, so index i of each
  // describes the same failure.
  std::vector<std::vector<uint8_t>> messages, requests, replies, mmt_replies, failed;
  std::vector<int> failed_reasons;
  std::vector<int> recv_failures;
  std::vector<std::pair<bool, bool>> dtls;
  std::vector<int64_t> message_arrivals;  // buffer_ptr::arrival_90khz of each message
  int heartbeats = 0;
  std::function<buffer_ptr(const buffer_ptr&)> answer;

  void on_message(buffer_ptr const& p) override {
    messages.push_back(bytes_of(p));
    message_arrivals.push_back(p.arrival_90khz());
  }
  buffer_ptr on_Tarn_message(buffer_ptr const& p) override {
    requests.push_back(bytes_of(p));
    // The request is recorded before answer runs, and with no answer set an empty buffer_ptr is
    // returned.
    return answer ? answer(p) : buffer_ptr();
  }
  void on_Tarn_reply(buffer_ptr const& p) override { replies.push_back(bytes_of(p)); }
  void on_mmt_reply(buffer_ptr const& p) override { mmt_replies.push_back(bytes_of(p)); }
  void on_send_failed(buffer_ptr const& m, SR_SendError reason) override {
    failed.push_back(bytes_of(m));
    failed_reasons.push_back(reason);
  }
  void on_dtls_report_status(bool is_dtls, bool cert_ok) override { dtls.emplace_back(is_dtls, cert_ok); }
  void on_recv_failed(SR_SendError reason) override { recv_failures.push_back(reason); }
  void heartbeat() override { ++heartbeats; }
};

}  // namespace pelk_test
