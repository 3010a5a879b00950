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

constexpr int kPmtTableId = 2;
constexpr int kScte35StreamType = 134;
constexpr int kMetadataStreamType = 21;
constexpr int kPrivateStreamType = 6;
constexpr uint8_t kMetadataDescriptorTag = 0x26;

// First descriptor: metadata_descriptor with application format 0xFFFF and
// format identifier "ID3 ".
bool is_id3(const ts_stream& s) {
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

}  // namespace

bool ts_demuxer::parse_PMT(ts_header* packet) {
  const uint8_t* p = packet->data();
  if (!packet->payload_unit_start_indicator()) {
    if (m_pmt_waiting) return false;
    if (m_stored_pmt_size >= m_pmt_section_length + 3) {
      PELK_LOG(4, 6) << "ts_demuxer::parse_PMT - unexpected pmt packet. stored_pmt_size=" << m_stored_pmt_size
                     << " expected_section_length=" << m_pmt_section_length;
      wait_for_pmt_start();
      return false;
    }
    const int cc = packet->continuity_counter();
    if (m_pmt_continuity != 16 &&
        (packet->transport_error_indicator() || cc != ((m_pmt_continuity + 1) & 0x0F))) {
      wait_for_pmt_start();
      return false;
    }
    m_pmt_continuity = cc;
    // A packet with an adaptation field only carries no section bytes.
    const int header = packet->payload_offset();
    if (header < 0) return false;
    const int missing = m_pmt_section_length + 3 - m_stored_pmt_size;
    const int copy = std::min(missing, TS_PACKET_SIZE - header);
    if (m_stored_pmt_size + copy > kPmtBufferSize) {
      PELK_LOG(4, 6) << "ts_demuxer::parse_PMT - failed to copy pmt bytes. m_stored_pmt_size=" << m_stored_pmt_size
                     << " copy_bytes=" << copy << " exceeding" << kPmtBufferSize;
      wait_for_pmt_start();
      return false;
    }
    std::memcpy(m_pmt + m_stored_pmt_size, p + header, static_cast<size_t>(copy));
    m_stored_pmt_size += copy;
    if (m_stored_pmt_size != m_pmt_section_length + 3) return false;
    PELK_LOG(1, 6) << "ts_demuxer::parse_PMT - constructed full pmt section";
    return accept_pmt_section();
  }

  m_stored_pmt_size = 0;
  m_pmt_section_length = 0;
  const PSI psi(p);
  const uint8_t* section = psi.pointer_field();
  const int in_packet = psi.bytes_in_packet();
  // table_id to current_next_indicator must be in this packet.
  if (!section || in_packet < 6 || section[0] != kPmtTableId || !(section[5] & 1)) {
    m_pmt_waiting = true;
    return false;
  }
  m_pmt_waiting = false;
  m_pmt_section_length = ((section[1] & 0x0F) << 8) | section[2];
  if (m_pmt_section_length + 3 <= in_packet) {
    std::memcpy(m_pmt, section, static_cast<size_t>(m_pmt_section_length + 3));
    m_stored_pmt_size = m_pmt_section_length + 3;
    return accept_pmt_section();
  }
  std::memcpy(m_pmt, section, static_cast<size_t>(in_packet));
  m_stored_pmt_size = in_packet;
  m_pmt_continuity = packet->continuity_counter();
  return false;
}

bool ts_demuxer::accept_pmt_section() {
  if (m_pmt_section_length > TS_PACKET_SIZE) {
    if (m_stored_pmt_size < 17) {
      PELK_LOG(4, 6) << "ts_demuxer::parse_PMT - constructed pmt section size too small. size=" << m_stored_pmt_size;
      wait_for_pmt_start();
      return false;
    }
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
  if (m_psi) {
    m_psi->on_pmt_section(m_pmt, m_stored_pmt_size, m_pcr_pid, m_pmt_pid);
    m_stored_pmt_size = 0;
    m_pmt_section_length = 0;
  }
  return true;
}

void ts_demuxer::process_pmt(const uint8_t* section, size_t size) {
  const PMT pmt(section, size);
  if (size >= 12) m_pcr_pid = pmt.PCR_PID();
  std::set<int> pids;
  parser_map new_streams, replaced_streams, removed_streams, new_other_streams, removed_other_streams;
  std::map<int, std::string> labels;
  int video_count = 0;
  int audio_count = 0;

  for (int i = 0; i < pmt.count_streams(); ++i) {
    const ts_stream* stream = pmt.get_stream(i);
    const int pid = stream->get_PID();
    const int type = stream->stream_type();
    pids.insert(pid);
    PELK_LOG(1, 6) << "ts_demuxer::parse_PMT - stream " << pid << ", stream_type = " << type;
    bool is_audio = false;
    const bool supported = m_factory && m_factory->is_codec_supported(stream, &is_audio);

    // A kept PID whose stream type changed gets a parser of the new type,
    // whichever map held the old one; the old one goes.
    std::shared_ptr<Parser> replaced;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_streams.find(pid);
      if (it != m_streams.end()) {
        const int old_type = it->second->stream_type();
        if (old_type == type) {
          ++(is_audio ? audio_count : video_count);
          continue;
        }
        log_type_change(pid, old_type, type);
        replaced = it->second;
      }
      auto other = m_other_streams.find(pid);
      if (other != m_other_streams.end()) {
        const int old_type = other->second->stream_type();
        if (old_type == type) continue;
        log_type_change(pid, old_type, type);
        removed_other_streams[pid] = other->second;
      }
    }
    const bool replacement = replaced != nullptr;
    // The codec parser of the old type goes unless a new one takes its place.
    if (replacement) removed_streams[pid] = replaced;

    if (!supported) {
      std::shared_ptr<Parser> parser;
      if (type == kScte35StreamType)
        parser = std::make_shared<Scte35Parser>(m_unknown, type, pid, m_factory ? m_factory->GetHandler() : nullptr);
      else if (type == kMetadataStreamType && is_id3(*stream))
        parser = std::make_shared<ID3TagsParser>(m_unknown, type, pid);
      else if (type == kMetadataStreamType || type == kPrivateStreamType)
        parser = std::make_shared<UnknownParser>(m_unknown, type, pid);
      if (parser) {
        parser->init(m_decode_threads, nullptr);
        new_other_streams[pid] = parser;
        if (m_notifier) m_notifier->on_unknown_parser(pid, parser);
      }
      continue;
    }

    if (is_audio && !m_languages_reported) {
      std::string label;
      if (stream->ES_info_length() > 0) {
        label = GetLang_2T(stream->get_lang().c_str()).name;
        PELK_LOG(1, 6) << "ts_demuxer::parse_PMT - found language : " << label << " pid=" << pid;
      } else {
        label = "Audio #" + std::to_string(labels.size() + 1);
      }
      labels[pid] = label;
    }
    if (!is_audio && video_count >= 1) continue;

    std::shared_ptr<Parser> parser = m_factory->create_parser(stream, m_video_flag, m_audio_flag);
    if (!parser) {
      PELK_LOG(5, 6) << "ts_demuxer::parse_PMT - found stream. PID = " << pid << " decoder NOT created!";
      continue;
    }
    PELK_LOG(1, 6) << "ts_demuxer::parse_PMT - found stream. PID = " << pid << ". "
                   << (is_audio ? "audio" : "video") << " decoder created!";
    std::lock_guard<std::mutex> lock(m_lock);
    if (!is_audio) {
      if (video_count == 0) parser->init(m_decode_threads, nullptr);
      video_count = 1;
    } else {
      if (audio_count == 0 || m_feed_all_audio) parser->init(m_decode_threads, nullptr);
      ++audio_count;
    }
    if (replacement) {
      removed_streams.erase(pid);
      replaced_streams[pid] = parser;
      if (m_notifier) m_notifier->on_parser_replaced(pid, parser);
    } else {
      new_streams[pid] = parser;
      if (m_notifier) m_notifier->on_new_parser(pid, parser);
    }
  }

  std::lock_guard<std::mutex> lock(m_lock);
  if (m_streams.empty() && !new_streams.empty()) {
    m_streams = new_streams;
    m_other_streams = new_other_streams;
  } else {
    for (const auto& entry : m_streams)
      if (!pids.count(entry.first)) removed_streams.insert(entry);
    for (const auto& entry : m_other_streams)
      if (!pids.count(entry.first)) removed_other_streams.insert(entry);
  }
  for (const auto& entry : removed_streams) {
    if (!pids.count(entry.first))
      PELK_LOG(2, 6) << "ts_demuxer::parse_PMT - (old) pid " << entry.first
                     << " does not exist in new PMT anymore. removing";
    entry.second->stop();
    m_streams.erase(entry.first);
  }
  for (const auto& entry : replaced_streams) {
    PELK_LOG(2, 6) << "ts_demuxer::parse_PMT -  pid " << entry.first << " was replaced (codec change)";
    auto it = m_streams.find(entry.first);
    if (it != m_streams.end()) it->second->stop();
    m_streams[entry.first] = entry.second;
  }
  for (const auto& entry : new_streams) {
    PELK_LOG(2, 6) << "ts_demuxer::parse_PMT -  new pid " << entry.first << " found";
    m_streams[entry.first] = entry.second;
  }
  for (const auto& entry : removed_other_streams) {
    if (!pids.count(entry.first))
      PELK_LOG(2, 6) << "ts_demuxer::parse_PMT - (old) other pid " << entry.first
                     << " does not exist in new PMT anymore. removing";
    entry.second->stop();
    m_other_streams.erase(entry.first);
  }
  for (const auto& entry : new_other_streams) {
    PELK_LOG(2, 6) << "ts_demuxer::parse_PMT -  new other pid " << entry.first << " found";
    m_other_streams[entry.first] = entry.second;
  }
  if (!new_streams.empty() || !replaced_streams.empty() || !removed_streams.empty() ||
      !new_other_streams.empty() || !removed_other_streams.empty()) {
    if (m_notifier)
      m_notifier->on_stream_changed(new_streams, replaced_streams, removed_streams, new_other_streams,
                                    removed_other_streams);
    m_selected_audio_pid = 0;
    for (const auto& entry : m_streams) {
      if (entry.second->is_audio()) {
        m_selected_audio_pid = entry.first;
        break;
      }
    }
    m_languages_reported = false;
    m_audio_languages = labels;
    rebuild_routes();
  }
  if (!m_languages_reported && !m_audio_languages.empty()) {
    PELK_LOG(1, 6) << "ts_demuxer::parse_PMT - notifying player about stream audio tracks. m_audio_languages size = "
                   << m_audio_languages.size();
    on_languages_changed(m_audio_languages);
    m_languages_reported = true;
  }
  if (!m_pmt_completion_reported) {
    if (m_notifier) m_notifier->on_pmt_parse_completed(video_count, audio_count);
    m_pmt_completion_reported = true;
  }
}
