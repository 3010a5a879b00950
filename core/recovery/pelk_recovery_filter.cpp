/*
 * Implements the recovery_filter hooks for the non-MMT flavour. It picks the request packet
 * builder and the header sequencer by whether the stream is progressive, and creates the
 * receiver_fec decoder once when an FEC type with a code is configured. As packets leave, it
 * rewrites their payload type and reports their FEC block so the decoder can free older data.
 * set_packet_builder_buffer dereferences the builder, so one must exist first; set_sequencer
 * creates it through set_packet_builder.
 */
#include "core/recovery/pelk_recovery_filter.h"

#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/recovery/receiver_fec.h"

namespace {
constexpr int kCategory = 1;
}  // namespace

pelk_recovery_filter::pelk_recovery_filter(recovery_filter_handler* handler, unsigned max_latency,
                                           unsigned max_packet_rate, unsigned interval, unsigned char fec_type,
                                           bool aggressive, bool progressive, bool out_of_order_delivery,
                                           bool no_requests, unsigned fec_wait, bool new_headers,
                                           std::shared_ptr<chunked_buffer_pool> pool, bool nulls, bool fixed_delay)
    : recovery_filter(handler, max_latency, max_packet_rate, interval, fec_type, aggressive, progressive,
                      out_of_order_delivery, no_requests, fec_wait, new_headers, std::move(pool), nulls,
                      fixed_delay) {}

// No source-symbol id is read from the packet: every packet yields 0.
unsigned pelk_recovery_filter::get_FEC_SS_ID(const buffer_ptr& /*packet*/) { return 0; }

bool pelk_recovery_filter::is_data(const unsigned char* packet) { return PAYLOAD_TYPES::is_data(packet); }

unsigned pelk_recovery_filter::requested_seq_impl() { return expected_; }

void pelk_recovery_filter::mark_and_remove_tail(buffer_ptr packet) {
  unsigned char* p = packet.data();
  // Rewrites the 7-bit payload type in byte 1 and keeps bit 7, which still holds bit 8 of the FEC
  // block number read just below. Progressive takes precedence over new_headers.
  const unsigned char type = progressive_ ? 97 : (new_headers_ ? 112 : 86);
  p[1] = static_cast<unsigned char>((p[1] & 0x80) | type);
  if (fec_) {
    // Rebuilds the 10-bit block number the same way receiver_fec reads a data packet: byte 0 gives
    // bits 0-7, bit 7 of byte 1 gives bit 8, and bit 7 of byte 7 gives bit 9. For example,
    // p[0]=0x05 with both high bits set gives 0x305 = 773.
    const unsigned block =
        static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1] >> 7) << 8 | static_cast<unsigned>(p[7] >> 7) << 9;
    fec_->update_relevant_fec_block_num(block, sequence_of(packet) & 0xFFFF);
  }
}

void pelk_recovery_filter::set_packet_builder() {
  if (progressive_) {
    // Progressive requests carry 32-bit sequence entries and live ones carry 16-bit entries.
    packet_builder_ = std::make_unique<request_packet_builder_t<unsigned int, 335>>();
  } else {
    packet_builder_ = std::make_unique<request_packet_builder_t<unsigned short, 670>>();
  }
}

void pelk_recovery_filter::set_packet_builder_buffer() {
  packet_builder_->buffer(request_buffer_.data() + kNativeRequestEntriesOffset);
}

bool pelk_recovery_filter::send_recovery_request_call(int64_t now) { return send_recovery_request(now); }

void pelk_recovery_filter::write_request_headers() {
  // Only progressive request headers carry a last-good number; live headers get 0.
  const unsigned last_good = progressive_ ? get_last_good() : 0;
  const int count = write_native_request_headers(request_buffer_, *packet_builder_, progressive_, last_good);
  if (progressive_) {
    PELK_LOG(2, kCategory) << "sending requests=" << packet_builder_->bytes() << "\tlastgood=" << last_good
                           << " credit=" << credit_;
  }
  stats_.requested += static_cast<uint64_t>(count);
}

void pelk_recovery_filter::set_sequencer() {
  PELK_LOG(1, kCategory) << "pelk_recovery_filter::set_sequencer - this=" << this;
  // The decoder is created only while fec_ is null, so later calls keep it. An FEC type without a
  // code leaves fec_ null, and mark_and_remove_tail then skips block tracking.
  if (fec_type_ != 0 && !fec_) {
    if (receiver_fec::supports(fec_type_)) {
      fec_ = std::make_shared<receiver_fec>(fec_type_, pool_, false, clock_);
    } else {
      // No code for this letter: the stream is repaired by ARQ alone.
      PELK_LOG(3, kCategory) << "pelk_recovery_filter::set_sequencer - no FEC for fec type="
                             << static_cast<int>(fec_type_) << "; this=" << this;
    }
  }
  set_packet_builder();
  if (progressive_) {
    // The sequencer width follows the stream kind: 25 for progressive headers and 16 for live
    // headers.
    sequencer_ = std::make_unique<sequencer<ProgressiveHeader, 25>>();
  } else {
    sequencer_ = std::make_unique<sequencer<LiveHeader, 16>>();
  }
}
