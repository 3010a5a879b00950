/*
 * Takes received packets and either holds them until their release time, in the held modes, or
 * passes them on at once. Each released packet is turned into a frame by the payload-header path
 * or the legacy one. That path decrypts and expands the packet in a private copy when needed, then
 * gives it to the ts proxy or to frame_ready. frame_ready offers it to the handler or stores it in
 * frames_ for GetPacket, which strips the header again. Times are 90 kHz ticks. Held packets sit
 * in hold_ in arrival order, and released ones leave their list nodes in spare_ for hold to reuse.
 */
#include "core/client/ready_queue.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/client/payload_header.h"
#include "core/common/logging.h"
#include "core/common/openssl_aes_encryption.h"

namespace {

constexpr int kPacket = 188;

// Decrypted transport-stream bytes start every 188-byte packet with the sync
// byte; bytes decrypted with a wrong key almost never do.
bool looks_like_ts(const uint8_t* p, size_t n) {
  // Checks the first byte of each 188-byte stride, a trailing partial packet included; an empty
  // range passes.
  for (size_t i = 0; i < n; i += kPacket)
    if (p[i] != 0x47) return false;
  return true;
}

int frames_capacity(unsigned capacity) {
  // Clamped to at least kMinCapacity and at most INT_MAX so the unsigned value fits the int the
  // frames queue takes; a capacity of 0 gives kMinCapacity.
  return static_cast<int>(std::min<unsigned>(std::max(ready_queue::kMinCapacity, capacity), INT_MAX));
}

}  // namespace

// latency_ is kept in 90 kHz ticks: 200 ms becomes 18000.
ready_queue::ready_queue(ready_queue_handler* handler, bool payload_header, std::shared_ptr<chunked_buffer_pool> pool,
                         pelk::latency_mode mode, bool detect_eof, unsigned latency_ms, unsigned capacity, bool mmt,
                         const chain_clock& clock)
    : frames_(std::make_unique<frames_queue>(frames_capacity(capacity))),
      latency_(latency_ms * 90),
      payload_header_(payload_header),
      detect_eof_(detect_eof),
      pool_(std::move(pool)),
      handler_(handler),
      mmt_(mmt),
      mode_(mode),
      capacity_(static_cast<unsigned>(frames_capacity(capacity))),
      clock_(clock) {
  // The helper supplies header size, offsets, sync and end-of-file tests for the payload-header
  // path; MMT streams get their own.
  if (mmt_) {
    helper_ = std::make_shared<mmt_ready_queue_helper>();
  } else {
    helper_ = std::make_shared<pelk_ready_queue_helper>();
  }
  PELK_LOG(2, 0) << "ready_queue::ready_queue - mode = " << pelk::to_string(mode);
}

// Proxy mode makes no frames queue, so released packets go to proxy_, GetPacket returns null and
// clear has nothing to rebuild.
ready_queue::ready_queue(ready_queue_handler* handler, boost::asio::io_context& service,
                         boost::asio::ip::udp::endpoint target, std::string const& local_address,
                         std::string const& file_prefix, bool payload_header, std::shared_ptr<chunked_buffer_pool> pool,
                         pelk::latency_mode mode, unsigned latency_ms, const chain_clock& clock)
    : latency_(latency_ms * 90),
      payload_header_(payload_header),
      detect_eof_(false),
      pool_(std::move(pool)),
      handler_(handler),
      mmt_(false),
      helper_(std::make_shared<pelk_ready_queue_helper>()),
      mode_(mode),
      capacity_(kMinCapacity),
      clock_(clock) {
  PELK_LOG(1, 0) << "ready_queue::ready_queue - ts-proxy mode";
  proxy_ = std::make_shared<ts_proxy_queue>(service, target, local_address, file_prefix, payload_header, false);
}

ready_queue::~ready_queue() { PELK_LOG(1, 0) << "ready_queue::~ready_queue"; }

bool ready_queue::set_decryption(std::string const& type, std::string const& key) {
  // A failed create leaves no decryptor, since the earlier one is already replaced.
  decryptor_ = std::shared_ptr<encryption>(encryption::create(type, key));
  if (decryptor_ == nullptr)
    PELK_LOG(4, 0) << "ready_queue::set_decryption - failed to create decryption object. Encryption type: " << type;
  return decryptor_ != nullptr;
}

bool ready_queue::set_decryption(encryption* cipher) {
  // Takes ownership of cipher; null removes decryption.
  decryptor_.reset(cipher);
  return cipher != nullptr;
}

bool ready_queue::set_stream_key(std::vector<unsigned char> const& key) {
  // The old decryptor goes first, so a rejected key leaves the queue with none.
  decryptor_.reset();
  // 16, 24 or 32 bytes select AES with eight times as many bits: 128, 192 or 256.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return false;
  auto cipher =
      std::make_shared<openssl_aes_encryption>(static_cast<openssl_aes_encryption::AES_BITS>(8 * key.size()));
  if (!cipher->set_key(key.data(), static_cast<int>(key.size()))) return false;
  decryptor_ = std::move(cipher);
  return true;
}

bool ready_queue::queueBuffer(buffer_ptr const& packet, int sequence, bool progressive, data_error& error,
                              long long release_time_1, long long release_time_2) {
  error = data_error_none;
  // One clock read for the call: what falls due while it runs waits for the
  // next one. A packet handed straight on reads none.
  const bool held_mode = mode_ == pelk::increase_on_errors || mode_ == pelk::static_latency;
  const int64_t now_90k = (packet != nullptr ? held_mode : !hold_.empty()) ? now() : 0;
  if (packet != nullptr) {
    if (held_mode) {
      // increase_on_errors uses the first release time and static_latency the second; 0 means due
      // now.
      int64_t due = mode_ == pelk::increase_on_errors ? release_time_1 : release_time_2;
      if (due == 0) due = now_90k;
      PELK_LOG(1, 0) << "ready_queue::queueBuffer - queueing; seq=" << sequence << " time=" << due
                     << " diff=" << (now_90k - due) / 90;
      hold(delayed_buffer{due, sequence, progressive, packet});
    } else {
      // Outside the held modes the packet goes on at once, and the call returns without releasing
      // anything held.
      delayed_buffer d{0, sequence, progressive, packet};
      return handle_ready_buffer(d, error);
    }
  }
  // Released strictly in order: a front not yet due keeps later packets waiting even when they are
  // due.
  while (!hold_.empty()) {
    delayed_buffer& d = hold_.front();
    const int64_t lateness = now_90k - d.release_time;
    if (lateness < 0) break;
    // A packet more than latency_ ticks past its time is dropped and counted; a latency of 0 never
    // drops.
    if (latency_ != 0 && lateness > static_cast<int64_t>(latency_)) {
      PELK_LOG(1, 0) << "ready_queue::queueBuffer - dropping late; seq=" << d.sequence << " time=" << d.release_time
                     << " diff=" << lateness;
      ++late_drops_;
      retire_front();
      continue;
    }
    PELK_LOG(1, 0) << "ready_queue::queueBuffer - releasing; seq=" << d.sequence << " time=" << d.release_time;
    // One call may release several packets: the first failure is the one
    // reported, a later clean packet does not clear it.
    data_error packet_error = data_error_none;
    const bool handed = handle_ready_buffer(d, packet_error);
    if (error == data_error_none) error = packet_error;
    retire_front();
    // The failing packet is already retired; the ones behind it stay held for the next call.
    if (!handed) return false;
  }
  return true;
}

void ready_queue::hold(delayed_buffer&& d) {
  // Reuses a retired node from spare_ when there is one, instead of allocating.
  if (spare_.empty()) {
    hold_.push_back(std::move(d));
  } else {
    hold_.splice(hold_.end(), spare_, spare_.begin());
    hold_.back() = std::move(d);
  }
}

void ready_queue::retire_front() {
  hold_.front().packet = buffer_ptr();  // the packet goes now, the node stays
  spare_.splice(spare_.end(), hold_, hold_.begin());
}

int64_t ready_queue::next_release_us() const {
  if (hold_.empty()) return -1;
  // One tick ahead gives (1000 + 89) / 90 = 12 microseconds; 90 ticks give exactly 1000.
  const int64_t ticks = hold_.front().release_time - now();
  return ticks <= 0 ? 0 : (ticks * 1000 + 89) / 90;  // rounded up: not before it is due
}

void ready_queue::append_held(std::list<delayed_buffer>& packets) {
  const int64_t due = now();
  // Packets without a time are due now; all go behind those already held, and packets is left
  // empty.
  for (delayed_buffer& d : packets) {
    if (d.release_time == 0) d.release_time = due;
  }
  hold_.splice(hold_.end(), packets);
}

bool ready_queue::handle_ready_buffer(delayed_buffer& d, data_error& error) {
  // Entries without a sequence leave last_sequence_ alone; the last-packet notice fires once, when
  // the expected last sequence goes by.
  if (d.sequence != delayed_buffer::kNoSequence) {
    last_sequence_ = static_cast<uint32_t>(d.sequence);
    if (expected_last_pending && last_sequence_ == expected_last_sequence) {
      if (handler_ != nullptr) handler_->on_last_packet();
      expected_last_pending = false;
    }
  }
  error = data_error_none;
  // An entry without a packet counts as handled but does not mark the stream started.
  if (d.packet == nullptr) return true;
  bool handed_on = false;
  const bool go_on = payload_header_ ? release_with_header(d, error, handed_on) : release_legacy(d, error, handed_on);
  if (!go_on) return false;
  if (handed_on) mark_started();
  return true;
}

bool ready_queue::release_with_header(delayed_buffer& d, data_error& error, bool& handed_on) {
  buffer_ptr work = d.packet;
  const int hs = helper_->get_header_size(d);
  // A packet shorter than its header is dropped without an error, and the release goes on.
  if (hs < 0 || static_cast<uint32_t>(hs) > work.payload_size()) return true;  // shorter than its header
  // set_buffer may move work's offset; header is what remains of hs past the new offset, so hs 12
  // and a move of 4 leave 8 header bytes at data().
  const uint8_t* seed = helper_->set_buffer(d, work);
  // The native payload header now at work's data pointer, if any, and its length.
  const int header = seed != nullptr ? hs - (work.offset() - d.packet.offset()) : 0;
  const uint8_t flags = seed != nullptr ? work.data()[0] : 0;
  // eof_seen is set only by progressive packets, and once true it stays true.
  if (d.progressive && !eof_seen) eof_seen = helper_->is_eof(work);

  // A failed decryption drops the packet with the error set; the sync check after it is skipped
  // for compact and progressive payloads.
  if (PayloadHeader2::encrypted(flags)) {
    if (!decrypt_copy(work, seed, header, error)) return true;
    if (!PayloadHeader2::compact(flags) && !d.progressive &&
        !looks_like_ts(work.data() + header, work.payload_size() - static_cast<uint32_t>(header))) {
      error = data_error_encrypted;
      PELK_LOG(4, 0) << "ready_queue::queueBuffer - decrypted packet is no transport stream, probably wrong key";
      return true;
    }
  }
  if (PayloadHeader2::compact(flags)) {
    // The in-place expansion writes over the bytes it reads: never over the
    // received buffer, which the recovery chain may still read to rebuild a
    // lost packet.
    if (use_kompressor && compressor_ == nullptr && work.get() == d.packet.get() && !private_copy(work)) return true;
    if (!expand(work, header, error)) return true;
  }

  d.packet = work;
  if (proxy_ != nullptr) {
    // frame_ready returning false is the only case here that stops the release loop.
    proxy_->insert(d);
  } else if (!frame_ready(d)) {
    return false;
  }
  handed_on = true;
  return true;
}

// A missing decryptor sets the error; a failed copy returns false without one.
bool ready_queue::decrypt_copy(buffer_ptr& work, const uint8_t* seed, int hs, data_error& error) {
  if (decryptor_ == nullptr) {
    error = data_error_encrypted;
    PELK_LOG(4, 0) << "ready_queue::queueBuffer - no decryption for encrypted packet";
    return false;
  }
  if (!private_copy(work)) return false;
  buffer_ptr& copy = work;
  const size_t size = work.payload_size();
  unsigned char iv[16] = {0};
  // The IV is 16 bytes: the seed at byte 0 and again at byte 8, with zero elsewhere.
  std::memcpy(iv, seed, PayloadHeader2::kSeedSize);
  std::memcpy(iv + 8, seed, PayloadHeader2::kSeedSize);
  if (!decryptor_->set_iv(iv, sizeof(iv)) ||
      !decryptor_->decrypt(copy.data() + hs, static_cast<int>(size - static_cast<size_t>(hs)))) {
    error = data_error_encrypted;
    PELK_LOG(4, 0) << "ready_queue::queueBuffer - decryption failed";
    return false;
  }
  return true;
}

bool ready_queue::private_copy(buffer_ptr& work) {
  buffer_ptr copy = pool_ != nullptr ? pool_->GetBuffer() : buffer_ptr();
  const size_t front = static_cast<size_t>(work.offset());
  const size_t size = work.payload_size();
  // The copy must hold the bytes in front of the offset as well: an offset of 12 and a payload of
  // 1316 need a buffer of at least 1328 bytes.
  if (copy == nullptr || copy.size() < front + size) {
    PELK_LOG(3, 0) << "ready_queue::queueBuffer - no buffer for a copy of the packet";
    return false;
  }
  // The whole buffer, so the bytes in front of the offset (an MMTP header)
  // stay with the packet.
  std::memcpy(copy.data(), work.data() - front, front + size);
  copy.set_offset(static_cast<int>(front));
  copy.set_payload_size(static_cast<unsigned>(size));
  // The first and discontinuity marks travel with the copy.
  copy.first(work.first());
  copy.discontinuity(work.discontinuity());
  work = copy;
  return true;
}

bool ready_queue::expand(buffer_ptr& work, int hs, data_error& error) {
  // The expander is made on the first compact packet, chosen by use_kompressor at that time; once
  // one exists, a later change of use_kompressor is not followed.
  if (kompressor_ == nullptr && compressor_ == nullptr) {
    if (use_kompressor) {
      kompressor_ = std::make_unique<ts_kompressor>(true);
    } else {
      compressor_ = std::make_unique<ts_compressor>();
    }
  }
  // The expander sees only the body past the native header.
  work.set_offset(work.offset() + hs);
  buffer_ptr out = compressor_ != nullptr ? compressor_->decompress(work) : kompressor_->dekompress(work);
  if (out == nullptr) {
    error = data_error_compression;
    PELK_LOG(4, 0) << "ready_queue::queueBuffer - decompress failed, probably decryption error";
    return false;
  }
  work = out;
  // Moved back by hs, so the result's data again starts hs bytes before the expanded body.
  work.set_offset(work.offset() - hs);
  return true;
}

bool ready_queue::release_legacy(delayed_buffer& d, data_error& error, bool& handed_on) {
  buffer_ptr work = d.packet;
  // The legacy header follows the first GetPayloadStart bytes, which is 2 here.
  const int start = GetPayloadStart();
  // A packet too short for the header is dropped without an error.
  if (static_cast<uint32_t>(start + legacy_payload_header::kSize) > work.payload_size()) return true;
  uint8_t* header = work.data() + start;
  const int mode = legacy_payload_header::cipher_mode(header);
  if (mode != 0 && mode != 3) return true;  // no such cipher mode: dropped
  if (mode == 3 && legacy_payload_header::encrypted(header)) {
    // Encrypted bytes never go on as if they were clear.
    if (decryptor_ == nullptr) {
      error = data_error_encrypted;
      PELK_LOG(4, 0) << "ready_queue::queueBuffer - no decryption for encrypted packet";
      return true;
    }
    // Decrypted in a copy: the received buffer may still be read by the
    // recovery chain.
    if (!private_copy(work)) return true;
    header = work.data() + start;
    uint8_t* body = header + legacy_payload_header::kSize;
    const size_t n = work.payload_size() - static_cast<uint32_t>(start + legacy_payload_header::kSize);
    // The legacy header itself, all kSize bytes, serves as the IV; the body behind it is decrypted
    // in place.
    if (!decryptor_->set_iv(header, legacy_payload_header::kSize) || !decryptor_->decrypt(body, static_cast<int>(n))) {
      error = data_error_encrypted;
      PELK_LOG(4, 0) << "ready_queue::queueBuffer - decryption failed";
      return true;
    }
    if (!looks_like_ts(body, n)) {
      error = data_error_encrypted;
      PELK_LOG(4, 0) << "ready_queue::queueBuffer - decrypted packet is no transport stream, probably wrong key";
      return true;
    }
  }
  // The proxy gets the packet at its original offset; the frames path gets it shifted to the
  // legacy header.
  if (proxy_ != nullptr) {
    d.packet = work;
    proxy_->insert(d);
    handed_on = true;
    return true;
  }
  work.set_offset(work.offset() + start);
  d.packet = work;
  const bool stored = frame_ready(d);
  // Only a mode 3 packet that was not stored stops the release.
  if (mode == 3 && !stored) return false;
  handed_on = true;
  return true;
}

bool ready_queue::frame_ready(delayed_buffer const& d) {
  bool key = false;
  bool eof = false;
  int index = 0;
  if (d.packet != nullptr) {
    if (payload_header_) {
      key = helper_->is_sync(d.packet);
      eof = detect_eof_ && helper_->is_eof(d.packet);
    } else if (d.packet.payload_size() >= static_cast<uint32_t>(legacy_payload_header::kSize)) {
      key = legacy_payload_header::key_frame(d.packet.data());
      eof = legacy_payload_header::eof(d.packet.data());
      index = legacy_payload_header::stream_index(d.packet.data());
    }
  }
  // A handler that takes the frame itself keeps it out of frames_.
  if (handler_ != nullptr && handler_->on_frame(d.packet, key, eof, index, static_cast<unsigned>(d.sequence))) {
    first_frame_ = true;
    return true;
  }
  // Set before the insert: the reader may take the entry at once and must
  // then see it.
  first_frame_ = true;
  // The handler hears on_first_frame when the frames_ insert returns 1.
  if (frames_ != nullptr && frames_->insert(d) == 1 && handler_ != nullptr) handler_->on_first_frame();
  return true;
}

buffer_ptr ready_queue::GetPacket(bool* key, int* remaining, bool* eof, int* stream_index, bool* discontinuity,
                                  bool* mmt, unsigned short* sequence) {
  if (frames_ == nullptr) return buffer_ptr();
  if (mmt != nullptr) *mmt = mmt_;
  auto [found, d] = frames_->read(remaining);
  if (!found || d.packet == nullptr) return buffer_ptr();
  if (discontinuity != nullptr) *discontinuity = d.packet.discontinuity();
  // Only the low 16 bits of the sequence are reported: 65537 becomes 1.
  if (sequence != nullptr) *sequence = static_cast<unsigned short>(d.sequence & 0xFFFF);
  buffer_ptr packet = d.packet;
  bool k = false;
  bool e = false;
  int index = 0;
  if (payload_header_) {
    // The returned packet's offset is moved past the header, so its data starts at the payload.
    packet.set_offset(helper_->set_offset(packet, &k, &e, &index));
  } else if (packet.payload_size() >= static_cast<uint32_t>(legacy_payload_header::kSize)) {
    k = legacy_payload_header::key_frame(packet.data());
    e = legacy_payload_header::eof(packet.data());
    index = legacy_payload_header::stream_index(packet.data());
    packet.set_offset(packet.offset() + legacy_payload_header::kSize);
  }
  if (key != nullptr) *key = k;
  if (eof != nullptr) *eof = e;
  if (stream_index != nullptr) *stream_index = index;
  // A stream index that differs from the last one read raises on_migrate_done.
  if (index != last_stream_index_) {
    last_stream_index_ = index;
    if (handler_ != nullptr) handler_->on_migrate_done(index);
  }
  return packet;
}

void ready_queue::mark_started() {
  // started fires once for the queue's life; clear does not reset it.
  if (started_) return;
  started_ = true;
  if (handler_ != nullptr) handler_->started();
}

// The base reports -1 for buffer information, and start and stop succeed without doing anything.
double ready_queue::buffer_fullness(unsigned&, double*, int*) { return -1.0; }
int64_t ready_queue::buffered_bytes() { return -1; }
bool ready_queue::start() { return true; }
bool ready_queue::stop() { return true; }

bool ready_queue::clear() {
  first_frame_ = false;
  // frames_ is replaced by an empty queue of the same capacity; held packets stay.
  if (frames_ != nullptr) frames_ = std::make_unique<frames_queue>(static_cast<int>(capacity_));
  return true;
}

bool ready_queue::seek(pelk::seek_mode, unsigned long long) {
  // Held packets are dropped and false is returned; frames_ is left as it is.
  hold_.clear();
  return false;
}

void ready_queue::set_expected(int) {}
int ready_queue::GetPayloadStart() { return 2; }
bool ready_queue::getFirstFrame() { return first_frame_; }

void ready_queue::buffer_status(int& a, int& b, int& c) {
  // There are no buffer positions to report, so all three are 0.
  a = 0;
  b = 0;
  c = 0;
}

uint64_t ready_queue::expansion_failures() const {
  // The sum of the refusals of whichever expanders exist, which is 0 before the first compact
  // packet.
  return (kompressor_ != nullptr ? kompressor_->refused() : 0) + (compressor_ != nullptr ? compressor_->refused() : 0);
}
