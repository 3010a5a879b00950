/*
 * Implements the field walks of the key exchange, the pull request, the pull reply and their
 * trailing blocks, so reading and writing share one field order. Some walks derive a value on
 * write: the pull request's always-set flag and the progressive block's packet count. The
 * extension block shortens its texts before writing so that its size byte stays in range.
 */
#include "core/network/pull_messages.h"

#include "core/common/logging.h"
#include "core/network/application_type.h"
#include "core/network/wire_fields.h"

// ---- key exchange

key_exchange_message::key_exchange_message() : wire_message(V2_KEY_EXCHANGE) {}

void key_exchange_message::visit(wire_visitor& io) {
  io.bytes(public_key, "public_key");
  io.version(version, "version");
}

key_exchange_reply::key_exchange_reply() : wire_message(V2_KEY_EXCHANGE) {}

void key_exchange_reply::visit(wire_visitor& io) {
  io.bytes(public_key, "public_key");
  io.bytes(wrapped_key, "wrapped_key");
  io.text(brand, "brand");
  io.version(version, "version");
}

// ---- pull request and its blocks

pull_message::pull_message(int type)
    : wire_message(type), application_type(::application_type::word()) {
  qos.max_latency = 10;
}

void pull_message::visit(wire_visitor& io) {
  io.u32(application_type, "application_type");
  io.guid(node, "node");
  io.guid(session, "session");
  io.u32(request_time, "request_time");
  io.u8(redirect_hop, "redirect_hop");
  // On write, f carries bit 0 without changing flags, so flags 2 goes out as 3. On read, the
  // received byte replaces flags only when it was covered, so a short message keeps
  // kPullAlwaysSet.
  uint8_t f = io.reading() ? flags : static_cast<uint8_t>(flags | kPullAlwaysSet);
  if (io.u8(f, "flags") && io.reading()) flags = f;
  io.qos(qos, "qos", 5);
  io.text(channel, "channel");
  io.bytes(public_key, "public_key");
  io.u16(local_port, "local_port");
  io.u32(ssrc, "ssrc");
}

void progressive_download_info::visit(wire_visitor& io) {
  io.u8(kind, "kind");
  io.u8(seek_mode, "seek_mode");
  io.u64(start, "start");
  io.u32(cache_size, "cache_size");
  io.u16(payload_size, "payload_size");
  io.u64(config_value, "config_value");
  io.u64(total, "total");
  // On write, the count is total divided by payload_size, rounded up: total 3000 with payload 1420
  // gives (3000 + 1419) / 1420 = 3. On read, the received count is kept only when it was covered.
  uint32_t packets = total_packets;
  if (!io.reading()) {
    packets =
        payload_size == 0 ? 0 : static_cast<uint32_t>((total + payload_size - 1) / payload_size);
  }
  if (io.u32(packets, "total_packets") && io.reading()) total_packets = packets;
  io.u64(range_end, "range_end");
}

int pull_message_ex::bufferize(unsigned char* out, size_t space) const {
  // This works on a copy so the record stays unchanged. room starts at 191, and each text, in the
  // listed order, is cut to what is left: a 150-byte brand leaves 41 bytes for the session id.
  pull_message_ex fitted = *this;
  size_t room = kTextRoom;
  std::string* const texts[] = {&fitted.brand, &fitted.session_id, &fitted.replace_target,
                                &fitted.second_text, &fitted.text};
  bool cut = false;
  for (std::string* t : texts) {
    if (t->size() > room) {
      t->resize(room);
      cut = true;
    }
    room -= t->size();
  }
  if (cut) {
    PELK_LOG(3, 0) << "pull_message_ex::bufferize - texts cut to fit the block; session_id="
                   << fitted.session_id.size()
                   << " replace_target=" << fitted.replace_target.size();
  }
  return write_wire_block(fitted, out, space);
}

void pull_message_ex::visit(wire_visitor& io) {
  io.text(text, "text");
  io.fec(fec, "fec", 2);
  io.u8(options, "options");
  io.text(session_id, "session_id");
  io.text(second_text, "second_text");
  io.text(brand, "brand");
  io.version(version, "version");
  io.u32(latency_mode, "latency_mode");
  io.fec(fec2, "fec2", 2);
  io.u32(replace_mode, "replace_mode");
  io.text(replace_target, "replace_target");
  io.u32(replace_exit_mode, "replace_exit_mode");
  io.u64(config_value, "config_value");
}

void playback_info::visit(wire_visitor& io) {
  io.u8(seek_mode, "seek_mode");
  io.u64(start, "start");
  io.u16(packet_size, "packet_size");
}

// ---- pull reply and the blocks after it

pull_reply::pull_reply() : wire_message(V2_PULL_SOURCE_2) {}

void pull_reply::visit(wire_visitor& io) {
  io.u16(build, "build");
  io.u32(ssrc, "ssrc");
  io.u32(request_time, "request_time");
  // A covered flags byte with the old-FEC bit gives FEC type 'U' only for builds of 9200 or more.
  // The fec_type byte read further on replaces this value when it is covered.
  if (io.u8(flags, "flags") && io.reading()) {
    fec_type = (flags & kReplyOldFec) != 0 && build >= kOldFecBuild ? 'U' : 0;
  }
  io.u32(max_latency, "max_latency");
  io.bytes(public_key, "public_key");
  io.u32(application_type, "application_type");
  io.text(text, "text");
  io.u8(flag, "flag");
  io.text(brand, "brand");
  io.version(version, "version");
  io.u8(fec_type, "fec_type");
  io.qos(qos, "qos", 9);
  io.u32(reason, "reason");
}

void redirect_info::visit(wire_visitor& io) { io.text(host, "host"); }

void adaptive_info::visit(wire_visitor& io) {
  io.u32_list(bitrates, "bitrates");
  io.u32_list(values, "values");
  io.u8(flag, "flag");
  io.text_list(names, "names");
}
