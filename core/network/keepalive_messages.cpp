/*
 * Defines the wire layout of the keep-alive message, its reply and the small notice and request
 * messages as visit functions over a wire_visitor, so one field list serves both writing and
 * reading. Each visit names its fields in wire order, and the statistics records sit in named
 * blocks. A field that travels narrower or in another form than it has in memory is copied into a
 * local and visited, and the converted value is stored back only when the visitor is reading. The
 * total size of the keep-alive message is pinned at compile time.
 */
#include "core/network/keepalive_messages.h"

#include "core/network/wire_fields.h"

namespace {

// The full keep-alive message size in bytes, checked against its parts by the static_assert below.
constexpr int kKeepaliveSize = 204;
// The reply size from which the statistics blocks are present.
constexpr size_t kReplyWithStatistics = 60;

void visit_network(wire_visitor& io, network_recv_stats& s) {
  io.u64(s.packets, "packets");
  io.u64(s.bytes, "bytes");
  io.u64(s.reorder_total, "reorder_total");
  io.u64(s.gaps, "gaps");
  io.u64(s.duplicates, "duplicates");
  io.u64(s.overflowed, "overflowed");
  io.u32(s.bitrate, "bitrate");
  io.u32(s.reserved, "reserved");
  io.u32(s.packet_rate, "packet_rate");
  // the fourth 32-bit value (rtt) is not sent
  io.u32(s.jitter, "jitter");
  io.u32(s.max_gap, "max_gap");
  io.u32(s.latency, "latency");
  // the eighth (loss) is not sent
  io.u32(s.delay_p10, "delay_p10");
  // clock_drift is signed in memory but travels as an unsigned 16-bit field, and the bit pattern
  // is kept both ways. Example: -3 goes out as 65533 and reads back as -3.
  uint16_t drift = static_cast<uint16_t>(s.clock_drift);
  if (io.u16(drift, "clock_drift") && io.reading()) s.clock_drift = static_cast<int16_t>(drift);
}

void visit_arq(wire_visitor& io, arq_recv_stats& s) {
  io.u64(s.retransmitted, "retransmitted");
  io.u32(s.retransmit_bitrate, "retransmit_bitrate");
  io.u32(s.retransmit_rate, "retransmit_rate");
  io.u64(s.recovered, "recovered");
  io.u64(s.not_recovered, "not_recovered");
  io.u64(s.late_requests, "late_requests");
  io.u64(s.very_late, "very_late");
  io.u64(s.requested, "requested");
  io.u64(s.dropped, "dropped");
  // The burst length goes as its low 32 bits; the 32 bits after it are not sent.
  uint32_t burst = static_cast<uint32_t>(s.burst_loss);
  // Only the low 32 bits of burst_loss travel, and a read stores them back zero-extended.
  if (io.u32(burst, "burst_loss") && io.reading()) s.burst_loss = burst;
  io.u64(s.unneeded, "unneeded");
}

void visit_fec(wire_visitor& io, fec_recv_stats& s) {
  io.u64(s.fec_packets_total, "fec_packets_total");
  // The second 8-byte word of the record holds the two rates.
  uint64_t rates = static_cast<uint64_t>(s.fec_packet_rate) << 32 | s.fec_bitrate;
  // The packet rate is the high half and the bitrate the low half of the one u64. Example: rate
  // 100 and bitrate 5000 go out as 100 << 32 | 5000.
  if (io.u64(rates, "fec_rates") && io.reading()) {
    s.fec_bitrate = static_cast<uint32_t>(rates);
    s.fec_packet_rate = static_cast<uint32_t>(rates >> 32);
  }
  io.u64(s.fec_rebuilt, "fec_rebuilt");
}

void visit_network_send(wire_visitor& io, network_send_stats& s) {
  io.u64(s.packets, "packets");
  io.u64(s.bytes, "bytes");
  io.u64(s.counter_3, "counter_3");
  io.u32(s.value_1, "value_1");
  io.u32(s.value_2, "value_2");
  io.u32(s.value_3, "value_3");
  io.u32(s.value_4, "value_4");
  io.u32(s.rtt, "rtt");
  io.u64(s.counter_4, "counter_4");
  io.u64(s.counter_5, "counter_5");
  io.u64(s.counter_6, "counter_6");
}

}  // namespace

// ---- keep-alive

keepalive_message::keepalive_message(int type) : wire_message(type) {}

void keepalive_message::visit(wire_visitor& io) {
  // The three statistics records come first, each in its own block, followed by flow, clock and
  // last_good.
  io.block("network", 9, 1, [&] { visit_network(io, network); });
  io.block("arq", 9, 1, [&] { visit_arq(io, arq); });
  io.block("fec", 9, 1, [&] { visit_fec(io, fec); });
  io.u8(flow, "flow");
  io.u32(clock, "clock");
  io.u32(last_good, "last_good");
}

bonded_alt_keepalive_message::bonded_alt_keepalive_message() : wire_message(V2_BONDED_KEEP_ALIVE) {}

void bonded_alt_keepalive_message::visit(wire_visitor& io) {
  // The bonded variant is the whole keep-alive body followed by the client id text, under its own
  // message type.
  keepalive.visit(io);
  io.text(client_id, "client_id");
}

// 79, 77 and 25 are each one byte more than the fields their block visits: 78, 76 and 24 bytes.
static_assert(kKeepaliveSize == message_header::kSize + 79 + 77 + 25 + 1 + 4 + 4);

// ---- keep-alive reply

template <>
int read<network_send_stats>(unsigned char const* bytes, size_t size, network_send_stats& out) {
  // Reads one send statistics block and returns its size so the caller can step past it; returns 0
  // when the block could not be read.
  wire_in in(bytes, size);
  if (!in.block("", 2, 1, [&] { visit_network_send(in, out); })) return 0;
  return static_cast<int>(in.last_block_size());
}

keepalive_reply::keepalive_reply() : wire_message(V2_KEEP_ALIVE_2) {}

void keepalive_reply::visit(wire_visitor& io) {
  // The statistics are visited only when the visitor can cover the 60-byte reply less its header;
  // otherwise the fields keep their current values.
  if (!io.need(kReplyWithStatistics - reply_header::kSize)) return;
  io.block("network", 9, 1, [&] { visit_network_send(io, network); });
  io.block("arq", 32, 1, [&] {
    io.u64(arq.counter_1, "counter_1");
    io.u64(arq.counter_2, "counter_2");
    io.u64(arq.counter_3, "counter_3");
    io.u32(arq.value_1, "value_1");
    io.u32(arq.value_2, "value_2");
  });
  io.block("fec", 16, 1, [&] {
    io.u64(fec.counter_1, "counter_1");
    io.u32(fec.value_1, "value_1");
    io.u32(fec.value_2, "value_2");
  });
  io.u8(trailer[0], "trailer_0");
  io.u8(trailer[1], "trailer_1");
  io.u8(trailer[2], "trailer_2");
  io.u8(trailer[3], "trailer_3");
}

// ---- notices and requests

disconnect_message::disconnect_message(data_error r) : wire_message(V2_DISCONNECT), reason(r) {}

// The reason travels as its u32 value, so the enum's fixed numbering is part of the wire format.
void disconnect_message::visit(wire_visitor& io) { io.u32(reason, "reason"); }

seek_message::seek_message() : wire_message(V2_SEEK) {}

seek_message::seek_message(uint8_t m, uint64_t p, uint32_t s)
    : wire_message(V2_SEEK), mode(m), position(p), ssrc(s) {}

// mode, position and ssrc make 13 body bytes (1 + 8 + 4).
void seek_message::visit(wire_visitor& io) {
  io.u8(mode, "mode");
  io.u64(position, "position");
  io.u32(ssrc, "ssrc");
}

seek_reply::seek_reply() : wire_message(V2_SEEK) {}

void seek_reply::visit(wire_visitor& io) { io.u8(flags, "flags"); }

file_info_message::file_info_message() : wire_message(V2_FILE_INFO_UPDATE) {}

void file_info_message::visit(wire_visitor& io) { io.u8(flags, "flags"); }

bitrate_message::bitrate_message(uint64_t b) : wire_message(V2_BITRATE), bitrate(b) {}

void bitrate_message::visit(wire_visitor& io) {
  // The bitrate first goes as a clamped 32-bit field and then in full as 64 bits. Example:
  // 5000000000 goes out as 4294967295 and then as 5000000000. A reader first stores the 32-bit
  // value, which the 64-bit field replaces when it is read.
  uint32_t low = bitrate <= 0xFFFFFFFFu ? static_cast<uint32_t>(bitrate) : 0xFFFFFFFFu;
  if (!io.u32(low, "bitrate_32")) return;
  if (io.reading()) bitrate = low;
  io.u64(bitrate, "bitrate");
}

stop_on_drop_message::stop_on_drop_message(unsigned v) : wire_message(V2_STOP_ON_DROP), value(v) {}

void stop_on_drop_message::visit(wire_visitor& io) { io.u32(value, "value"); }

// The signed limit is kept as its u64 bit pattern, so -1 goes out with all bits set.
client_limit_update::client_limit_update(long long l)
    : wire_message(V2_CLIENT_LIMIT_UPDATE), limit(static_cast<uint64_t>(l)) {}

void client_limit_update::visit(wire_visitor& io) { io.u64(limit, "limit"); }

last_packet_message::last_packet_message() : wire_message(V2_LAST_PACKET) {}

void last_packet_message::visit(wire_visitor& io) { io.u32(seq, "seq"); }

// Group, port and source, in that order; visited as the sub-record of multicast_info_message.
void multicast_info::visit(wire_visitor& io) {
  io.text(group, "group");
  io.u16(port, "port");
  io.text(source, "source");
}

multicast_info_message::multicast_info_message() : wire_message(V2_CONFIG_MULTICAST_NEW) {}

void multicast_info_message::visit(wire_visitor& io) {
  // The block is started only when the message covers 20 bytes.
  io.sub(info, "info", 20 - message_header::kSize);
}

custom_message::custom_message() : wire_message(V2_CUSTOM_MESSAGE) {}

void custom_message::visit(wire_visitor& io) {
  // The payload bytes sit between the two u32 fields, so index follows them.
  io.u32(value, "value");
  io.bytes(payload, "payload");
  io.u32(index, "index");
}
