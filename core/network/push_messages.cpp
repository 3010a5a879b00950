/*
 * Encodes and decodes the push message, the push reply, the peer-to-peer target block and the
 * peer-to-peer message. Each type has one visit that walks its fields in wire order and serves
 * both reading and writing, which io.reading() tells apart. bufferize writes a copy whose extended
 * switch is set, so a const record can be written in either form.
 */
#include "core/network/push_messages.h"

#include "core/common/version.h"
#include "core/network/wire_fields.h"

namespace {

// The push message's QoS settings block starts at byte 275 and is taken when
// the message covers 284 bytes; its FEC settings block needs nine bytes.
constexpr size_t kPushQosStart = 9;
constexpr size_t kPushFecStart = 9;

}  // namespace

// ---- push message

push_message::push_message(int type) : wire_message(type) {
  // These FEC defaults stay in place whenever a read does not reach the fec field.
  fec.fec_content_aware = true;
  fec.fec_type = 'U';
}

void push_message::visit(wire_visitor& io) {
  io.u32(application_type, "application_type");
  io.guid(node, "node");
  io.guid(session, "session");
  io.u8(flags, "flags");
  io.qos(qos, "qos", kPushQosStart);
  io.text(stream_name, "stream_name");
  io.bytes(public_key, "public_key");
  io.u16(p2p_port, "p2p_port");
  io.text(text, "text");
  io.u32(latency_mode, "latency_mode");
  io.u8(flags2, "flags2");
  io.fec(fec, "fec", kPushFecStart);
  io.text(brand, "brand");
  io.u32(multiplex_count, "multiplex_count");
  io.version(version, "version");
}

// ---- push reply

push_reply::push_reply()
    : wire_message(V2_PUSH),
      build(static_cast<uint16_t>(GetBuild())),
      version(version_info::current()) {
  qos.max_latency = 10;
}

int push_reply::bufferize(unsigned char* out, size_t space, bool extended) const {
  // visit is non-const and reads write_extended_, so the switch is set on a copy rather than on
  // this const record.
  push_reply r = *this;
  r.write_extended_ = extended;
  return write_wire_message(r, out, space);
}

void push_reply::visit(wire_visitor& io) {
  io.u16(build, "build");
  io.guid(node, "node");
  io.u32(ssrc, "ssrc");
  io.u8(p2p, "p2p");
  io.bytes(public_key, "public_key");
  // A non-extended write stops after public_key, while a read always goes on and offers the
  // extended fields to the reader.
  if (!io.reading() && !write_extended_) return;
  io.text(text, "text");
  io.u8(flag, "flag");
  io.u32(application_type, "application_type");
  io.fec(fec, "fec", 2);
  io.text(brand, "brand");
  io.version(version, "version");
  io.qos(qos, "qos", 5);
}

// ---- peer-to-peer target

int p2p_target::bufferize(unsigned char* out, size_t space, bool extended) const {
  p2p_target t = *this;
  t.has_extra = extended;
  return write_wire_block(t, out, space);
}

void p2p_target::visit(wire_visitor& io) {
  io.u16(port, "port");
  io.text(address, "address");
  io.u32(ssrc, "ssrc");
  io.u32(value, "value");
  io.u8(value8, "value8");
  if (io.reading()) {
    // On reading, has_extra records whether the byte was actually taken, so writing the record
    // back out reproduces the same form.
    has_extra = io.u8(extra, "extra");
  } else if (has_extra) {
    io.u8(extra, "extra");
  }
}

// ---- peer-to-peer message

p2p_message::p2p_message() : wire_message(V2_P2P_TARGET) {}

void p2p_message::debuffer(unsigned char const* bytes, size_t size) { read(bytes, size); }

int p2p_message::bufferize(unsigned char* out, size_t space, bool extended) const {
  p2p_message m = *this;
  m.write_extended_ = extended;
  return write_wire_message(m, out, space);
}

void p2p_message::visit(wire_visitor& io) {
  io.u16(port, "port");
  io.text(host, "host");
  io.u32(value, "value");
  io.u32(max_latency, "max_latency");
  // With kP2pOldFec set on reading, fec_type becomes 'U'. If the message also holds the fec_type
  // byte, the read at the fec_type line overwrites it, so 'U' only survives in messages that end
  // before it.
  if (io.u8(flags, "flags") && io.reading() && (flags & kP2pOldFec)) fec_type = 'U';
  io.u16(remote_port, "remote_port");
  // Same rule as the push reply: without the extended switch, the write ends after remote_port.
  if (!io.reading() && !write_extended_) return;
  io.u8(fec_type, "fec_type");
  io.fec(fec, "fec", 2);
}
