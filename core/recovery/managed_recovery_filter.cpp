#include "core/recovery/managed_recovery_filter.h"

#include <algorithm>
#include <new>

#include "core/common/logging.h"
#include "core/recovery/recovery_filter.h"

namespace {
constexpr int kCategory = 1;
constexpr int64_t kTicksPerMs = 90;
constexpr unsigned kRequestBufferSize = 1500;
constexpr unsigned kMinInterval = 2;
}  // namespace

managed_recovery_filter::managed_recovery_filter(recovery_filter_handler* handler, unsigned max_latency,
                                                 unsigned max_packet_rate, unsigned interval, bool aggressive,
                                                 bool progressive)
    : handler_(handler),
      aggressive_(aggressive),
      progressive_(progressive),
      interval_(interval),
      max_latency_(max_latency),
      max_credit_(recovery_filter::max_credit_for(progressive, max_latency, max_packet_rate)) {
  credit_ = max_credit_ / 2;
  if (progressive_) {
    index_ = std::make_unique<map_requests_access>(requests_);
    packet_builder_ = std::make_unique<request_packet_builder_t<unsigned int, 335>>();
  } else {
    index_ = std::make_unique<vector_requests_access>(requests_);
    packet_builder_ = std::make_unique<request_packet_builder_t<unsigned short, 670>>();
  }
  PELK_LOG(1, 0) << "managed_recovery_filter::managed_recovery_filter - this=" << this;
  PELK_LOG(2, kCategory) << "managed_recovery_filter::managed_recovery_filter - max_latency=" << max_latency_
                         << " interval=" << interval_ << " this=" << this;
}

managed_recovery_filter::~managed_recovery_filter() {
  reset();
  PELK_LOG(1, kCategory) << "managed_recovery_filter::~managed_recovery_filter - this=" << this;
}

bool managed_recovery_filter::add_recovery_request(unsigned sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index_->find(sequence) == requests_.end()) {
    PELK_LOG(1, kCategory) << "managed_recovery_filter::create_requests - this=" << this
                           << " sequence=" << sequence;
    retransmission_request r;
    r.sequence = sequence;
    index_->insert(sequence, requests_.insert(requests_.end(), r));
  }
  return true;
}

bool managed_recovery_filter::remove_recovery_request(unsigned sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  const request_position position = index_->find(sequence);
  if (position == requests_.end()) return false;
  PELK_LOG(1, kCategory) << "managed_recovery_filter::remove_request - this=" << this << " sequence=" << sequence;
  index_->erase(sequence);
  requests_.erase(position);
  return true;
}

size_t managed_recovery_filter::pending_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void managed_recovery_filter::request_retransmissions(unsigned /*stream_time*/, int64_t now) {
  // The whole pass, the resend of a kept packet included, runs under the
  // mutex: reset may drop the request buffer from the bonded source's thread.
  std::lock_guard<std::mutex> lock(mutex_);
  if (request_buffer_) {
    if (handler_ == nullptr || !handler_->send_recovery_request(request_buffer_)) {
      PELK_LOG(1, kCategory) << "managed_recovery_filter::request_retransmissions - send_recovery_request failed; this="
                             << this;
      return;
    }
    PELK_LOG(1, kCategory)
        << "managed_recovery_filter::request_retransmissions - send_recovery_request saved request sent; this="
        << this;
    request_buffer_.reset();
  }
  if (now - last_pass_ < kTicksPerMs) return;
  if (credit_ < max_credit_) credit_ += 1;
  last_pass_ = now;

  for (retransmission_request& r : requests_) {
    if (r.first_time == 0) r.first_time = now;
    if (r.next_time == 0 || r.next_time <= now) {
      const bool first_request = r.next_time == 0;
      r.next_time = now + static_cast<int64_t>(interval_) * kTicksPerMs;
      if (first_request && static_cast<uint64_t>(max_latency_) < 8 * static_cast<uint64_t>(interval_)) {
        r.next_time = now + 1;
      }
      if (!request_buffer_) {
        buffer_impl* b = new (std::nothrow) buffer_impl(kRequestBufferSize, 0);
        if (b == nullptr || b->data == nullptr) {
          delete b;
          PELK_LOG(4, kCategory) << "managed_recovery_filter::request_retransmissions - out of memory; this="
                                 << this;
          return;
        }
        request_buffer_ = buffer_ptr(b);
        packet_builder_->buffer(request_buffer_.data() + kNativeRequestEntriesOffset);
      }
      PELK_LOG(1, kCategory) << "managed_recovery_filter::request_retransmissions - this=" << this
                             << " - seq=" << r.sequence;
      packet_builder_->insert(r.sequence);
      credit_ -= 1;
    }
    if (request_buffer_ && packet_builder_->full() && !send_recovery_request()) return;
    if (credit_ < 1) {
      if ((out_of_credit_count_ & 0xFF) == 0) {
        PELK_LOG(2, kCategory) << "managed_recovery_filter::request_retransmissions - out of credit; count="
                               << out_of_credit_count_ << " this=" << this;
      }
      out_of_credit_count_ += 1;
      break;
    }
  }
  if (request_buffer_) send_recovery_request();
}

bool managed_recovery_filter::send_recovery_request() {
  PELK_LOG(1, kCategory) << "managed_recovery_filter::send_recovery_request - this=" << this
                         << " interval=" << interval_;
  // A managed request carries no last-good position of its own: 0.
  const int count = write_native_request_headers(request_buffer_, *packet_builder_, progressive_, 0);
  requested_ += static_cast<uint64_t>(count);
  if (handler_ == nullptr || !handler_->send_recovery_request(request_buffer_)) {
    PELK_LOG(1, kCategory) << "managed_recovery_filter::send_recovery_request - failed; this=" << this;
    return false;
  }
  request_buffer_.reset();
  return true;
}

void managed_recovery_filter::set_retransmission_interval(unsigned interval) {
  PELK_LOG(1, kCategory) << "managed_recovery_filter::set_retransmission_interval - interval=" << interval_
                         << " this=" << this;
  interval_ = std::max(interval, kMinInterval);
}

void managed_recovery_filter::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  index_->clear();
  request_buffer_.reset();
}
