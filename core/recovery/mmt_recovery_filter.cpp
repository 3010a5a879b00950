/*
 * Fits the generic recovery filter to MMTP: SS_IDs and data types are read through the MMTP
 * helpers, source packets lose their FEC tail, and ARQ requests go out as MMT signalling messages.
 * set_sequencer installs a 32-bit MMTP sequencer, the request packet builder and, for a supported
 * FEC type, an mmt_receiver_fec. The builder writes entries from kEntriesOffset onward;
 * send_recovery_request_call then fills the headers in front of them once the entry count is
 * known.
 */
#include "core/recovery/mmt_recovery_filter.h"

#include <cstring>

#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/network/MMTP_v1.h"
#include "core/network/MMT_signalling_tables.h"
#include "core/recovery/mmt_receiver_fec.h"

namespace {
constexpr int kCategory = 1;
constexpr int kMmtpHeader = 14;
constexpr int kBodyOffset = 27;     // header, extension, signalling payload header, message header
constexpr int kEntriesOffset = 28;  // after the AF header byte
constexpr int kArqRequestId = 0x0207;
constexpr unsigned kRequestBufferSize = 1500;
}  // namespace

mmt_recovery_filter::mmt_recovery_filter(recovery_filter_handler* handler, unsigned max_latency,
                                         unsigned max_packet_rate, unsigned interval, unsigned char fec_type,
                                         bool aggressive, bool progressive, bool out_of_order_delivery,
                                         bool no_requests, unsigned fec_wait, bool new_headers,
                                         std::shared_ptr<chunked_buffer_pool> pool, bool nulls, bool fixed_delay)
    : recovery_filter(handler, max_latency, max_packet_rate, interval, fec_type, aggressive, progressive,
                      out_of_order_delivery, no_requests, fec_wait, new_headers, std::move(pool), nulls,
                      fixed_delay) {}

unsigned mmt_recovery_filter::get_FEC_SS_ID(const buffer_ptr& packet) {
  return MMTP_v1::get_FEC_SS_ID(packet, false);
}

bool mmt_recovery_filter::is_data(const unsigned char* packet) { return PAYLOAD_TYPES::is_mmt_data(packet); }

unsigned mmt_recovery_filter::requested_seq_impl() { return expected_ss_id_; }

void mmt_recovery_filter::mark_and_remove_tail(buffer_ptr packet) {
  // Only FEC type 1 (source) packets carry the SS_ID tail that is cut here; repair packets pass
  // unchanged.
  if (MMTP_v1::get_FEC_type(packet.data(), packet.payload_size()) == 1) MMTP_v1::remove_FEC_tail(packet, false);
}

void mmt_recovery_filter::set_packet_builder() {
  packet_builder_ = std::make_unique<request_packet_builder_mmt>(127);
}

void mmt_recovery_filter::set_packet_builder_buffer() {
  // Entries begin at kEntriesOffset, leaving the front of the buffer for the headers written in
  // write_request_headers.
  packet_builder_->buffer(request_buffer_.data() + kEntriesOffset);
}

bool mmt_recovery_filter::send_recovery_request_call(int64_t /*now*/) {
  // With no entries the unsent buffer is dropped and the call counts as sent, so nothing is
  // retried.
  if (packet_builder_->packets() == 0) {
    request_buffer_.reset();
    return true;
  }
  write_request_headers();
  if (!hand_request_to_handler()) {
    PELK_LOG(1, kCategory) << "recovery_filter::request_retransmissions - send_recovery_request failed; this="
                           << this;
    return false;
  }
  return true;
}

void mmt_recovery_filter::write_request_headers() {
  unsigned char* p = request_buffer_.data();
  const int count = packet_builder_->packets();
  // The MMTP header (bytes 0..13) is the source's to fill when it sends.
  std::memset(p, 0, kMmtpHeader);
  // The last good sequence number goes into a 4-byte header extension, most significant byte
  // first.
  const unsigned last_good = get_last_good();
  const unsigned char reference[4] = {static_cast<unsigned char>(last_good >> 24),
                                      static_cast<unsigned char>(last_good >> 16),
                                      static_cast<unsigned char>(last_good >> 8),
                                      static_cast<unsigned char>(last_good)};
  int room = static_cast<int>(kRequestBufferSize) - kMmtpHeader;
  MMT_extension_header::write_header(p + kMmtpHeader, room, 4, reference);
  unsigned char* out = p + kMmtpHeader + MMT_extension_header::get_size(4);
  room -= MMT_extension_header::get_size(4);
  MMTP_payload_signalling(0, 0).serialize(&out, room);
  MMT_message_header(kArqRequestId, 0).serialize(&out, room);
  int body_room = static_cast<int>(kRequestBufferSize) - kBodyOffset;
  const int before = body_room;
  // The AF header is written at the fixed kBodyOffset, not where serialize left out; body_room
  // shrinks by the bytes it uses.
  if (!AF_message_header::write_header(p + kBodyOffset, &body_room, count, false, 0)) {
    PELK_LOG(3, kCategory) << "mmt_recovery_filter::write_request_headers - request not written; count=" << count
                           << " this=" << this;
  }
  // The length is kBodyOffset plus what write_header reported using; the requested count is added
  // whether or not the write succeeded.
  request_buffer_.set_payload_size(static_cast<unsigned>(kBodyOffset + (before - body_room)));
  stats_.requested += static_cast<uint64_t>(count);
}

void mmt_recovery_filter::set_sequencer() {
  PELK_LOG(1, kCategory) << "mmt_recovery_filter::set_sequencer - this=" << this;
  sequencer_ = std::make_unique<sequencer<MMTP_v1, 32>>();
  set_packet_builder();
  // FEC is created once, only for a nonzero FEC type the base reports as supported; an unsupported
  // type is logged and the filter runs without FEC.
  if (fec_type_ != 0 && !fec_) {
    if (receiver_fec::supports(fec_type_)) {
      fec_ = std::make_shared<mmt_receiver_fec>(fec_type_, pool_, clock_);
    } else {
      PELK_LOG(3, kCategory) << "mmt_recovery_filter::set_sequencer - no FEC for fec type="
                             << static_cast<int>(fec_type_) << "; this=" << this;
    }
  }
}
