/*
 * Forwards each TS packet it gets to the hook as a copy of exactly len bytes, with its times.
 * Without a hook or data, nothing is sent.
 */
#include "core/flow/PassThroughParser.h"

#include <cstring>

PassThroughParser::PassThroughParser(std::shared_ptr<unknown_handler> hook, int stream_type, int pid)
    : UnknownParser(std::move(hook), stream_type, pid) {}

PassThroughParser::~PassThroughParser() = default;

void PassThroughParser::packet_ready(const uint8_t* data, unsigned len, long long pts, long long dts, bool pes_start,
                                     unsigned pes_size, int continuity, bool aligned) {
  if (!m_hook || !data || len == 0) return;
  // The hook gets a buffer of its own, apart from the caller's bytes.
  buffer_ptr copy(new buffer_impl(len));
  std::memcpy(copy.data(), data, len);
  copy.set_payload_size(len);
  m_hook->on_frame(copy, pts, dts, true);
}
