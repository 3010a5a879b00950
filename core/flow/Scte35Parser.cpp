/*
 * Handles SCTE-35 packets on top of pass-through forwarding. The base first hands each packet's
 * copy to the hook. Then, when a whole TS packet is at hand, its splice info section is parsed.
 * The parsed fields go into an event for the ParserHandler, and a failed parse only logs.
 */
#include "core/flow/Scte35Parser.h"

#include "core/common/logging.h"
#include "core/common/threading.h"
#include "core/flow/ts_tools.h"

Scte35Parser::Scte35Parser(std::shared_ptr<unknown_handler> hook, int stream_type, int pid,
                           std::shared_ptr<ParserHandler> handler)
    : PassThroughParser(std::move(hook), stream_type, pid), m_handler(std::move(handler)) {}

Scte35Parser::~Scte35Parser() = default;

void Scte35Parser::decode_thread() {
  // The thread is named before the base's loop runs, so the name holds for the whole loop.
  Utils::Threading::set_current_thread_name("Scte35Parser thread");
  PassThroughParser::decode_thread();
}

void Scte35Parser::packet_ready(const uint8_t* data, unsigned len, long long pts, long long dts, bool pes_start,
                                unsigned pes_size, int continuity, bool aligned) {
  // Forwarding comes first, so the hook receives every packet, even ones whose section fails to
  // parse.
  PassThroughParser::packet_ready(data, len, pts, dts, pes_start, pes_size, continuity, aligned);
  if (dts == -1) dts = pts;
  // The section reader needs one whole TS packet.
  if (!data || len < static_cast<unsigned>(TS_PACKET_SIZE)) return;
  unsigned long long duration = 0;
  unsigned event_id = 0;
  unsigned short program_id = 0;
  long long splice_pts = 0;
  bool out_of_network = false;
  bool auto_return = false;
  // The section is parsed from the packet's first byte; on failure the handler receives nothing
  // for this packet.
  if (!parse_splice_info_section(duration, data, event_id, program_id, splice_pts, out_of_network, auto_return)) {
    PELK_LOG(1, 0) << "Scte35Parser::packet_ready - didn't succeed to parse SCTE35 packet";
    return;
  }
  const unsigned long long time = dts == -1 ? static_cast<unsigned long long>(-1) : static_cast<unsigned long long>(dts / 300);
  on_scte35(time, duration, event_id, program_id, splice_pts, out_of_network);
}

void Scte35Parser::on_scte35(unsigned long long time, unsigned long long& duration, unsigned& event_id,
                             unsigned short& program_id, long long& pts, bool& out_of_network) {
  PELK_LOG(1, 0) << "Scte35Parser::on_scte35 pts " << pts << " dura " << duration << " event id " << event_id
                 << " progid " << program_id << " outnet " << (out_of_network ? "true" : "false");
  SCTE35_DATA event;
  event.duration = duration;
  event.event_id = event_id;
  event.program_id = program_id;
  event.pts = pts;
  event.out_of_network = out_of_network;
  // Without a handler the event is only logged.
  if (m_handler) m_handler->OnScte35(event);
}
