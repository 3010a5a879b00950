/*
 * Buffers the packets of a progressive download or file transfer by sequence in a store chosen at
 * construction, and serves them to a reader and to seeks. Recorded streams go through the base
 * ready_queue's queueBuffer. File transfers are checked, decrypted into a copy when needed, and
 * passed straight to frame_ready. frame_ready checks the header size and seek sequence, picks up
 * presentation times, and inserts into the store. GetPacket pops in order, strips the header and
 * renumbers video continuity counters. A seek the store cannot serve empties it and advances the
 * expected seek sequence, so packets for the old position are rejected.
 */
#include "core/client/ready_queue_progressive.h"

#include <algorithm>
#include <cstring>

#include "core/client/dynamic_memory_queue.h"
#include "core/client/file_queue.h"
#include "core/client/memory_queue.h"
#include "core/client/payload_header.h"
#include "core/common/logging.h"
#include "core/flow/ts_tools.h"
#include "core/network/MMTP_v1.h"

namespace {

// Smallest MMT packet accepted; it also serves as the header length in front of the transport
// stream when presentation times are read in frame_ready.
constexpr int kMmtHeader = mmt_ready_queue_progressive_helper::kGfdHeader;

// The file-transfer header without the payload header: (byte 0 >> 3) + 1 bytes.
int file_header_size(buffer_ptr const& p) {
  // The length comes from the top five bits of byte 0: a byte 0x28 gives 5 + 1 = 6 header bytes;
  // -1 when that runs past the payload.
  if (p.payload_size() < 1) return -1;
  const int hs = (p.data()[0] >> 3) + 1;
  return static_cast<uint32_t>(hs) <= p.payload_size() ? hs : -1;
}

// Reads eight bytes little-endian: the loop starts at p[7], so p[7] ends up in the top byte and
// bytes 01 00 00 00 00 00 00 00 give 1.
long long le64(const uint8_t* p) {
  unsigned long long v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<long long>(v);
}

}  // namespace

ready_queue_progressive::ready_queue_progressive(
    unsigned percentage_base, ready_queue_handler* handler, FILE* cache_file, unsigned cache_bytes,
    std::list<speed_limit> const& filling_limits, std::list<speed_limit> const& draining_limits, bool file_transfer,
    bool presentation_times, bool dynamic, unsigned char* memory, bool payload_header,
    std::shared_ptr<chunked_buffer_pool> pool, unsigned unit, pelk::latency_mode mode, bool mmt,
    std::string const& cache_directory, const chain_clock& clock)
    : ready_queue(handler, payload_header, std::move(pool), mode, true, 0, kMinCapacity, mmt, clock),
      read_pool_(std::make_shared<chunked_buffer_pool>(progressive_queue::kSlotBytes, 8, false)),
      unit_(unit),
      percentage_base_(percentage_base),
      file_transfer_(file_transfer),
      presentation_times_(presentation_times) {
  read_pool_->set_size(8, 0);
  // The stores take an int capacity, so larger byte counts are clamped to the int maximum.
  const int capacity = cache_bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(cache_bytes);
  if (memory != nullptr) {
    store_ = std::make_unique<memory_queue>(capacity, this, memory);
  } else if (cache_file != nullptr) {
    store_ = std::make_unique<file_queue>(capacity, this, cache_file);
  } else if (!cache_directory.empty()) {
    // The store may stay null after this; the methods below check store_ before using it, and this
    // constructor skips the speed limits then.
    store_ = file_queue::create(cache_directory, capacity, this);
  } else if (dynamic) {
    store_ = std::make_unique<dynamic_memory_queue>(capacity);
    // A dynamic store has no read pool, so get_read_buffer returns an empty handle.
    read_pool_.reset();
  } else {
    store_ = std::make_unique<memory_queue>(capacity, this);
  }
  if (store_ != nullptr) store_->set_speed_limits(filling_limits, draining_limits);
  // The helper fixes how header sizes, key, end-of-file and stream index are read for every stored
  // packet.
  if (mmt) {
    helper_ = std::make_shared<mmt_ready_queue_progressive_helper>();
  } else {
    helper_ = std::make_shared<pelk_ready_queue_progressive_helper>();
  }
}

ready_queue_progressive::~ready_queue_progressive() {
  // Locked so that a GetPacket or seek running on another thread finishes before the store is
  // destroyed.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  store_.reset();
}

buffer_ptr ready_queue_progressive::get_read_buffer() {
  return read_pool_ != nullptr ? read_pool_->GetBuffer() : buffer_ptr();
}

int ready_queue_progressive::GetPayloadStart() { return file_transfer_ ? 0 : 2; }

void ready_queue_progressive::set_expected(int index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (store_ != nullptr) store_->set_expected(index);
}

void ready_queue_progressive::buffer_status(int& first, int& last, int& highest) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Zeros are reported when there is no store.
  first = last = highest = 0;
  if (store_ != nullptr) store_->buffer_status(first, last, highest);
}

double ready_queue_progressive::buffer_fullness(unsigned& duration, double* percent, int* last) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  duration = 0;
  return store_ != nullptr ? store_->buffer_fullness(duration, percent, last) : 0;
}

// The result is (last - first) * unit: with first 3, last 7 and unit 1316 it is 4 * 1316 = 5264
// bytes.
int64_t ready_queue_progressive::buffered_bytes() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (store_ == nullptr) return 0;
  // An empty store (last -1) or one read to its end (first past last) holds
  // nothing.
  return std::max<int64_t>(static_cast<int64_t>(store_->last()) - store_->first(), 0) * unit_;
}

bool ready_queue_progressive::clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The origin candidate is dropped but origin_ms_ is kept, so a known first time survives a
  // clear.
  set_first_frame(false);
  if (store_ != nullptr) store_->clear();
  forget_origin_candidate();
  return true;
}

// Only whole 188-byte packets are read, and a trailing fragment is ignored. The PTS is in 90 kHz
// units, so 900000 becomes 10000 ms; ts_to ends at the last video PTS found.
bool ready_queue_progressive::get_pts_times(unsigned char* data, int length, long long& ts_from, long long& ts_to) {
  ts_from = ts_to = -1;
  for (int i = 0; data != nullptr && i + TS_PACKET_SIZE <= length; i += TS_PACKET_SIZE) {
    bool video = false;
    long long pts = -1;
    long long dts = -1;
    if (ts_parse_pes_pts_with_stream_type(data + i, video, &pts, &dts, nullptr) && video && pts >= 0) {
      ts_to = pts / 90;
      if (ts_from < 0) ts_from = ts_to;
    }
  }
  return ts_from >= 0 && ts_to >= 0;
}

bool ready_queue_progressive::queueBuffer(buffer_ptr const& packet, int sequence, bool progressive,
                                          data_error& error, long long release_time_1, long long release_time_2) {
  error = data_error_none;
  // A recorded stream's packets wait in the hold list until due; the idle
  // tick (an empty packet) releases them when no further packet comes.
  if (!file_transfer_) return ready_queue::queueBuffer(packet, sequence, true, error, release_time_1, release_time_2);
  // Null and too-short packets are dropped but still reported as handled (true).
  if (packet == nullptr) return true;
  const uint32_t size = packet.payload_size();
  const uint32_t least = is_mmt() ? kMmtHeader : has_payload_header() ? 2 : 1;
  if (size < least) return true;
  const uint8_t* p = packet.data();
  if (is_mmt()) {
    // eof_seen latches: MMT reads the GFD B flag, the native header the low bit of byte 1.
    eof_seen = eof_seen || MMTP_payload_GFD::get_B(p, size);
  } else {
    eof_seen = eof_seen || (size >= 2 && (p[1] & 1) != 0);
  }
  buffer_ptr work = packet;
  // For MMT, encryption is honoured only when at least two bytes precede the payload in the buffer
  // and the low five bits of the buffer's second byte are 1. Other packets always check the
  // header's encrypted flag.
  const bool mmt_encryptable = !is_mmt() || (packet.offset() >= 2 && ((p - packet.offset())[1] & 0x1F) == 1);
  if (mmt_encryptable && PayloadHeader2::encrypted(p[0])) {
    if (decryptor() == nullptr) {
      error = data_error_encrypted;
      PELK_LOG(4, 0) << "ready_queue_progressive::queueBuffer - no decryption for encrypted packet";
      return true;
    }
    const int hs = PayloadHeader2::header_size(p, size, true);
    // An encrypted header shorter than seven bytes, or longer than the packet, is rejected.
    if (hs < 7 || static_cast<uint32_t>(hs) > size) {
      error = data_error_encrypted;
      PELK_LOG(4, 0) << "ready_queue_progressive::queueBuffer - encrypted packet shorter than its header";
      return true;
    }
    // Decrypted in a copy: the received buffer may still be read by the
    // recovery chain.
    work = packet.clone();
    // The IV is the seed from byte 2 copied into both halves, with any remaining bytes zero.
    // Decryption runs in place over everything after the header.
    unsigned char iv[16] = {0};
    std::memcpy(iv, work.data() + 2, PayloadHeader2::kSeedSize);
    std::memcpy(iv + 8, work.data() + 2, PayloadHeader2::kSeedSize);
    if (!decryptor()->set_iv(iv, sizeof(iv)) ||
        !decryptor()->decrypt(work.data() + hs, static_cast<int>(size) - hs)) {
      error = data_error_encrypted;
      PELK_LOG(4, 0) << "ready_queue_progressive::queueBuffer - decryption failed";
      return true;
    }
  }
  // Stored with no delay; a false from frame_ready (store insert failed) is passed back to the
  // caller.
  const bool stored = frame_ready(delayed_buffer{0, sequence, progressive, work});
  mark_started();
  return stored;
}

void ready_queue_progressive::speed_tick(const char* where) {
  // Unsigned subtraction keeps the period check right across wraparound of the tick counter.
  const uint32_t now = clock().tick_count();
  if (speed_tick_ == 0) speed_tick_ = now;
  if (handler() == nullptr || now - speed_tick_ < kSpeedPeriodMs) return;
  speed_tick_ = now;
  // get_speed may replace the current speed, and the log appears only then; the handler is told
  // either way.
  double speed = store_->current_speed();
  if (store_->get_speed(speed)) PELK_LOG(2, 0) << "ready_queue_progressive::" << where << " - updating speed; speed=" << speed;
  handler()->on_rate_adjust(speed);
}

bool ready_queue_progressive::frame_ready(delayed_buffer const& d) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Dropped packets return true; only a failed insert returns false.
  if (store_ == nullptr || d.packet == nullptr) return true;
  buffer_ptr packet = d.packet;
  const uint32_t size = packet.payload_size();
  unsigned char* p = packet.data();
  bool fits = false;
  if (has_payload_header()) {
    fits = is_mmt() ? size >= static_cast<uint32_t>(kMmtHeader) : helper_->header_size(packet) >= 0;
  } else {
    fits = file_transfer_ ? size >= 1 : size >= static_cast<uint32_t>(legacy_payload_header::kSize);
  }
  if (!fits) {
    PELK_LOG(3, 0) << "ready_queue_progressive::frame_ready payload too small. file_transfer=" << file_transfer_
                   << " size=" << size;
    return true;
  }
  // With a payload header, s stays equal to expected, so the seek check below never rejects.
  const int expected = expected_seek_sequence();
  int s = expected;
  long long ts_from = -1;
  long long ts_to = -1;
  if (has_payload_header()) {
    if (presentation_times_) {
      const int hs = is_mmt() ? kMmtHeader : helper_->header_size(packet);
      get_pts_times(p + hs, static_cast<int>(size) - hs, ts_from, ts_to);
    }
  } else if (file_transfer_) {
    // The server's seek sequence sits in the low two bits of byte 0 and is shifted by the fake
    // counter. With fake 1 and bits 2, s = 3, which must equal the expected value. Writing s back
    // makes the stored byte carry the local count.
    s = (fake_seek_sequence() + (p[0] & 3)) & 3;
    p[0] = static_cast<unsigned char>((p[0] & ~3) | s);
  } else {
    s = (fake_seek_sequence() + (p[4] & 3)) & 3;
    p[4] = static_cast<unsigned char>((p[4] & ~3) | s);
    // Cipher mode 3 carries plain transport stream, so times are read from it; other modes carry a
    // time in the eight bytes at offset 8.
    if (legacy_payload_header::cipher_mode(p) == 3) {
      get_pts_times(p + legacy_payload_header::kSize, static_cast<int>(size) - legacy_payload_header::kSize, ts_from,
                    ts_to);
    } else {
      ts_from = ts_to = le64(p + 8);
    }
  }
  if (s != expected) {
    PELK_LOG(3, 0) << "ready_queue_progressive::frame_ready - invalid seek sequence m_expected_seek_seq=" << expected
                   << " seekseq=" << s << " m_fake_seq=" << fake_seek_sequence();
    return true;
  }
  // A part taken by the handler is not stored. The rate is then reported as 1.0, at most once a
  // period.
  if (handler() != nullptr && handler()->on_file_part(packet, static_cast<unsigned>(d.sequence))) {
    const uint32_t now = clock().tick_count();
    if (now - speed_tick_ >= kSpeedPeriodMs) {
      speed_tick_ = now;
      handler()->on_rate_adjust(1.0);
    }
    return true;
  }
  helper_->fix_offset(packet);
  // Sampled before the insert so note_stream_origin can tell whether this packet started the
  // store.
  const bool was_empty = store_->empty();
  if (!store_->insert(d.sequence, ts_from, ts_to, packet, false)) return false;
  note_stream_origin(d.sequence, ts_from, was_empty);
  speed_tick("frame_ready");
  set_first_frame(true);
  return true;
}

int ready_queue_progressive::stored_header_size(buffer_ptr const& packet) {
  if (has_payload_header()) return helper_->header_size(packet);
  if (file_transfer_) return file_header_size(packet);
  return packet.payload_size() >= static_cast<uint32_t>(legacy_payload_header::kSize) ? legacy_payload_header::kSize
                                                                                       : -1;
}

// Each failure below returns an empty handle after the pop, so that packet is lost.
buffer_ptr ready_queue_progressive::GetPacket(bool* key, int*, bool* eof, int* stream_index, bool* discontinuity,
                                              bool* mmt, unsigned short* sequence) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (store_ == nullptr) return {};
  if (mmt != nullptr) *mmt = is_mmt();
  if (sequence != nullptr) *sequence = 0;
  buffer_ptr packet = store_->pop(nullptr);
  // The speed is ticked even when nothing was popped.
  speed_tick("GetFrame");
  if (packet == nullptr) return {};
  if (discontinuity != nullptr) *discontinuity = packet.discontinuity();
  bool k = false;
  bool e = false;
  int index = 0;
  // File transfers are never renumbered. The legacy header renumbers only cipher mode 3, and the
  // helper path always renumbers.
  bool renumber = !file_transfer_;
  if (has_payload_header()) {
    if (!helper_->set_parameters(k, index, e, packet)) return {};
  } else if (file_transfer_) {
    const int hs = file_header_size(packet);
    if (hs < 0) return {};
    k = true;
    e = (packet.data()[0] & 4) != 0;
    const unsigned rest = packet.payload_size() - static_cast<unsigned>(hs);
    packet.set_offset(packet.offset() + hs);
    packet.set_payload_size(rest);
  } else {
    const uint8_t* p = packet.data();
    if (packet.payload_size() < static_cast<uint32_t>(legacy_payload_header::kSize)) return {};
    const int cipher = legacy_payload_header::cipher_mode(p);
    // Packets in cipher modes other than 0 and 3 are not handed out.
    if (cipher != 0 && cipher != 3) return {};
    renumber = cipher == 3;
    k = legacy_payload_header::key_frame(p);
    e = legacy_payload_header::eof(p);
    index = legacy_payload_header::stream_index(p);
    const unsigned rest = packet.payload_size() - legacy_payload_header::kSize;
    packet.set_offset(packet.offset() + legacy_payload_header::kSize);
    packet.set_payload_size(rest);
  }
  if (renumber) renumber_continuity(packet, index);
  if (key != nullptr) *key = k;
  if (eof != nullptr) *eof = e;
  if (stream_index != nullptr) *stream_index = index;
  return packet;
}

// The video PID is learned from any packet that looks like video, and only that PID is rewritten.
// When the stream index changes, the offset makes the first counter follow on: with last_cc_ 9 and
// a new counter 4 the offset is 6, giving 10, then 11 for counter 5. The & 0x0F wraps the result
// into 0-15, negative sums included.
void ready_queue_progressive::renumber_continuity(buffer_ptr const& packet, int stream_index) {
  unsigned char* p = packet.data();
  const int size = static_cast<int>(packet.payload_size());
  for (int i = 0; i + TS_PACKET_SIZE <= size; i += TS_PACKET_SIZE) {
    ts_header ts(p + i);
    if (ts_is_video(p + i)) video_pid_ = ts.PID();
    if (video_pid_ < 0 || ts.PID() != video_pid_) continue;
    // last_index_ starts at 0, so a first stream with index 0 triggers no migration.
    if (stream_index != last_index_) {
      last_index_ = stream_index;
      cc_offset_ = last_cc_ + 1 - ts.continuity_counter();
      if (handler() != nullptr) handler()->on_migrate_done(stream_index);
    }
    last_cc_ = (ts.continuity_counter() + cc_offset_) & 0x0F;
    ts.set_continuity_counter(static_cast<unsigned>(last_cc_));
  }
}

bool ready_queue_progressive::seek(pelk::seek_mode mode, unsigned long long position) {
  set_first_frame(false);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (store_ == nullptr) return false;
  switch (mode) {
    case pelk::seek_byte_offset:
      return seek_bytes(position);
    case pelk::seek_percentage:
      return seek_percentage(position);
    default:
      return false;
  }
}

// A byte seek is served only for file transfers, and only when the position lies in [first * unit,
// (last + 1) * unit].
bool ready_queue_progressive::seek_bytes(unsigned long long position) {
  const long long first = store_->first();
  const long long last = store_->last();
  const unsigned long long unit = unit_;
  if (!file_transfer_ || unit == 0 || store_->empty() || last < first || position < first * unit ||
      position > (last + 1) * unit) {
    count_expected();
    restart_store();
    return false;
  }
  // With unit 1000, first 5, last 9 and position 7300, this drops 5 and 6 and stops at first 7,
  // leaving skip = 300. If discarding stops early, skip is at least unit and no cut is made.
  while (static_cast<unsigned long long>(store_->first() + 1) * unit <= position && store_->discard_front()) {
  }
  const unsigned long long skip = position - static_cast<unsigned long long>(store_->first()) * unit;
  if (skip > 0 && skip < unit) {
    buffer_ptr front = store_->at(store_->first());
    const int hs = front ? stored_header_size(front) : -1;
    if (hs >= 0) {
      const unsigned long long size = front.payload_size();
      const unsigned long long from = static_cast<unsigned long long>(hs) + skip;
      const unsigned long long keep = from < size ? size - from : 0;
      // Removes skip bytes right after the header of the front packet and stores it again in
      // place.
      std::memmove(front.data() + hs, front.data() + from, static_cast<size_t>(keep));
      front.set_payload_size(static_cast<unsigned>(static_cast<unsigned long long>(hs) + keep));
      store_->insert(store_->first(), -1, -1, front, true);
    }
  }
  // The server's packets keep their seek sequence: counting the expected one
  // with the fake one keeps them current after a seek served here.
  count_fake();
  count_expected();
  return true;
}

// Does nothing once origin_ms_ is known. from_start_ is set only when this packet filled an empty
// store that begins at index 0.
void ready_queue_progressive::note_stream_origin(int index, long long ts_from, bool was_empty) {
  if (origin_ms_ >= 0) return;
  if (was_empty && !store_->empty()) from_start_ = store_->first() == 0;
  // The candidate is the lowest-indexed packet seen with a time.
  if (ts_from >= 0 && (origin_candidate_index_ < 0 || index < origin_candidate_index_)) {
    origin_candidate_index_ = index;
    origin_candidate_ms_ = ts_from;
  }
  // Every packet before the candidate is in place and none had a time: it
  // is the stream's first time.
  if (from_start_ && origin_candidate_index_ >= 0 && store_->last() >= origin_candidate_index_) {
    origin_ms_ = origin_candidate_ms_;
  }
}

void ready_queue_progressive::forget_origin_candidate() {
  origin_candidate_index_ = -1;
  origin_candidate_ms_ = -1;
  from_start_ = false;
}

// position is hundredths of a percent (0-10000), and the base is seconds. With base 600 and
// position 2500 the target is origin + 600 * 1000 * 2500 / 10000 = origin + 150000 ms. A base of 0
// or UINT32_MAX means unknown.
long long ready_queue_progressive::percentage_target(unsigned long long position) const {
  if (origin_ms_ < 0 || percentage_base_ == 0 || percentage_base_ == UINT32_MAX || position > 10000) return -1;
  return origin_ms_ + static_cast<long long>(static_cast<unsigned long long>(percentage_base_) * 1000 * position / 10000);
}

// Each video PES start closes the previous one. If that PES held a key packet and its PTS is at or
// before the target, it becomes the answer. Example: key at 9000 ms, target 9500; when a PES that
// decodes after 9500 starts, the 9000 ms start is returned.
bool ready_queue_progressive::find_key_frame(long long target, stored_key_frame& found) {
  stored_key_frame open;  // the video PES being read
  long long open_pts = -1;
  bool open_key = false;
  int video_pid = -1;
  bool found_one = false;
  for (int i = store_->first(); i <= store_->last(); ++i) {
    buffer_ptr packet = store_->at(i);
    const int hs = packet ? stored_header_size(packet) : -1;
    // An unreadable header anywhere in the store gives up the search.
    if (hs < 0) return false;
    unsigned char* p = packet.data() + hs;
    const int n = (static_cast<int>(packet.payload_size()) - hs) / TS_PACKET_SIZE;
    for (int k = 0; k < n; ++k) {
      unsigned char* ts = p + k * TS_PACKET_SIZE;
      bool video = false;
      long long pts = -1;
      long long dts = -1;
      if (ts_parse_pes_pts_with_stream_type(ts, video, &pts, &dts, nullptr) && video && pts >= 0) {
        // Compared in milliseconds, the unit of the stream's first time.
        if (open_key && open_pts / 90 <= target) {
          found = open;
          found_one = true;
        }
        // Frames decode in order: once one decodes after the target, no
        // later key frame is shown at or before it.
        if ((dts >= 0 ? dts : pts) / 90 > target) return found_one;
        open = stored_key_frame{i, k};
        open_pts = pts;
        open_key = false;
        video_pid = ts_header(ts).PID();
      }
      // The key flag is taken from any packet of the current PES's PID, so a key packet after the
      // PES start still marks it.
      if (!open_key && video_pid >= 0 && ts_header(ts).PID() == video_pid && is_key(ts)) open_key = true;
    }
  }
  return false;
}

bool ready_queue_progressive::seek_percentage(unsigned long long position) {
  // File transfers have no presentation times, so a percentage seek always goes to the server.
  if (file_transfer_) {
    count_expected();
    restart_store();
    return false;
  }
  count_expected();
  const long long target = percentage_target(position);
  stored_key_frame key;
  if (store_->empty() || target < 0 || !find_key_frame(target, key)) {
    PELK_LOG(2, 0) << "ready_queue_progressive::seek - not in the store; position=" << position
                   << " target=" << target << " origin=" << origin_ms_ << " first=" << store_->first()
                   << " last=" << store_->last();
    restart_store();
    return false;
  }
  // Packets before the key frame's packet are dropped. If a discard fails, the front is not the
  // key packet, and the check below sends the seek to the server.
  while (store_->first() < key.index && store_->discard_front()) {
  }
  buffer_ptr front = store_->first() == key.index ? store_->at(key.index) : buffer_ptr();
  const int hs = front ? stored_header_size(front) : -1;
  if (hs < 0) {
    restart_store();
    return false;
  }
  unsigned char* p = front.data();
  const int n = (static_cast<int>(front.payload_size()) - hs) / TS_PACKET_SIZE;
  // With 7 transport packets and the key at packet 3, 4 * 188 = 752 bytes are kept after the
  // header.
  const int moved = (n - key.ts_packet) * TS_PACKET_SIZE;
  std::memmove(p + hs, p + hs + key.ts_packet * TS_PACKET_SIZE, static_cast<size_t>(moved));
  front.set_payload_size(static_cast<unsigned>(hs + moved));
  long long ts_from = -1;
  long long ts_to = -1;
  if (has_payload_header()) {
    if (presentation_times_) get_pts_times(p + hs, moved, ts_from, ts_to);
  } else if (legacy_payload_header::cipher_mode(p) == 3) {
    get_pts_times(p + hs, moved, ts_from, ts_to);
  } else {
    ts_from = ts_to = le64(p + 8);
  }
  store_->insert(store_->first(), ts_from, ts_to, front, true);
  // The expected count was advanced at the start, and here the fake count is advanced to match it.
  count_fake();
  return true;
}

// Each caller advances the expected seek sequence first, so frame_ready rejects packets that still
// carry the old sequence.
void ready_queue_progressive::restart_store() {
  // The server restarts the stream where the seek asked; the first packet
  // the receive chain releases then starts the store (the owner names the
  // index when it knows it).
  store_->clear();
  store_->set_expected(-1);
  forget_origin_candidate();
  // Packets of the old position still waiting for their release time must
  // not reach the store after this.
  ready_queue::seek(pelk::seek_none, 0);
}
