/*
 * Keeps a list of missing sequence numbers, each at most once, and turns them into retransmission
 * request packets paced by a credit that refills by one per pass of at least kTicksPerMs ticks.
 * Callers add and remove numbers under the mutex; request_retransmissions drives each pass: first
 * it resends any packet kept from a failed send, then it drops requests that are too late, then it
 * fills packets through the builder and hands them to the handler outside the lock. The generation
 * counter lets reset withdraw a packet whose send was still in flight.
 */
#include "core/recovery/managed_recovery_filter.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/common/logging.h"
#include "core/recovery/recovery_filter.h"

namespace {
constexpr int kCategory = 1;
constexpr int64_t kTicksPerMs = 90;
constexpr unsigned kRequestBufferSize = 1500;
constexpr unsigned kMinInterval = 2;
constexpr int64_t kLateMs = 500;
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
  // Starting at half the ceiling lets the first passes send without waiting for credit to build
  // up.
  credit_ = max_credit_ / 2;
  if (progressive_) {
    // Both builders fill the same entry space: 335 four-byte entries and 670 two-byte entries are
    // each 1340 bytes.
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
  // A number already pending is not added twice, and the call still reports success.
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
  // The handler is called only after the mutex is released: it may call
  // back into the filter (the bonded source settles and adds requests).
  buffer_ptr kept;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The saved packet is taken out under the lock so that only this pass sends it.
    kept = std::move(request_buffer_);
    request_buffer_.reset();
    generation = generation_;
  }
  if (kept) {
    if (handler_ == nullptr || !handler_->send_recovery_request(kept)) {
      PELK_LOG(1, kCategory) << "managed_recovery_filter::request_retransmissions - send_recovery_request failed; this="
                             << this;
      keep_for_next_pass(kept, generation);
      // While the saved packet cannot be sent, no new pass runs, so its numbers are not asked for
      // twice.
      return;
    }
    PELK_LOG(1, kCategory)
        << "managed_recovery_filter::request_retransmissions - send_recovery_request saved request sent; this="
        << this;
  }
  // Passes closer than kTicksPerMs apart only retry the saved packet, so credit grows by at most
  // one per such interval.
  if (now - last_pass_ < kTicksPerMs) return;
  if (credit_ < max_credit_) credit_ += 1;
  last_pass_ = now;

  std::vector<buffer_ptr> outgoing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    give_up_late(now);
    build_requests(now, outgoing);
    // This generation is read under the same lock as the build, so a later reset invalidates
    // exactly these packets.
    generation = generation_;
  }
  for (size_t i = 0; i < outgoing.size(); ++i) {
    if (handler_ == nullptr || !handler_->send_recovery_request(outgoing[i])) {
      PELK_LOG(1, kCategory) << "managed_recovery_filter::send_recovery_request - failed; this=" << this;
      // Kept for the next pass; later packets of this pass are dropped and
      // their numbers asked for again at their next time.
      keep_for_next_pass(outgoing[i], generation);
      return;
    }
  }
}

void managed_recovery_filter::keep_for_next_pass(const buffer_ptr& request, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A reset meanwhile withdrew what the packet asks for.
  if (generation == generation_ && !request_buffer_) request_buffer_ = request;
}

void managed_recovery_filter::give_up_late(int64_t now) {
  // The recovery filter's rule: a request more than 500 ms past the
  // latency can no longer be of use to the stream.
  const int64_t limit = (static_cast<int64_t>(max_latency_) + kLateMs) * kTicksPerMs;
  for (auto it = requests_.begin(); it != requests_.end();) {
    // A request's age is counted from the first pass that saw it, not from when it was added.
    if (it->first_time == 0) it->first_time = now;
    if (now - it->first_time > limit) {
      late_skipped_ += 1;
      PELK_LOG(2, kCategory) << "managed_recovery_filter::request_retransmissions - skipping late request; seq="
                             << it->sequence << " this=" << this << " total skipped=" << late_skipped_;
      index_->erase(it->sequence);
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

void managed_recovery_filter::build_requests(int64_t now, std::vector<buffer_ptr>& outgoing) {
  if (requests_.empty()) return;
  // The walk starts where the previous one ran out of credit and goes round
  // once, so requests that stay pending do not starve the later ones.
  request_position it = requests_.begin();
  // The saved position is looked up again because that request may have been removed or given up
  // since.
  if (resume_valid_) {
    const request_position at = index_->find(resume_);
    if (at != requests_.end()) it = at;
    resume_valid_ = false;
  }
  // Each request is visited at most once per pass, wrapping from the end of the list to its start.
  for (size_t visited = 0, n = requests_.size(); visited < n; ++visited) {
    if (it == requests_.end()) it = requests_.begin();
    retransmission_request& r = *it;
    if (r.next_time == 0 || r.next_time <= now) {
      const bool first_request = r.next_time == 0;
      r.next_time = now + static_cast<int64_t>(interval_) * kTicksPerMs;
      // When the latency is short compared with the interval, the second ask comes on the very
      // next pass. For example, max_latency_ 100 and interval_ 20 give 100 < 160, so next_time is
      // now + 1 instead of now + 1800.
      if (first_request && static_cast<uint64_t>(max_latency_) < 8 * static_cast<uint64_t>(interval_)) {
        r.next_time = now + 1;
      }
      // The packet buffer is made only when the first due request is found, and the builder writes
      // its entries after the native header space.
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
    ++it;
    // A full packet is finished mid-walk, and the next due request starts a fresh buffer.
    if (request_buffer_ && packet_builder_->full()) finish_request(outgoing);
    if (credit_ < 1) {
      if ((out_of_credit_count_ & 0xFF) == 0) {
        PELK_LOG(2, kCategory) << "managed_recovery_filter::request_retransmissions - out of credit; count="
                               << out_of_credit_count_ << " this=" << this;
      }
      out_of_credit_count_ += 1;
      // The next pass resumes at the request after the one that used the last credit, wrapping to
      // the first.
      const request_position next = it == requests_.end() ? requests_.begin() : it;
      resume_ = next->sequence;
      resume_valid_ = true;
      break;
    }
  }
  // A partly filled packet is sent too, so every number inserted this pass leaves in some packet.
  if (request_buffer_) finish_request(outgoing);
}

void managed_recovery_filter::finish_request(std::vector<buffer_ptr>& outgoing) {
  PELK_LOG(1, kCategory) << "managed_recovery_filter::send_recovery_request - this=" << this
                         << " interval=" << interval_;
  // A managed request carries no last-good position of its own: 0.
  const int count = write_native_request_headers(request_buffer_, *packet_builder_, progressive_, 0);
  // requested_ counts the entries written into the header, not the number of packets.
  requested_ += static_cast<uint64_t>(count);
  outgoing.push_back(std::move(request_buffer_));
  request_buffer_.reset();
}

void managed_recovery_filter::set_retransmission_interval(unsigned interval) {
  PELK_LOG(1, kCategory) << "managed_recovery_filter::set_retransmission_interval - interval=" << interval_
                         << " this=" << this;
  // Intervals below kMinInterval are raised to it.
  interval_ = std::max(interval, kMinInterval);
}

void managed_recovery_filter::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  index_->clear();
  requests_.clear();
  request_buffer_.reset();
  resume_valid_ = false;
  // A kept packet whose send began before this reset carries an older generation, so
  // keep_for_next_pass discards it.
  generation_ += 1;
}
