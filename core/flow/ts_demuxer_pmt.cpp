// The PMT path of ts_demuxer: section assembly across packets, the check,
// and bringing the parser maps in line with each accepted PMT.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "core/common/logging.h"
#include "core/flow/ID3TagsParser.h"
#include "core/flow/Parser.h"
#include "core/flow/Scte35Parser.h"
#include "core/flow/UnknownParser.h"
#include "core/flow/language_table.h"
#include "core/flow/ts_demuxer.h"

namespace {

// table_id of a PMT section; a start packet carrying any other table sends parse_PMT back to
// waiting.
constexpr int kPmtTableId = 2;
// Stream types that get an SCTE-35, ID3 or unknown-stream parser in add_other_parser when the
// factory supports no codec for them; any other unsupported type gets no parser at all.
constexpr int kScte35StreamType = 134;
constexpr int kMetadataStreamType = 21;
constexpr int kPrivateStreamType = 6;
constexpr uint8_t kMetadataDescriptorTag = 0x26;

// First descriptor: metadata_descriptor with application format 0xFFFF and
// format identifier "ID3 ".
bool is_id3(const ts_stream& s) {
  // next_descriptor() starts at pos 0, so only the first descriptor counts; length >= 7 keeps the
  // six compared bytes inside it. Example: 26 07 FF FF 'I' 'D' '3' ' ' xx passes.
  int pos = 0;
  uint8_t tag = 0;
  const uint8_t* payload = nullptr;
  int length = 0;
  if (!s.next_descriptor(pos, tag, payload, length)) return false;
  return tag == kMetadataDescriptorTag && length >= 7 && payload[0] == 0xFF && payload[1] == 0xFF &&
         std::memcmp(payload + 2, "ID3 ", 4) == 0;
}

void log_type_change(int pid, int old_type, int type) {
  PELK_LOG(3, 6) << "ts_demuxer::parse_PMT - Found stream with same pid (" << pid << ")"
                 << " and different stream type. current stream_type=" << old_type << " new stream_type=" << type;
}

// The label of an audio track: the name of its language, or "Audio #n" when
// the stream has no descriptors.
void label_audio_stream(const ts_stream& stream, std::map<int, std::string>& labels) {
  // Called only for audio streams that passed screening while languages are unreported, so
  // `labels` holds this pass's labels alone.
  const int pid = stream.get_PID();
  std::string label;
  if (stream.ES_info_length() > 0) {
    label = GetLang_2T(stream.get_lang().c_str()).name;
    PELK_LOG(1, 6) << "ts_demuxer::parse_PMT - found language : " << label << " pid=" << pid;
  } else {
    // Numbered by the labels already in this pass: after two labelled tracks, an audio stream
    // without descriptors becomes "Audio #3".
    label = "Audio #" + std::to_string(labels.size() + 1);
  }
  labels[pid] = label;
}

}  // namespace

// A start packet (payload_unit_start_indicator set) opens a section, and packets without it append
// to it. False means this packet completed no section; true comes only from accept_pmt_section().
bool ts_demuxer::parse_PMT(ts_header* packet) {
  const uint8_t* p = packet->data();
  if (!packet->payload_unit_start_indicator()) {
    // Continuation packets that arrive before a usable start packet have nothing to attach to.
    if (m_pmt_waiting) return false;
    // The section is already complete, so a further continuation packet cannot belong to it and
    // the partial state is dropped.
    if (m_stored_pmt_size >= m_pmt_section_length + 3) {
      PELK_LOG(4, 6) << "ts_demuxer::parse_PMT - unexpected pmt packet. stored_pmt_size=" << m_stored_pmt_size
                     << " expected_section_length=" << m_pmt_section_length;
      wait_for_pmt_start();
      return false;
    }
    const int cc = packet->continuity_counter();
    // 16 means no counter has been recorded yet, which skips the check. Otherwise the counter must
    // be one on modulo 16 (15 then 0); a gap, a repeat or a transport error drops the section.
    if (m_pmt_continuity != 16 &&
        (packet->transport_error_indicator() || cc != ((m_pmt_continuity + 1) & 0x0F))) {
      wait_for_pmt_start();
      return false;
    }
    m_pmt_continuity = cc;
    // A packet with an adaptation field only carries no section bytes.
    const int header = packet->payload_offset();
    // The counter was recorded above, so the next packet is checked against this one even when
    // this one carries no payload.
    if (header < 0) return false;
    // A section is 3 header bytes plus section_length; only the missing bytes are copied, and no
    // more than this packet's payload. Example: section_length 400 is 403 bytes; 183 came with the
    // start packet, then 184 and 36 are copied.
    const int missing = m_pmt_section_length + 3 - m_stored_pmt_size;
    const int copy = std::min(missing, TS_PACKET_SIZE - header);
    // The 1024-byte buffer bounds a section: one that would grow past it is dropped, and the next
    // start packet begins again.
    if (m_stored_pmt_size + copy > kPmtBufferSize) {
      PELK_LOG(4, 6) << "ts_demuxer::parse_PMT - failed to copy pmt bytes. m_stored_pmt_size=" << m_stored_pmt_size
                     << " copy_bytes=" << copy << " exceeding" << kPmtBufferSize;
      wait_for_pmt_start();
      return false;
    }
    std::memcpy(m_pmt + m_stored_pmt_size, p + header, static_cast<size_t>(copy));
    m_stored_pmt_size += copy;
    // Still incomplete: wait for the next packet of the PID.
    if (m_stored_pmt_size != m_pmt_section_length + 3) return false;
    PELK_LOG(1, 6) << "ts_demuxer::parse_PMT - constructed full pmt section";
    return accept_pmt_section();
  }

  // A start packet discards any partial section, complete or not.
  m_stored_pmt_size = 0;
  m_pmt_section_length = 0;
  const PSI psi(p);
  const uint8_t* section = psi.pointer_field();
  const int in_packet = psi.bytes_in_packet();
  // table_id to current_next_indicator must be in this packet.
  if (!section || in_packet < 6 || section[0] != kPmtTableId || !(section[5] & 1)) {
    // Continuation packets are ignored until the next start packet that qualifies.
    m_pmt_waiting = true;
    return false;
  }
  m_pmt_waiting = false;
  // 12-bit section_length from the low four bits of byte 1 and all of byte 2.
  m_pmt_section_length = ((section[1] & 0x0F) << 8) | section[2];
  // The whole section is in this packet; that is at most 183 bytes, so the buffer always has room.
  if (m_pmt_section_length + 3 <= in_packet) {
    std::memcpy(m_pmt, section, static_cast<size_t>(m_pmt_section_length + 3));
    m_stored_pmt_size = m_pmt_section_length + 3;
    return accept_pmt_section();
  }
  // Split section: keep the part at hand and the counter that the next packet must follow.
  std::memcpy(m_pmt, section, static_cast<size_t>(in_packet));
  m_stored_pmt_size = in_packet;
  m_pmt_continuity = packet->continuity_counter();
  return false;
}

// CRC_32 is checked only when section_length exceeds 188, which takes several packets; shorter
// sections are processed unchecked. Returns true once the section has gone to process_pmt().
bool ts_demuxer::accept_pmt_section() {
  if (m_pmt_section_length > TS_PACKET_SIZE) {
    if (m_stored_pmt_size < 17) {
      PELK_LOG(4, 6) << "ts_demuxer::parse_PMT - constructed pmt section size too small. size=" << m_stored_pmt_size;
      wait_for_pmt_start();
      return false;
    }
    // The last four bytes are the carried CRC_32, big-endian, and the CRC is computed over every
    // byte before them. Example: a 403-byte section is checked over bytes 0..398 against bytes
    // 399..402.
    const uint8_t* c = m_pmt + m_stored_pmt_size - 4;
    const uint32_t carried = (static_cast<uint32_t>(c[0]) << 24) | (c[1] << 16) | (c[2] << 8) | c[3];
    if (calc_crc32(m_pmt, m_stored_pmt_size - 4) != carried) {
      PELK_LOG(4, 6) << "ts_demuxer::parse_PMT - calculated crc not equal to crc in pmt section. dropping "
                        "constructed pmt section";
      wait_for_pmt_start();
      return false;
    }
  }
  process_pmt(m_pmt, static_cast<size_t>(m_stored_pmt_size));
  // The handler sees the whole section with the PCR and PMT PIDs. The sizes are cleared only on
  // this path; without a handler they keep describing the completed section until the next start
  // packet.
  if (m_psi) {
    m_psi->on_pmt_section(m_pmt, m_stored_pmt_size, m_pcr_pid, m_pmt_pid);
    m_stored_pmt_size = 0;
    m_pmt_section_length = 0;
  }
  return true;
}

// What one PMT pass collects before the maps are brought in line: the PIDs
// listed, the parsers that came, changed codec or went, the audio labels and
// the counts of video and audio streams.
struct ts_demuxer::pmt_pass {
  // Every PID listed in this PMT, whether or not it got a parser; a mapped PID missing from this
  // set is removed.
  std::set<int> pids;
  // Keyed by PID. replaced_streams holds the new codec parser of a PID whose stream type changed;
  // removed_streams and removed_other_streams hold the parsers to stop.
  parser_map new_streams, replaced_streams, removed_streams, new_other_streams, removed_other_streams;
  std::map<int, std::string> labels;
  // Video streams already mapped with the same type or created in this pass; add_codec_parser caps
  // it at 1. audio_count counts audio the same way, without a cap.
  int video_count = 0;
  int audio_count = 0;
};

// Screening and parser creation take the lock for each stream; the lock is then held across
// removal, map update and reporting, so the packet loop sees the maps, routes and selected audio
// change together.
void ts_demuxer::process_pmt(const uint8_t* section, size_t size) {
  const PMT pmt(section, size);
  // PCR_PID is read only from a section with its 12-byte fixed header; a shorter section also
  // yields no streams from PMT.
  if (size >= 12) m_pcr_pid = pmt.PCR_PID();
  pmt_pass pass;
  for (int i = 0; i < pmt.count_streams(); ++i) take_pmt_stream(*pmt.get_stream(i), pass);

  std::lock_guard<std::mutex> lock(m_lock);
  find_removed_streams(pass);
  update_stream_maps(pass);
  report_pmt_pass(pass);
}

// Steps in order: screen the stream, record any replaced codec parser for removal, then create
// either an other-stream parser or a codec parser.
void ts_demuxer::take_pmt_stream(const ts_stream& stream, pmt_pass& pass) {
  const int pid = stream.get_PID();
  const int type = stream.stream_type();
  pass.pids.insert(pid);
  PELK_LOG(1, 6) << "ts_demuxer::parse_PMT - stream " << pid << ", stream_type = " << type;
  bool is_audio = false;
  // Without a factory every stream counts as unsupported; is_audio is whatever
  // is_codec_supported() reports.
  const bool supported = m_factory && m_factory->is_codec_supported(&stream, &is_audio);

  std::shared_ptr<Parser> replaced;
  // Already mapped with the same type: nothing new is made, though screening has counted it.
  if (!screen_mapped_stream(pid, type, is_audio, pass, replaced)) return;
  const bool replacement = replaced != nullptr;
  // The codec parser of the old type goes unless a new one takes its place.
  if (replacement) pass.removed_streams[pid] = replaced;

  // A codec parser whose stream now has an unsupported type stays in removed_streams and is
  // stopped.
  if (!supported) {
    add_other_parser(stream, pass);
    return;
  }
  if (is_audio && !m_languages_reported) label_audio_stream(stream, pass.labels);
  // Only one video stream per PMT gets a codec parser: once one is mapped or created, later video
  // entries are skipped. Example: new video at PIDs 256 and 257; 256 gets the parser, 257 none.
  if (!is_audio && pass.video_count >= 1) return;
  add_codec_parser(stream, is_audio, replacement, pass);
}

bool ts_demuxer::screen_mapped_stream(int pid, int type, bool is_audio, pmt_pass& pass,
                                      std::shared_ptr<Parser>& replaced) {
  // A kept PID whose stream type changed gets a parser of the new type,
  // whichever map held the old one; the old one goes.
  std::lock_guard<std::mutex> lock(m_lock);
  // A codec parser of another stream type is handed back in `replaced` but stays mapped until
  // update_stream_maps().
  auto it = m_streams.find(pid);
  if (it != m_streams.end()) {
    const int old_type = it->second->stream_type();
    if (old_type == type) {
      // Unchanged streams still count toward the pass's video and audio totals.
      ++(is_audio ? pass.audio_count : pass.video_count);
      return false;
    }
    log_type_change(pid, old_type, type);
    replaced = it->second;
  }
  auto other = m_other_streams.find(pid);
  if (other != m_other_streams.end()) {
    const int old_type = other->second->stream_type();
    // An other-stream parser of the same type stays; true means the PID is new or has changed its
    // type.
    if (old_type == type) return false;
    log_type_change(pid, old_type, type);
    pass.removed_other_streams[pid] = other->second;
  }
  return true;
}

// The parser is initialised here but enters m_other_streams only in update_stream_maps().
void ts_demuxer::add_other_parser(const ts_stream& stream, pmt_pass& pass) {
  const int pid = stream.get_PID();
  const int type = stream.stream_type();
  std::shared_ptr<Parser> parser;
  // Type 21 with the ID3 descriptor gets the ID3 parser; other type-21 streams and type 6 get the
  // unknown-stream parser. A type-6 stream with the HEVC registration arrives as type 36 from
  // stream_type(), so this chain does not catch it.
  if (type == kScte35StreamType)
    parser = std::make_shared<Scte35Parser>(m_unknown, type, pid, m_factory ? m_factory->GetHandler() : nullptr);
  else if (type == kMetadataStreamType && is_id3(stream))
    parser = std::make_shared<ID3TagsParser>(m_unknown, type, pid);
  else if (type == kMetadataStreamType || type == kPrivateStreamType)
    parser = std::make_shared<UnknownParser>(m_unknown, type, pid);
  // Other types are skipped. The PID is in `pids`, so nothing removes it, but nothing parses it
  // either.
  if (!parser) return;
  parser->init(m_decode_threads, nullptr);
  pass.new_other_streams[pid] = parser;
  if (m_notifier) m_notifier->on_unknown_parser(pid, parser);
}

// Called only when the factory reported the codec as supported, so m_factory is not null here.
void ts_demuxer::add_codec_parser(const ts_stream& stream, bool is_audio, bool replacement, pmt_pass& pass) {
  const int pid = stream.get_PID();
  // Created without the lock. A null result leaves the PID unmapped and, on a replacement, leaves
  // the old parser in removed_streams.
  std::shared_ptr<Parser> parser = m_factory->create_parser(&stream, m_video_flag, m_audio_flag);
  if (!parser) {
    PELK_LOG(5, 6) << "ts_demuxer::parse_PMT - found stream. PID = " << pid << " decoder NOT created!";
    return;
  }
  PELK_LOG(1, 6) << "ts_demuxer::parse_PMT - found stream. PID = " << pid << ". " << (is_audio ? "audio" : "video")
                 << " decoder created!";
  std::lock_guard<std::mutex> lock(m_lock);
  // Only the first video parser is initialised.
  if (!is_audio) {
    if (pass.video_count == 0) parser->init(m_decode_threads, nullptr);
    pass.video_count = 1;
  } else {
    // The first audio parser, counting audio already mapped, is initialised, and with
    // m_feed_all_audio every one is. Others are mapped uninitialised. Example: a first PMT with
    // three new audio streams initialises only the first unless all audio is fed.
    if (pass.audio_count == 0 || m_feed_all_audio) parser->init(m_decode_threads, nullptr);
    ++pass.audio_count;
  }
  // The old parser leaves removed_streams because update_stream_maps() stops it when it installs
  // the replacement.
  if (replacement) {
    pass.removed_streams.erase(pid);
    pass.replaced_streams[pid] = parser;
    if (m_notifier) m_notifier->on_parser_replaced(pid, parser);
  } else {
    pass.new_streams[pid] = parser;
    if (m_notifier) m_notifier->on_new_parser(pid, parser);
  }
}

void ts_demuxer::find_removed_streams(pmt_pass& pass) {
  // The first PMT that brings codec parsers sets both maps as they stand.
  if (m_streams.empty() && !pass.new_streams.empty()) {
    // The direct assignment skips the removal scan, so the merge in update_stream_maps() only
    // writes the same parsers again.
    m_streams = pass.new_streams;
    m_other_streams = pass.new_other_streams;
    return;
  }
  // Any codec or other-stream parser whose PID this PMT no longer lists is collected for removal.
  for (const auto& entry : m_streams)
    if (!pass.pids.count(entry.first)) pass.removed_streams.insert(entry);
  for (const auto& entry : m_other_streams)
    if (!pass.pids.count(entry.first)) pass.removed_other_streams.insert(entry);
}

// Removals run before replacements and new entries, so each PID ends with at most one parser per
// map. The log names only PIDs gone from the PMT; type changes were logged during screening.
void ts_demuxer::update_stream_maps(const pmt_pass& pass) {
  for (const auto& entry : pass.removed_streams) {
    if (!pass.pids.count(entry.first))
      PELK_LOG(2, 6) << "ts_demuxer::parse_PMT - (old) pid " << entry.first
                     << " does not exist in new PMT anymore. removing";
    // stop() runs before the map drops its reference.
    entry.second->stop();
    m_streams.erase(entry.first);
  }
  for (const auto& entry : pass.replaced_streams) {
    PELK_LOG(2, 6) << "ts_demuxer::parse_PMT -  pid " << entry.first << " was replaced (codec change)";
    auto it = m_streams.find(entry.first);
    // The parser in the map is still the old one; it is stopped before its slot takes the new
    // parser.
    if (it != m_streams.end()) it->second->stop();
    m_streams[entry.first] = entry.second;
  }
  for (const auto& entry : pass.new_streams) {
    PELK_LOG(2, 6) << "ts_demuxer::parse_PMT -  new pid " << entry.first << " found";
    m_streams[entry.first] = entry.second;
  }
  for (const auto& entry : pass.removed_other_streams) {
    if (!pass.pids.count(entry.first))
      PELK_LOG(2, 6) << "ts_demuxer::parse_PMT - (old) other pid " << entry.first
                     << " does not exist in new PMT anymore. removing";
    entry.second->stop();
    m_other_streams.erase(entry.first);
  }
  for (const auto& entry : pass.new_other_streams) {
    PELK_LOG(2, 6) << "ts_demuxer::parse_PMT -  new other pid " << entry.first << " found";
    m_other_streams[entry.first] = entry.second;
  }
}

// Stream changes are reported only when some map changed: the notifier, a new selected audio PID
// and the routes. Languages and completion are reported separately below.
void ts_demuxer::report_pmt_pass(const pmt_pass& pass) {
  if (!pass.new_streams.empty() || !pass.replaced_streams.empty() || !pass.removed_streams.empty() ||
      !pass.new_other_streams.empty() || !pass.removed_other_streams.empty()) {
    if (m_notifier)
      m_notifier->on_stream_changed(pass.new_streams, pass.replaced_streams, pass.removed_streams,
                                    pass.new_other_streams, pass.removed_other_streams);
    // The selected audio is the first audio parser in PID order, or 0 when there is none: with
    // audio at 257 and 258 it is 257.
    m_selected_audio_pid = 0;
    for (const auto& entry : m_streams) {
      if (entry.second->is_audio()) {
        m_selected_audio_pid = entry.first;
        break;
      }
    }
    // Languages are reported again after any change, and this pass's labels replace the old ones.
    m_languages_reported = false;
    m_audio_languages = pass.labels;
    rebuild_routes();
  }
  // Reported at most once per change and only when there are labels; a PMT without changes can
  // still report labels that are pending.
  if (!m_languages_reported && !m_audio_languages.empty()) {
    PELK_LOG(1, 6) << "ts_demuxer::parse_PMT - notifying player about stream audio tracks. m_audio_languages size = "
                   << m_audio_languages.size();
    on_languages_changed(m_audio_languages);
    m_languages_reported = true;
  }
  // Completion is reported once, with the counts of the first PMT that gets this far.
  if (!m_pmt_completion_reported) {
    if (m_notifier) m_notifier->on_pmt_parse_completed(pass.video_count, pass.audio_count);
    m_pmt_completion_reported = true;
  }
}
