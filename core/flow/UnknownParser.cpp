/*
 * Sets up the parser with a 16384-byte frame limit and passes each assembled frame, with its pts
 * and dts, to m_hook when one is set.
 */
#include "core/flow/UnknownParser.h"

namespace {
constexpr unsigned kUnknownMaxFrameSize = 16384;
}

UnknownParser::UnknownParser(std::shared_ptr<unknown_handler> hook, int stream_type, int pid)
    : Parser(stream_type, kUnknownMaxFrameSize, static_cast<unsigned>(pid)), m_unknown_hook(std::move(hook)) {}

UnknownParser::~UnknownParser() = default;

void UnknownParser::on_frame_ready(buffer_ptr& frame, long long pts, long long dts) {
  if (m_hook) m_hook->on_frame(frame, pts, dts, false);
}
