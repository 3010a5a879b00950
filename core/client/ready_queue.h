#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/client/delayed_buffer.h"
#include "core/client/frames_queue.h"
#include "core/client/ready_queue_handler.h"
#include "core/client/ready_queue_helper.h"
#include "core/client/ts_compressor.h"
#include "core/client/ts_kompressor.h"
#include "core/client/ts_proxy_queue.h"
#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/common/encryption.h"
#include "core/network/data_error.h"
#include "core/network/latency_mode.h"
#include "core/network/seek_mode.h"
#include "core/recovery/chain_clock.h"

// Holds a connection's payload packets until their due time (set by the
// latency, by latency mode), drops those that became too late, and on
// release decrypts them, expands a compact transport stream and offers them
// to the owner, else stores them in the frames queue for the reader's
// GetPacket; in the proxy form it hands them to the transport-stream output.
// Threads: queueBuffer, set_decryption, clear, seek and destruction on the
// connection's worker thread; GetPacket on the reader thread. The frames
// queue is the only thing both touch (single producer, single consumer); the
// class takes no lock, and the owner keeps clear and GetPacket apart.
class ready_queue {
 public:
  using delayed_buffer = ::delayed_buffer;
  static constexpr unsigned kMinCapacity = 2048;

  // The plain form. latency_ms x 90 is the latest lateness a held packet
  // may have; capacity below 2048 gives 2048.
  ready_queue(ready_queue_handler* handler, bool payload_header, std::shared_ptr<chunked_buffer_pool> pool,
              pelk::latency_mode mode, bool detect_eof, unsigned latency_ms, unsigned capacity, bool mmt,
              const chain_clock& clock = chain_clock::system());
  // The transport-stream proxy form: released packets go to a
  // ts_proxy_queue on service; no frames queue, no end-of-file detection.
  ready_queue(ready_queue_handler* handler, boost::asio::io_context& service, boost::asio::ip::udp::endpoint target,
              std::string const& local_address, std::string const& file_prefix, bool payload_header,
              std::shared_ptr<chunked_buffer_pool> pool, pelk::latency_mode mode, unsigned latency_ms,
              const chain_clock& clock = chain_clock::system());
  virtual ~ready_queue();
  ready_queue(const ready_queue&) = delete;
  ready_queue& operator=(const ready_queue&) = delete;

  // A cipher of type ("aes128", "aes192", "aes256") keyed with the hex key
  // replaces the held one; false, with no decryptor held, when none can be
  // built.
  virtual bool set_decryption(std::string const& type, std::string const& key);
  // Takes ownership of cipher (may be null); true when not null.
  virtual bool set_decryption(encryption* cipher);
  // A stream's own key (16, 24 or 32 bytes) makes an AES counter-mode
  // cipher of that size; false, with no decryptor held, for any other key.
  bool set_stream_key(std::vector<unsigned char> const& key);
  // Queues one packet (null: only releases what is due) with its two due
  // times (90 kHz; 0: now) and releases what is due. error is set when a
  // released packet was encrypted without a decryptor or did not decrypt
  // (35) or its compact form did not expand (21); that packet is dropped.
  // False when a release was refused (the rest wait for the next call).
  virtual bool queueBuffer(buffer_ptr const& packet, int sequence, bool progressive, data_error& error,
                           long long release_time_1, long long release_time_2);
  virtual double buffer_fullness(unsigned& value, double* ratio, int* count);
  virtual int64_t buffered_bytes();
  virtual bool start();
  virtual bool stop();
  // Empties the frames queue (not the hold list) and clears the first-frame
  // flag. Not while a GetPacket runs.
  virtual bool clear();
  // Empties the hold list; false (this class does not seek).
  virtual bool seek(pelk::seek_mode mode, unsigned long long position);
  virtual void set_expected(int expected);
  // Moves packets, in order, to the end of the hold list (a switched-in
  // source's packets, received while it synchronised); one without a
  // release time is due now. Worker thread.
  void append_held(std::list<delayed_buffer>& packets);
  // Reader thread: the oldest released packet with its offset at the
  // transport-stream payload, or a null handle. Each output is optional.
  virtual buffer_ptr GetPacket(bool* key, int* remaining, bool* eof, int* stream_index, bool* discontinuity,
                               bool* mmt, unsigned short* sequence);
  virtual int GetPayloadStart();
  virtual bool getFirstFrame();
  virtual void buffer_status(int& a, int& b, int& c);
  // Offers a released packet to the owner, else stores it for the reader.
  virtual bool frame_ready(delayed_buffer const& d);

  // The release step of one packet: decrypt, expand, hand on.
  bool handle_ready_buffer(delayed_buffer& d, data_error& error);

  uint32_t last_sequence() const { return last_sequence_; }
  uint64_t late_drops() const { return late_drops_; }
  size_t held() const { return hold_.size(); }
  // Microseconds on the queue's clock until the oldest held packet is due
  // (0 when it is due already); -1 when none is held. Worker thread.
  int64_t next_release_us() const;
  // Datagrams the compact decoders refused.
  uint64_t expansion_failures() const;

  // True selects the control-byte compact form, false the run-length form;
  // set by the owner before the first packet.
  bool use_kompressor = false;
  // Set by the owner when its source reports the stream's last sequence.
  bool expected_last_pending = false;
  uint32_t expected_last_sequence = 0;
  // A progressive packet with the end-of-file bit has been released.
  bool eof_seen = false;

 protected:
  // For derived queues that keep packets their own way.
  ready_queue_handler* handler() const { return handler_; }
  encryption* decryptor() const { return decryptor_.get(); }
  const chain_clock& clock() const { return clock_; }
  bool has_payload_header() const { return payload_header_; }
  bool is_mmt() const { return mmt_; }
  void set_first_frame(bool v) { first_frame_ = v; }
  // Marks the queue started and tells the handler, the first time only.
  void mark_started();

 private:
  // The payload-header path of handle_ready_buffer; false stops the release.
  bool release_with_header(delayed_buffer& d, data_error& error, bool& handed_on);
  bool release_legacy(delayed_buffer& d, data_error& error, bool& handed_on);
  bool decrypt_copy(buffer_ptr& work, const uint8_t* seed, int hs, data_error& error);
  // Replaces work by a copy in a pool buffer (the bytes in front of its
  // offset too); false, logged, when the pool has none that fits.
  bool private_copy(buffer_ptr& work);
  bool expand(buffer_ptr& work, int hs, data_error& error);
  int64_t now() const { return clock_.query_90khz(); }
  // The hold list's ends: a packet goes into a spare node when there is one,
  // and a released or dropped packet's node becomes spare, so holding
  // allocates only while the list grows deeper than it was.
  void hold(delayed_buffer&& d);
  void retire_front();

  uint32_t last_sequence_ = 0;
  std::list<delayed_buffer> hold_;
  std::list<delayed_buffer> spare_;  // empty nodes for hold_
  std::atomic<bool> first_frame_{false};  // written by the worker, read by any thread
  std::unique_ptr<frames_queue> frames_;
  std::shared_ptr<ts_proxy_queue> proxy_;
  std::shared_ptr<encryption> decryptor_;
  uint32_t latency_;  // 90 kHz ticks
  uint64_t late_drops_ = 0;
  bool started_ = false;
  bool payload_header_;
  bool detect_eof_;
  std::shared_ptr<chunked_buffer_pool> pool_;
  ready_queue_handler* handler_;
  std::unique_ptr<ts_kompressor> kompressor_;
  std::unique_ptr<ts_compressor> compressor_;
  bool mmt_;
  std::shared_ptr<ready_queue_helper> helper_;
  int last_stream_index_ = 0;  // read and written by GetPacket only
  pelk::latency_mode mode_;
  unsigned capacity_;
  const chain_clock& clock_;
};
