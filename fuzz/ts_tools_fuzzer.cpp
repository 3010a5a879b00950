// Every packet, section and PES reader of the TS tools, and the factories'
// descriptor walks, over arbitrary 188-byte packets (the input is cut into
// packets, the last padded).
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/flow/full_parser_factory.h"
#include "core/flow/ts_tools.h"

namespace {

// A handler that drops every frame and reset, so the factory can build parsers whose output goes
// nowhere.
class no_handler : public ParserHandler {
 public:
  void OnVideoFrame(const PARSER_COMMON::H264Config&, const PARSER_COMMON::AVData&) override {}
  void OnAudioFrame(const PARSER_COMMON::AudioConfig&, const PARSER_COMMON::AVData&) override {}
  void Reset() override {}
};

// Runs every reader over one full 188-byte packet and adds their results into a volatile sum, so
// no call can be dropped as unused.
void read_packet(uint8_t* p, full_ts_demuxer::full_parser_factory& factory) {
  ts_header h(p);
  volatile int sink = h.PID() + h.payload_offset() + h.continuity_counter();
  long long base = 0, pts = 0, dts = 0;
  int ext = 0;
  sink = sink + ts_parse_pcr(&base, &ext, p);
  sink = sink + ts_parse_pts_dts(p, &pts, &dts) + ts_is_video(p) + is_key(p) + has_sps(p, 188) + has_vps(p, 188);
  sink = sink + optional_pes_header_offset(p);
  bool video = false;
  unsigned char* pes = nullptr;
  sink = sink + ts_parse_pes_pts_with_stream_type(p, video, &pts, &dts, &pes);
  const int offset = h.payload_offset();
  // The PES header is read only when the payload offset is non-negative, and it is given only the
  // packet's remaining bytes as its length.
  if (offset >= 0) {
    const pes_header ph(p + offset, static_cast<size_t>(TS_PACKET_SIZE - offset));
    const uint8_t* payload = get_pes_payload(ph);
    // Reads the byte just before the payload pointer that the PES reader returned.
    if (payload) sink = sink + *(payload - 1);
  }
  unsigned long long duration = 0;
  unsigned event_id = 0;
  unsigned short program_id = 0;
  bool out = false, auto_return = false;
  sink = sink + parse_splice_info_section(duration, p, event_id, program_id, pts, out, auto_return);

  const PSI psi(p);
  const uint8_t* section = psi.pointer_field();
  // Without a section start there is no PAT or PMT to walk, so the packet ends here.
  if (!section) return;
  // This count bounds both the PAT and the PMT readers to the section bytes in this packet.
  const size_t n = static_cast<size_t>(psi.bytes_in_packet());
  const PAT pat(section, n);
  unsigned short number = 0, pid = 0;
  for (int i = 0; i < pat.count(); ++i) pat.program_at(static_cast<unsigned char>(i), number, pid);
  const PMT pmt(section, n);
  for (int i = 0; i < pmt.count_streams(); ++i) {
    const ts_stream* s = pmt.get_stream(i);
    bool is_audio = false;
    int channels = 0;
    sink = sink + s->stream_type() + static_cast<int>(s->get_lang().size());
    sink = sink + factory.is_codec_supported(s, &is_audio) + factory.is_opus(s, channels);
    // Only whether a parser was built is counted; the parser itself is dropped.
    sink = sink + static_cast<bool>(factory.create_parser(s, true, true));
  }
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<ParserHandler> handler = std::make_shared<no_handler>();
  full_ts_demuxer::full_parser_factory factory(handler);
  // Each step copies up to one packet into a 0xFF-filled buffer, so a short tail is padded; a
  // 200-byte input gives one full packet and then 12 bytes followed by 176 bytes of 0xFF.
  for (size_t pos = 0; pos < size; pos += TS_PACKET_SIZE) {
    uint8_t packet[TS_PACKET_SIZE];
    std::memset(packet, 0xFF, sizeof(packet));
    const size_t n = size - pos < sizeof(packet) ? size - pos : sizeof(packet);
    std::memcpy(packet, data + pos, n);
    read_packet(packet, factory);
  }
  // A CRC over the bytes as they come.
  volatile uint32_t crc = calc_crc32(data, static_cast<int>(size < 4096 ? size : 4096));
  (void)crc;
  return 0;
}
