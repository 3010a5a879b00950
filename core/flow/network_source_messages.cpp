// The network source's native control side: the server's messages during a
// session, the replies to the source's own requests, failed sends and the
// keepalive.
#include <algorithm>
#include <cstring>

#include "core/common/logging.h"
#include "core/network/byte_reader.h"
#include "core/network/byte_writer.h"
#include "core/network/keepalive_messages.h"
#include "core/network/message_header.h"
#include "core/network/message_types.h"
#include "core/network/protocol_errors.h"
#include "core/network/reply_header.h"
#include "core/network/stream_info_messages.h"
#include "core/flow/demultiplexed_source.h"
#include "core/flow/network_source.h"

namespace {

// Every control message starts this many bytes into its buffer, after the packet header; the
// offsets read and written below count from that point, and payload sizes add it back.
constexpr int kHeader = 12;
// Written as the first word of each message this file builds by hand.
constexpr uint32_t kMagic = 0xBF4A111E;
// The largest sequence a live stream accepts: 65535 passes the checks below, 65536 is refused.
constexpr uint16_t kLiveSequenceMask = 0xFFFF;

// The little-endian u32 at offset at; 0 when it is not within size.
uint32_t u32_at(unsigned char const* p, size_t size, size_t at) {
  // The at > size test keeps size - at from wrapping below zero; at == size makes an empty reader,
  // so the read fails and 0 comes back. With size 20, at 16 reads bytes 16 to 19, while at 18
  // finds only two bytes and gives 0.
  uint32_t v = 0;
  if (at > size) return 0;
  byte_reader r(p + at, size - at);
  return r.u32le(v) ? v : 0;
}

// Reasons 0 and 4 both mean stopped; any value not listed, such as 5, maps to data_error_none, so
// the stop still ends the source but carries no error.
data_error old_stop_reason(unsigned reason) {
  switch (reason) {
    case 0:
    case 4:
      return data_error_stopped;
    case 1:
      return data_error_authentication;
    case 3:
      return data_error_end_of_file;
    case 2:
      return data_error_unknown;
    default:
      return data_error_none;
  }
}

}  // namespace

// Builds a reply of the given type and result after the packet header; payload is kHeader plus
// what the header wrote. Without a free buffer it logs the caller's line and returns an empty
// buffer, so no reply goes out.
buffer_ptr network_source::make_reply(int type, uint32_t result, const char* no_buffer_line) {
  buffer_ptr b = get_buffer();
  if (!b) {
    PELK_LOG(4, 0) << no_buffer_line;
    return buffer_ptr();
  }
  reply_header header(type);
  header.result = result;
  const int n = header.bufferize(b.data() + kHeader, b.size() - kHeader);
  b.set_payload_size(static_cast<unsigned>(kHeader + n));
  return b;
}

void network_source::report_new_info() {
  // The description is copied under m_mutex and the handler is called after the lock is released,
  // so m_mutex is not held during the callback.
  std::optional<data_source_info> info;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    info = m_info;
  }
  if (m_data_handler) m_data_handler->on_data_source_new_info(shared_from_this(), info);
}

buffer_ptr network_source::on_Tarn_message(buffer_ptr const& packet) {
  // m_work_mutex serialises this with replies, send failures and keepalives; being recursive, it
  // tolerates nested entry on the same thread.
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // At least 12 message bytes are needed: the type sits at message offset 8. A shorter message
  // gets no reply.
  if (!packet || packet.payload_size() < static_cast<uint32_t>(kHeader + 12)) {
    PELK_LOG(3, 0) << "network_source::on_Tarn_message - message too short; id=" << m_stream_id;
    return buffer_ptr();
  }
  unsigned char const* msg = packet.data() + kHeader;
  const size_t size = packet.payload_size() - kHeader;
  const uint32_t type = u32_at(msg, size, 8);
  switch (type) {
    case V2_SOURCE_UPDATE:
    case V2_SOURCE_INFO:
      // Each handler returns the reply to send, or an empty buffer when none goes out.
      return take_source_description(type, msg, size);
    case V2_STOP:
      handle_old_stop(msg, size);
      return buffer_ptr();
    case V2_DISCONNECT:
      handle_disconnect(msg, size);
      return buffer_ptr();
    case V2_LAST_PACKET:
      return handle_last_packet(msg, size);
    case V2_MULTIPLEX_ADD:
      return handle_multiplex_add(msg, size);
    case V2_CUSTOM_MESSAGE:
      return handle_custom_message(msg, size);
    default:
      PELK_LOG(3, 0) << "network_source::on_Tarn_message unexpected message!! id=" << m_stream_id << " msg=" << type;
      return buffer_ptr();
  }
}

// The stream information, new form (source update) or older form (source
// info): stored, then offered to the data handler, or the source ends when
// it came without one and the owner needs it. Each form has its reply.
buffer_ptr network_source::take_source_description(uint32_t type, unsigned char const* msg, size_t size) {
  // The new form gets a reply built from the reply header; the older form gets the hand-built
  // 16-byte reply below. Either way the description is stored and offered before the reply is
  // built.
  if (type == V2_SOURCE_UPDATE) {
    take_source_update(msg, size);
    return make_reply(V2_SOURCE_UPDATE, PROTOCOL_OK,
                      "network_source::on_Tarn_message - V2_SOURCE_UPDATE - NO BUFFERS!!");
  }
  bool end_source = false;
  handle_source_info(msg, size, end_source);
  offer_description(end_source);
  buffer_ptr b = get_buffer();
  if (!b) {
    PELK_LOG(4, 0) << "network_source::on_Tarn_message - V2_SOURCE_INFO - NO BUFFERS!!";
    return buffer_ptr();
  }
  byte_writer w(b.data() + kHeader, b.size() - kHeader);
  // The older reply's four words: magic, length 16, type, then 0.
  w.u32le(kMagic);
  w.u32le(16);
  w.u32le(V2_SOURCE_INFO);
  w.u32le(0);
  b.set_payload_size(static_cast<unsigned>(kHeader + w.position()));
  return b;
}

void network_source::take_source_update(unsigned char const* msg, size_t size) {
  bool end_source = false;
  handle_source_update(msg, size, end_source);
  offer_description(end_source);
}

void network_source::offer_description(bool end_source) {
  // Ends the source instead of reporting when the description came without stream information and
  // the owner does not accept that.
  if (end_source) {
    end_without_source();
  } else {
    report_new_info();
  }
}

// The older stop: its reason byte maps to the source's error.
void network_source::handle_old_stop(unsigned char const* msg, size_t size) {
  // The reason byte sits at message offset 12; a message of exactly 12 bytes reads as reason 0,
  // which maps to data_error_stopped.
  const unsigned reason = size > 12 ? msg[12] : 0;
  PELK_LOG(2, 0) << "network_source::on_Tarn_message V2_STOP id = " << m_stream_id << " reason = " << reason;
  {
    // The error is stored before network_failure runs, so the failure path sees this reason.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_error = old_stop_reason(reason);
  }
  network_failure(false);
}

void network_source::handle_disconnect(unsigned char const* msg, size_t size) {
  disconnect_message message(msg, size);
  // The wire reason is cast straight to data_error, with no mapping as in the older stop.
  const data_error reason = static_cast<data_error>(message.reason);
  PELK_LOG(2, 0) << "network_source::on_Tarn_message V2_DISCONNECT id = " << m_stream_id
                 << " reason = " << to_string(reason);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_error = reason;
  }
  network_failure(false);
}

// The sequence of the stream's last packet: the data handler hears when it
// has been delivered. A live stream's sequence numbers are 16 bits wide.
buffer_ptr network_source::handle_last_packet(unsigned char const* msg, size_t size) {
  last_packet_message message(msg, size);
  // Progressive, file-transfer and MMT streams are not held to the 16-bit limit.
  const bool live = !m_progressive && !m_file_transfer && !m_mmt;
  if (live && message.seq > kLiveSequenceMask) {
    PELK_LOG(3, 0) << "network_source::on_Tarn_message - V2_LAST_PACKET - sequence out of range, refused; seq="
                   << message.seq << " id=" << m_stream_id;
    // A refused sequence leaves m_pending_last_sequence and the quality tracker as they were, and
    // the server gets PROTOCOL_ERROR.
    return make_reply(V2_LAST_PACKET, PROTOCOL_ERROR,
                      "network_source::on_Tarn_message - V2_LAST_PACKET - NO BUFFERS!!");
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending_last_sequence = message.seq;
    // Set under m_mutex with the pending sequence, so both change together.
    if (m_qos) m_qos->set_expected_last(message.seq);
  }
  PELK_LOG(4, 0) << "network_source::on_Tarn_message - V2_LAST_PACKET - seq=" << message.seq << " id=" << m_stream_id;
  return make_reply(V2_LAST_PACKET, PROTOCOL_OK, "network_source::on_Tarn_message - V2_LAST_PACKET - NO BUFFERS!!");
}

void network_source::handle_source_update(unsigned char const* msg, size_t size, bool& end_source) {
  stream_message message(msg, size);
  const std::string remote = get_remote_addr();  // a subclass may lock for it
  std::lock_guard<std::mutex> lock(m_mutex);
  // Jitter, quality tracking and the clock source restart with each new description, with or
  // without information.
  reset_jitter();
  if (m_qos) m_qos->reset();
  if (m_clock_source) m_clock_source->reset();
  stream_info_run run;
  size_t offset = 0;
  bool with_info = false;
  if (message.has_stream_info()) {
    // Stream information counts only when the blocks behind the header can be located and the run
    // decodes; builds above kExtendedAfterBuild are decoded in the extended form.
    with_info = blocks_after(message.header.length, size, offset) &&
                run.debuffer(msg + offset, size - offset,
                             message.header.build > stream_info_run::kExtendedAfterBuild);
    if (!with_info) {
      PELK_LOG(3, 0) << "network_source::on_Tarn_message V2_SOURCE_UPDATE id = " << m_stream_id
                     << " stream information unreadable";
    }
  }
  if (with_info) {
    PELK_LOG(2, 0) << "network_source::on_Tarn_message V2_SOURCE_UPDATE id = " << m_stream_id << " WITH info.";
    m_start_time = m_clock->query_ms();
    // With no wrapped key the stream key is left alone; a key that fails to unwrap is logged and
    // m_stream_key keeps its previous value, while the description is stored anyway.
    if (!run.info.key.empty()) {
      if (run.info.unwrap_key(m_session_key)) {
        m_stream_key = run.info.stream_key;
      } else {
        PELK_LOG(3, 0) << "network_source::on_Tarn_message V2_SOURCE_UPDATE - stream key not unwrapped; id="
                       << m_stream_id;
      }
    }
    m_info = data_source_info(run, remote);
    // The first expected sequence is handed on only when the description is marked live, carries a
    // next sequence and a quality tracker exists.
    if ((run.info.flags & kInfoLive) && run.live.has_next_seq() && m_qos) {
      const bool live = !m_progressive && !m_file_transfer && !m_mmt;
      if (live && run.live.next_seq > kLiveSequenceMask) {
        PELK_LOG(3, 0) << "network_source::on_Tarn_message V2_SOURCE_UPDATE - first sequence out of range, refused; seq="
                       << run.live.next_seq << " id=" << m_stream_id;
      } else {
        m_qos->set_expected_put(run.live.next_seq);
      }
    }
  } else {
    PELK_LOG(2, 0) << "network_source::on_Tarn_message V2_SOURCE_UPDATE id=" << m_stream_id << " NO info.";
    // A start time of 0 and no description mark a session without stream information.
    m_start_time = 0;
    m_info.reset();
  }
  // For example, with m_notify_without_info false and no information decoded, end_source becomes
  // true and the caller ends the source.
  end_source = !m_notify_without_info && !m_info;
}

void network_source::handle_source_info(unsigned char const* msg, size_t size, bool& end_source) {
  const std::string remote = get_remote_addr();
  std::lock_guard<std::mutex> lock(m_mutex);
  reset_jitter();
  if (m_qos) m_qos->reset();
  if (m_clock_source) m_clock_source->reset();
  // Message byte 12 flags whether information follows; when nonzero, the description is read from
  // offset 13 to the end.
  if (size > 12 && msg[12] != 0) {
    m_info = data_source_info(msg + 13, size - 13, remote);
    PELK_LOG(2, 0) << "network_source::on_Tarn_message V2_SOURCE_INFO id = " << m_stream_id << " WITH info.";
    m_start_time = m_clock->query_ms();
  } else {
    PELK_LOG(2, 0) << "network_source::on_Tarn_message V2_SOURCE_INFO id = " << m_stream_id << " NO info.";
    m_start_time = 0;
    m_info.reset();
  }
  end_source = !m_notify_without_info && !m_info;
}

buffer_ptr network_source::handle_multiplex_add(unsigned char const* msg, size_t size) {
  add_multiplexed_stream_message message(msg, size);
  std::vector<std::shared_ptr<data_source>> to_report;
  uint32_t result = PROTOCOL_OK;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An offline or stopped source sends no reply at all.
    if (m_status == data_status_offline || m_stopped) return buffer_ptr();
    // Without a configured multiplex count the add is refused as not supported; an index at or
    // above kMultiplexIndexes is refused as an error. Both still get a reply.
    if (!m_multiplex_count) {
      PELK_LOG(4, 0) << "network_source::on_Tarn_message - V2_MULTIPLEX_ADD - missing multiplex configuration";
      result = PROTOCOL_NOT_SUPPORTED_ERROR;
    } else if (message.value >= kMultiplexIndexes) {
      PELK_LOG(3, 0) << "network_source::on_Tarn_message - V2_MULTIPLEX_ADD - index out of range, refused; index="
                     << message.value << " id=" << m_stream_id;
      result = PROTOCOL_ERROR;
    } else {
      std::optional<rtmp_out_info> rtmp;
      size_t offset = 0;
      // The rtmp block is optional; one that fails to decode is dropped and the stream is added
      // without it.
      if (message.has_rtmp_out() && blocks_after(message.header.length, size, offset)) {
        rtmp_out_info block;
        if (block.debuffer(msg + offset, size - offset) > 0) {
          PELK_LOG(2, 0) << "network_source::on_Tarn_message - V2_MULTIPLEX_ADD - rtmp_out; stream="
                         << block.stream_name << " audio smp=" << block.metadata.audio_sampling_rate;
          rtmp = block;
        }
      }
      // The new stream copies the current description (or a default one), and its id joins the
      // stream id and the given name, for example stream "cam1" with name "a" gives "cam1_a".
      auto source = std::make_shared<demultiplexed_source>(m_info ? *m_info : data_source_info(),
                                                           m_stream_id + "_" + message.name, -1, rtmp,
                                                           shared_from_this());
      source->set_clock(m_clock);
      // Keyed by index, so a repeated index replaces the earlier stream.
      m_demultiplexed[message.value] = source;
      // A count of 0 reports each stream as it arrives; otherwise the whole set is reported once
      // the map holds that many, e.g. with count 3 the third distinct index reports all three, as
      // does every later add that leaves the map at 3.
      if (*m_multiplex_count == 0) {
        to_report.push_back(source);
      } else if (m_demultiplexed.size() == *m_multiplex_count) {
        for (auto& entry : m_demultiplexed) to_report.push_back(entry.second);
      }
    }
  }
  // Streams are reported after m_mutex is released, from the list gathered under it.
  if (m_status_handler) {
    for (auto& source : to_report) m_status_handler->on_demultiplexed_source(source);
  }
  return make_reply(V2_MULTIPLEX_ADD, result, "network_source::on_Tarn_message - V2_MULTIPLEX_ADD - NO BUFFERS!!");
}

buffer_ptr network_source::handle_custom_message(unsigned char const* msg, size_t size) {
  custom_message message(msg, size);
  std::vector<std::shared_ptr<demultiplexed_source>> targets;
  bool to_handler = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Index 0xFFFFFFFF goes to every demultiplexed stream, or to the data handler when there are
    // none.
    if (message.index == 0xFFFFFFFF) {
      if (m_demultiplexed.empty()) {
        to_handler = true;
      } else {
        for (auto& entry : m_demultiplexed) targets.push_back(entry.second);
      }
    } else {
      auto it = m_demultiplexed.find(message.index);
      if (it != m_demultiplexed.end()) {
        targets.push_back(it->second);
      } else {
        // An unknown index is only logged; the server still receives PROTOCOL_OK.
        PELK_LOG(3, 0) << "network_source::on_Tarn_message - V2_CUSTOM_MESSAGE - no stream with index "
                       << message.index << ", refused; id=" << m_stream_id;
      }
    }
  }
  if (to_handler && m_data_handler) {
    m_data_handler->on_data_source_custom_message(shared_from_this(), message.value, message.payload);
  }
  // Delivered outside m_mutex, from the list gathered under it.
  for (auto& target : targets) {
    if (target) target->on_custom_message(message);
  }
  return make_reply(V2_CUSTOM_MESSAGE, PROTOCOL_OK,
                    "network_source::on_Tarn_message - V2_CUSTOM_MESSAGE - NO BUFFERS!!");
}

void network_source::apply_interval_after_keepalive() {
  if (!m_qos) return;
  // The jitter is cast to unsigned before scaling: a third of it for file transfers, two thirds
  // otherwise. With 90 ms jitter and a 40 ms round trip that gives 70 and 100 respectively, with
  // half the minimum round trip as the second argument.
  const unsigned jitter_part = m_file_transfer ? static_cast<unsigned>(m_jitter_ms) / 3
                                               : static_cast<unsigned>(m_jitter_ms) * 2 / 3;
  commit_retransmission_interval(jitter_part + m_send_network.rtt, m_min_rtt / 2);
}

void network_source::handle_keepalive_reply_old(unsigned char const* msg, size_t size, size_t packet_payload) {
  PELK_LOG(1, 0) << "network_source::on_Tarn_reply V2_KEEP_ALIVE id = " << m_stream_id;
  std::lock_guard<std::mutex> lock(m_mutex);
  network_send_stats& n = m_send_network;
  // Each count is read as signed 32 bits and sign-extended, so 0xFFFFFFFF becomes all ones in 64
  // bits rather than 4294967295.
  n.packets = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(u32_at(msg, size, 16))));
  // This field comes in thousands of bytes, like the bytes / 1000 the older keepalive sends.
  n.bytes = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(u32_at(msg, size, 32))) * 1000);
  n.counter_3 = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(u32_at(msg, size, 28))));
  // The older reply carries none of these counters, so they are zeroed rather than left stale.
  n.counter_4 = n.counter_5 = n.counter_6 = 0;
  n.value_1 = n.value_2 = u32_at(msg, size, 20);
  n.value_3 = n.value_4 = u32_at(msg, size, 24);
  m_send_arq.counter_1 = u32_at(msg, size, 36);
  m_send_arq.counter_2 = u32_at(msg, size, 40);
  m_send_arq.counter_3 = u32_at(msg, size, 48);
  m_send_arq.value_1 = m_send_arq.value_2 = 0;
  // With the v2 protocol the server's round trip is taken as given; otherwise the word at 56 is
  // taken as an earlier tick count and the round trip is the elapsed ticks, computed only when the
  // whole payload exceeds 1000 bytes, else the previous value stays.
  if (m_v2_protocol) {
    n.rtt = u32_at(msg, size, 56);
    m_measured_rtt = n.rtt;
  } else if (packet_payload > 1000) {
    n.rtt = m_clock->tick_count() - u32_at(msg, size, 56);
    m_measured_rtt = n.rtt;
  }
  // The retransmission interval is recalculated even when the round trip was not updated.
  apply_interval_after_keepalive();
}

// The newer keepalive's reply: the server's view of what it sent, and the
// round trip it measured. False when the server refused the keepalive.
bool network_source::handle_keepalive_reply_2(unsigned char const* msg, size_t size) {
  PELK_LOG(1, 0) << "network_source::on_Tarn_reply V2_KEEP_ALIVE_2 id = " << m_stream_id;
  keepalive_reply reply(msg, size);
  // A refusal returns before any statistics are touched, and on_Tarn_reply then skips its activity
  // stamp.
  if (reply.header.result != 0) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_send_network = reply.network;
  m_measured_rtt = m_send_network.rtt;
  m_send_arq = reply.arq;
  m_send_fec = reply.fec;
  apply_interval_after_keepalive();
  return true;
}

void network_source::handle_seek_reply(unsigned char const* msg, size_t size) {
  seek_reply reply(msg, size);
  if (reply.header.result != PROTOCOL_OK) {
    // The request already moved this source to a new ssrc and restarted
    // its chain: after a refusal nothing comes that it would take, so
    // it ends rather than wait on a stream that never resumes.
    PELK_LOG(3, 0) << "network_source::on_Tarn_reply V2_SEEK - the server refused the seek; result="
                   << to_string(static_cast<PROTOCOL_ERRORS>(reply.header.result)) << " id=" << m_stream_id;
    fail_source(data_error_not_supported, false);
    return;
  }
  size_t offset = 0;
  // An accepted reply with no locatable blocks changes nothing.
  if (blocks_after(reply.header.length, size, offset)) take_seek_resume(reply.flags, msg, size, offset);
}

// The blocks behind an accepted seek's reply: a progressive block is
// skipped; a file download block gives the number the download resumes at.
void network_source::take_seek_resume(uint8_t flags, unsigned char const* msg, size_t size, size_t offset) {
  if (flags & kProgressiveFollows) {
    progressive_info progressive;
    const int n = progressive.debuffer(msg + offset, size - offset);
    // A progressive block that fails to decode moves the offset to the end, so no file download
    // block is read after it. A 20-byte block at offset 24 puts the next read at 44.
    offset = n > 0 ? offset + static_cast<size_t>(n) : size;
  }
  if (!(flags & kFileDownloadFollows) || offset >= size) return;
  file_download_info file_download;
  if (file_download.debuffer(msg + offset, size - offset) <= 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The resume number is kept as the seek sequence and becomes the next sequence the quality
  // tracker expects.
  m_seek_sequence = static_cast<int>(file_download.resume_seq);
  if (m_qos) m_qos->set_expected_put(file_download.resume_seq);
}

void network_source::handle_migrate_reply(uint32_t result, unsigned char const* msg, size_t size) {
  PELK_LOG(2, 0) << "network_source::on_Tarn_reply V2_MIGRATE_REQUEST";
  if (!m_data_handler) return;
  // Success is a zero result; the words at offsets 16 and 20 and the byte at 24 are passed on as
  // read, each 0 when the message is too short to hold it.
  m_data_handler->on_data_source_migrate_done(result == 0, static_cast<int>(u32_at(msg, size, 16)),
                                              u32_at(msg, size, 20), size > 24 ? msg[24] : 0);
}

void network_source::handle_stop_multicast_reply(uint32_t result) {
  // Only a refusal acts: it ends the source with data_error_no_multicast_data.
  if (result == 0) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_error = data_error_no_multicast_data;
  }
  network_failure(false);
}

void network_source::on_Tarn_reply(buffer_ptr const& packet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (!packet || packet.payload_size() < static_cast<uint32_t>(kHeader + 12)) return;
  unsigned char const* msg = packet.data() + kHeader;
  const size_t size = packet.payload_size() - kHeader;
  const reply_header header(msg, size);
  PELK_LOG(1, 0) << "network_source::on_Tarn_reply - messageid=" << header.type;
  switch (header.type) {
    // These types are acknowledged without any action, yet still refresh the activity stamp.
    case 104:
    case 105:
    case 109:
    case 114:
    case 119:
    case 122:
    case 203:
    case 221:
    case V2_CLIENT_LIMIT_UPDATE:
    case V2_REFLECTOR_CONFIG:
      break;
    case V2_KEEP_ALIVE:
      handle_keepalive_reply_old(msg, size, packet.payload_size());
      break;
    case V2_KEEP_ALIVE_2:
      if (!handle_keepalive_reply_2(msg, size)) return;
      break;
    case V2_SEEK:
      handle_seek_reply(msg, size);
      break;
    case V2_MIGRATE_REQUEST:
      handle_migrate_reply(header.result, msg, size);
      break;
    case V2_STOP_MULTICAST:
      handle_stop_multicast_reply(header.result);
      break;
    // An unexpected type returns before the activity stamp, as does a refused newer keepalive.
    default:
      PELK_LOG(3, 0) << "network_source::on_Tarn_reply unexpected message!! id=" << m_stream_id
                     << " msg=" << header.type;
      return;
  }
  // Reached for every accepted reply type.
  m_last_activity = steady_now();
}

void network_source::on_send_failed(buffer_ptr const& message, sendrecv_handler::SR_SendError error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  int type = -1;
  // The failed message's type is read from message offset 8; -1 when the buffer is empty or too
  // short.
  if (message && message.payload_size() >= static_cast<uint32_t>(kHeader + 12)) {
    type = static_cast<int>(u32_at(message.data() + kHeader, message.payload_size() - kHeader, 8));
  }
  PELK_LOG(2, 0) << "network_source::on_send_failed id=" << m_stream_id << " msg-id=" << type << " error=" << error;
  // Only timeouts act; other send errors are logged and ignored.
  if (error != sendrecv_handler::SR_TIMEOUT) return;
  // A timed-out client limit update is sent again when a link exists, and never fails the source.
  if (type == V2_CLIENT_LIMIT_UPDATE) {
    if (get_link()) send_protocol_message(message, true, true, false);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_error = data_error_timeout;
  }
  network_failure(false);
}

void network_source::prepare_keepalive_msg(keepalive_message& m) {
  m.network = m_recv_network;
  m.arq = m_recv_arq;
  m.fec = m_recv_fec;
  // A negative flow, such as -1, is sent as 0.
  m.flow = static_cast<uint8_t>(m_flow < 0 ? 0 : m_flow);
  m.last_good = m_qos ? m_qos->get_last_good() : 0;
  unsigned local_ts = 0;
  long long local_time = 0;
  // Only the clock source's timestamp goes into the message; the local time it also returns is not
  // used.
  if (m_clock_source) m_clock_source->get(local_ts, local_time);
  m.clock = local_ts;
  PELK_LOG(1, 0) << "network_source::send_keepalive sending keepalive msg. flow=" << m_flow;
}

bool network_source::send_keepalive() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // The first buffer only confirms one is free; it is released at once, and the v2 path takes a
  // fresh one later.
  buffer_ptr b = get_buffer();
  if (!b) {
    PELK_LOG(4, 0) << "network_source::send_keepalive - no keepalive buffers";
    return false;
  }
  b.reset();
  if (m_mmt) {
    // An MMT source sends nothing while measuring, and otherwise sends its own request under
    // m_mutex in place of a keepalive.
    if (m_measuring) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return send_RQF_message();
  }
  if (!m_v2_protocol) return send_keepalive_old();
  if (!get_link()) return false;
  b = get_buffer();
  if (!b) return false;
  keepalive_message message;
  prepare_keepalive_msg(message);
  const int n = message.bufferize(b.data() + kHeader, b.size() - kHeader);
  // A message that does not fit in the buffer is not sent.
  if (n <= 0) return false;
  b.set_payload_size(static_cast<unsigned>(kHeader + n));
  return send_protocol_message(b, false, true, false);
}

bool network_source::send_keepalive_old() {
  if (!get_link()) return false;
  buffer_ptr b = get_buffer();
  if (!b) return false;
  const network_recv_stats& n = m_recv_network;
  const arq_recv_stats& a = m_recv_arq;
  byte_writer w(b.data() + kHeader, b.size() - kHeader);
  // Fixed layout of 93 bytes: the words run from offset 0 to 87, then a 16-bit 3 at 88, the flow
  // byte at 90 and the 16-bit late-request count at 91.
  w.u32le(kMagic);
  w.u32le(93);
  w.u32le(V2_KEEP_ALIVE);
  w.u32le(static_cast<uint32_t>(n.reorder_total));
  w.u32le(static_cast<uint32_t>(n.gaps));
  w.u32le(static_cast<uint32_t>(n.duplicates));
  w.u32le(static_cast<uint32_t>(n.packets));
  w.u32le(n.packet_rate);
  w.u32le(static_cast<uint32_t>(m_jitter_ms));
  w.u32le(n.bitrate);
  w.u32le(0);
  w.u32le(n.max_gap);
  // Bytes go out in thousands, truncated: 2,500 bytes are sent as 2.
  w.u32le(static_cast<uint32_t>(n.bytes / 1000));
  w.u32le(static_cast<uint32_t>(a.not_recovered));
  // The gap count is written a second time here, at offset 56.
  w.u32le(static_cast<uint32_t>(n.gaps));
  w.u32le(static_cast<uint32_t>(a.requested));
  w.u32le(static_cast<uint32_t>(a.burst_loss));
  w.u32le(0);
  w.u32le(static_cast<uint32_t>(a.dropped));
  w.u32le(static_cast<uint32_t>(a.recovered));
  w.u32le(static_cast<uint32_t>(a.very_late));
  // The sender's tick count at offset 84.
  w.u32le(m_clock->tick_count());
  w.u16le(3);
  // The flow byte is 0 without a quality tracker, and a negative flow also sends 0.
  w.u8(m_qos ? static_cast<uint8_t>(m_flow < 0 ? 0 : m_flow) : 0);
  w.u16le(static_cast<uint16_t>(a.late_requests));
  // Any write position other than 93 sends nothing and returns false.
  if (w.position() != 93) return false;
  b.set_payload_size(kHeader + 93);
  return send_protocol_message(b, false, true, false);
}
