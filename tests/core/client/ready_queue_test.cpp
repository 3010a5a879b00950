#include "core/client/ready_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <set>
#include <thread>
#include <vector>

#include "core/client/payload_header.h"
#include "core/client/release_timer.h"
#include "core/common/openssl_aes_encryption.h"
#include "core/recovery/receiver_fec.h"
#include "tests/core/client/compact_encoders.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/udp_test_peer.h"
#include "tools/broadcaster/native_fec_encoder.h"

namespace {

using pelk_test::bytes;

constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f";
constexpr int kFront = 12;  // bytes in front of the handle's offset (the stripped packet header)

struct recorder : ready_queue_handler {
  void started() override { ++started_calls; }
  bool on_file_part(buffer_ptr const&, unsigned) override { return false; }
  bool on_frame(buffer_ptr const&, bool key, bool, int, unsigned sequence) override {
    offered.push_back(sequence);
    keys.push_back(key);
    return consume;
  }
  void on_rate_adjust(double) override {}
  void on_migrate_done(int index) override { migrations.push_back(index); }
  void on_last_packet() override { ++last_packets; }
  void on_first_frame() override { ++first_frames; }
  void on_no_frames() override {}

  bool consume = false;
  int started_calls = 0;
  int first_frames = 0;
  int last_packets = 0;
  std::vector<unsigned> offered;
  std::vector<bool> keys;
  std::vector<int> migrations;
};

std::shared_ptr<chunked_buffer_pool> make_pool() {
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 64, true);
  pool->set_size(64, 0);
  return pool;
}

// A received packet: kFront bytes, then (at the offset) header and payload.
buffer_ptr make_packet(const bytes& header, const bytes& payload) {
  buffer_ptr p(new buffer_impl(1452));
  std::memset(p.data(), 0xC5, kFront);
  p.set_offset(kFront);
  std::memcpy(p.data(), header.data(), header.size());
  if (!payload.empty()) std::memcpy(p.data() + header.size(), payload.data(), payload.size());
  p.set_payload_size(static_cast<unsigned>(header.size() + payload.size()));
  return p;
}

bytes ts_bytes(size_t packets, uint8_t fill) {
  bytes b(packets * 188, fill);
  for (size_t i = 0; i < b.size(); i += 188) b[i] = 0x47;
  return b;
}

bytes payload_of(const buffer_ptr& p) { return bytes(p.data(), p.data() + p.payload_size()); }

bytes data_file(const std::string& name) { return pelk_test::read_file(std::string(PELK_TEST_DATA_DIR) + "/" + name); }

struct fixture {
  explicit fixture(pelk::latency_mode mode, unsigned latency_ms = 2000, bool payload_header = true, bool mmt = false)
      : queue(&handler, payload_header, make_pool(), mode, false, latency_ms, 0, mmt, clock) {}
  bool put(const buffer_ptr& p, int seq, long long t1 = 0, long long t2 = 0) {
    return queue.queueBuffer(p, seq, false, error, t1, t2);
  }
  buffer_ptr get() { return queue.GetPacket(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }
  int64_t at(int64_t ms) const { return (clock.ms + ms) * 90; }

  pelk_test::manual_clock clock;
  recorder handler;
  data_error error = data_error_none;
  ready_queue queue;
};

// Due times under the three latency modes: the first release time in mode 1,
// the second in mode 2 (0: due now), none in the dynamic mode.
TEST(ready_queue, release_at_due_time_by_latency_mode) {
  struct Case {
    pelk::latency_mode mode;
    int t1_ms;  // -1: 0 is passed
    int t2_ms;
    int release_ms;
  };
  const Case kCases[] = {{pelk::dynamic_latency, 100, 300, 0}, {pelk::increase_on_errors, 100, 300, 100},
                         {pelk::static_latency, 100, 300, 300},  {pelk::increase_on_errors, -1, 300, 0},
                         {pelk::static_latency, 100, -1, 0}};
  for (const auto& c : kCases) {
    fixture f(c.mode);
    const long long t1 = c.t1_ms < 0 ? 0 : f.at(c.t1_ms);
    const long long t2 = c.t2_ms < 0 ? 0 : f.at(c.t2_ms);
    ASSERT_TRUE(f.put(make_packet({0x00}, ts_bytes(1, 1)), 5, t1, t2));
    if (c.release_ms > 0) {
      EXPECT_EQ(f.get(), nullptr) << c.mode;
      EXPECT_EQ(f.queue.held(), 1u);
      f.clock.ms += c.release_ms - 1;
      f.put(buffer_ptr(), 0);
      EXPECT_EQ(f.get(), nullptr) << c.mode;
      f.clock.ms += 1;
      f.put(buffer_ptr(), 0);  // a null packet only releases
    }
    EXPECT_EQ(f.queue.held(), 0u) << c.mode;
    buffer_ptr p = f.get();
    ASSERT_NE(p, nullptr) << c.mode;
    EXPECT_EQ(payload_of(p), ts_bytes(1, 1));
    EXPECT_EQ(f.queue.last_sequence(), 5u);
    EXPECT_EQ(f.handler.started_calls, 1);
  }
}

TEST(ready_queue, late_packets_are_dropped_unless_latency_is_zero) {
  struct Case {
    unsigned latency_ms;
    int late_ms;
    bool dropped;
  };
  const Case kCases[] = {{2000, 2000, false}, {2000, 2001, true}, {0, 60000, false}};
  for (const auto& c : kCases) {
    fixture f(pelk::static_latency, c.latency_ms);
    f.put(make_packet({0x00}, ts_bytes(1, 2)), 1, 0, f.at(10));
    f.clock.ms += 10 + c.late_ms;
    f.put(buffer_ptr(), 0);
    EXPECT_EQ(f.queue.late_drops(), c.dropped ? 1u : 0u) << c.latency_ms << " " << c.late_ms;
    EXPECT_EQ(f.get() == nullptr, c.dropped);
    EXPECT_EQ(f.queue.held(), 0u);
  }
}

TEST(ready_queue, releases_in_arrival_order) {
  fixture f(pelk::static_latency);
  f.put(make_packet({0x00}, ts_bytes(1, 1)), 1, 0, f.at(100));
  f.put(make_packet({0x00}, ts_bytes(1, 2)), 2, 0, f.at(50));
  f.clock.ms += 60;
  f.put(buffer_ptr(), 0);
  EXPECT_EQ(f.get(), nullptr);  // the second waits behind the first
  f.clock.ms += 40;
  f.put(buffer_ptr(), 0);
  EXPECT_EQ(payload_of(f.get()), ts_bytes(1, 1));
  EXPECT_EQ(payload_of(f.get()), ts_bytes(1, 2));
}

// The wait until the oldest held packet is due, which the release timer
// follows: the head's due time, not the earliest of all.
TEST(ready_queue, next_release_follows_the_oldest_held_packet) {
  fixture f(pelk::static_latency);
  EXPECT_EQ(f.queue.next_release_us(), -1);
  f.put(make_packet({0x00}, ts_bytes(1, 1)), 1, 0, f.at(100));
  f.put(make_packet({0x00}, ts_bytes(1, 2)), 2, 0, f.at(50));
  EXPECT_EQ(f.queue.next_release_us(), 100000);
  f.clock.ms += 99;
  EXPECT_EQ(f.queue.next_release_us(), 1000);
  f.clock.ms += 2;
  EXPECT_EQ(f.queue.next_release_us(), 0);  // due, not yet released
  f.put(buffer_ptr(), 0);
  EXPECT_EQ(f.queue.next_release_us(), -1);
}

TEST(ready_queue, seek_empties_the_hold_list_and_clear_the_frames_queue) {
  fixture f(pelk::static_latency);
  f.put(make_packet({0x00}, ts_bytes(1, 1)), 1, 0, f.at(0));
  f.put(make_packet({0x00}, ts_bytes(1, 2)), 2, 0, f.at(100));
  EXPECT_TRUE(f.queue.getFirstFrame());
  EXPECT_FALSE(f.queue.seek(pelk::seek_byte_offset, 0));
  EXPECT_EQ(f.queue.held(), 0u);
  EXPECT_TRUE(f.queue.clear());
  EXPECT_FALSE(f.queue.getFirstFrame());
  EXPECT_EQ(f.get(), nullptr);
  f.clock.ms += 200;
  f.put(buffer_ptr(), 0);
  EXPECT_EQ(f.get(), nullptr);
}

TEST(ready_queue, reader_events_and_packet_fields) {
  fixture f(pelk::dynamic_latency);
  f.put(make_packet({0x04}, ts_bytes(1, 1)), 0x12345);
  EXPECT_EQ(f.handler.first_frames, 1);
  f.put(make_packet({0x01, 0x00}, ts_bytes(1, 2)), 7);
  EXPECT_EQ(f.handler.first_frames, 1);
  EXPECT_EQ(f.handler.keys, (std::vector<bool>{true, false}));

  bool key = false, eof = true, discontinuity = true, mmt = true;
  int remaining = -1, index = -1;
  unsigned short sequence = 0;
  buffer_ptr p = f.queue.GetPacket(&key, &remaining, &eof, &index, &discontinuity, &mmt, &sequence);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(key);
  EXPECT_FALSE(eof);
  EXPECT_EQ(remaining, 1);
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(discontinuity);
  EXPECT_FALSE(mmt);
  EXPECT_EQ(sequence, 0x2345);
  EXPECT_EQ(payload_of(p), ts_bytes(1, 1));
  p = f.queue.GetPacket(&key, &remaining, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(key);
  EXPECT_EQ(payload_of(p), ts_bytes(1, 2));  // two header bytes skipped
  EXPECT_EQ(remaining, 0);
  f.put(make_packet({0x00}, ts_bytes(1, 3)), 8);
  EXPECT_EQ(f.handler.first_frames, 2);  // empty again, so reported again

  // The owner may consume a packet: it is not stored.
  f.handler.consume = true;
  f.put(make_packet({0x00}, ts_bytes(1, 4)), 9);
  f.get();
  EXPECT_EQ(f.get(), nullptr);
  EXPECT_EQ(f.handler.started_calls, 1);

  // The expected last sequence; -333 is no sequence.
  f.queue.expected_last_pending = true;
  f.queue.expected_last_sequence = 10;
  f.put(make_packet({0x00}, ts_bytes(1, 5)), delayed_buffer::kNoSequence);
  EXPECT_EQ(f.queue.last_sequence(), 9u);
  f.put(make_packet({0x00}, ts_bytes(1, 5)), 10);
  EXPECT_EQ(f.handler.last_packets, 1);
  EXPECT_FALSE(f.queue.expected_last_pending);
}

TEST(ready_queue, payload_header_lengths) {
  struct Case {
    bytes header;
    bool progressive;
    int length;
  };
  const Case kCases[] = {{{0x13, 0, 0, 0xC0}, false, 12}, {{0x13, 0, 0, 0xC0}, true, 13}, {{0x00}, false, 1},
                         {{0x02, 0, 0}, true, 4},         {{0x10}, false, 6},             {{0x03, 0}, false, -1}};
  pelk_ready_queue_helper helper;
  for (const auto& c : kCases) {
    delayed_buffer d{0, 1, c.progressive, make_packet(c.header, {})};
    EXPECT_EQ(helper.get_header_size(d), c.length) << int(c.header[0]) << " " << c.progressive;
  }
}

// The legacy 16-byte header: stream index and end-of-file bit for the
// reader, cipher modes 0 and 3 only, encrypted bytes never handed on as clear.
TEST(ready_queue, legacy_header) {
  fixture f(pelk::dynamic_latency, 2000, false);
  bytes h0(18, 0);  // prefix, then the header
  bytes h3 = h0;
  h3[2 + 4] = 3 << 3 | 0x04;  // index 3, end of file
  f.put(make_packet(h0, ts_bytes(1, 1)), 1);
  f.put(make_packet(h3, ts_bytes(1, 2)), 2);
  bytes h_mode1 = h0;
  h_mode1[2] = 0x10;
  f.put(make_packet(h_mode1, ts_bytes(1, 3)), 3);
  EXPECT_EQ(f.error, data_error_none);
  bytes h_encrypted = h0;
  h_encrypted[2] = 0x38;  // mode 3, encrypted
  f.put(make_packet(h_encrypted, ts_bytes(1, 4)), 4);
  EXPECT_EQ(f.error, data_error_encrypted);

  EXPECT_EQ(payload_of(f.get()), ts_bytes(1, 1));
  bool eof = false;
  int index = 0;
  buffer_ptr p = f.queue.GetPacket(nullptr, nullptr, &eof, &index, nullptr, nullptr, nullptr);
  EXPECT_EQ(payload_of(p), ts_bytes(1, 2));
  EXPECT_TRUE(eof);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(f.handler.migrations, std::vector<int>{3});
  EXPECT_EQ(f.get(), nullptr);
}

// Decryption against `openssl enc -aes-128-ctr` references made by
// tests/data/crypto/make_ready_queue_refs.sh: the vector is the 5-byte seed,
// three zero bytes, the seed again, three zero bytes.
TEST(ready_queue, decrypts_with_the_seed_vector) {
  const bytes ts = data_file("ts/compact_low_pids.ts");
  ASSERT_GE(ts.size(), 1316u);
  const bytes plain(ts.begin(), ts.begin() + 1316);
  for (const char* seed_hex : {"a1b2c3d4e5", "ffffffffff"}) {
    const bytes cipher = data_file(std::string("crypto/ready_queue_ctr_") + seed_hex + ".bin");
    ASSERT_EQ(cipher.size(), 1316u);
    bytes seed;
    ASSERT_TRUE(encryption::hex2bin(seed_hex, seed));
    fixture f(pelk::dynamic_latency);
    ASSERT_TRUE(f.queue.set_decryption("aes128", kKey));
    bytes header{0x15, 0x00};  // code 1, key frame, encrypted
    header.insert(header.end(), seed.begin(), seed.end());
    buffer_ptr received = make_packet(header, cipher);
    f.put(received, 1);
    EXPECT_EQ(f.error, data_error_none);
    buffer_ptr p = f.get();
    ASSERT_NE(p, nullptr) << seed_hex;
    EXPECT_EQ(payload_of(p), plain) << seed_hex;
    EXPECT_EQ(bytes(received.data() + 7, received.data() + 7 + 1316), cipher);  // received bytes untouched
  }
}

TEST(ready_queue, wrong_or_missing_key_is_reported_not_handed_on) {
  pelk_test::log_capture logs(4);
  const bytes cipher = data_file("crypto/ready_queue_ctr_a1b2c3d4e5.bin");
  const bytes header{0x10, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
  struct Case {
    const char* name;
    const char* key;  // null: no decryptor
    const char* log;
  };
  const Case kCases[] = {
      {"no decryptor", nullptr, "ready_queue::queueBuffer - no decryption for encrypted packet"},
      {"wrong key", "0f0e0d0c0b0a09080706050403020100", "probably wrong key"},
  };
  for (const auto& c : kCases) {
    fixture f(pelk::dynamic_latency);
    if (c.key != nullptr) {
      ASSERT_TRUE(f.queue.set_decryption("aes128", c.key));
    }
    EXPECT_TRUE(f.put(make_packet(header, cipher), 1));
    EXPECT_EQ(f.error, data_error_encrypted) << c.name;
    EXPECT_EQ(f.get(), nullptr) << c.name;
    EXPECT_TRUE(logs.contains(c.log)) << c.name;
    EXPECT_EQ(f.handler.started_calls, 0);
  }
  fixture f(pelk::dynamic_latency);
  EXPECT_FALSE(f.queue.set_decryption("aes128", "00"));
  EXPECT_TRUE(logs.contains("ready_queue::set_decryption - failed to create decryption object. Encryption type: aes128"));
  EXPECT_FALSE(f.queue.set_decryption(nullptr));
}

// A first failure in one call is not cleared by a clean packet after it.
TEST(ready_queue, first_error_of_a_call_is_kept) {
  fixture f(pelk::static_latency);
  f.put(make_packet({0x10, 1, 2, 3, 4, 5}, ts_bytes(1, 1)), 1, 0, f.at(10));
  f.put(make_packet({0x00}, ts_bytes(1, 2)), 2, 0, f.at(10));
  EXPECT_EQ(f.error, data_error_none);
  f.clock.ms += 10;
  f.put(buffer_ptr(), 0);
  EXPECT_EQ(f.error, data_error_encrypted);
  EXPECT_EQ(payload_of(f.get()), ts_bytes(1, 2));
}

// Compact payloads expand behind their header, clear or encrypted, with
// either form; garbage from a wrong key fails as error 21.
TEST(ready_queue, expands_compact_payloads) {
  const bytes ts = data_file("ts/compact_low_pids.ts");
  const bytes seed{9, 8, 7, 6, 5};
  unsigned char iv[16] = {0};
  std::memcpy(iv, seed.data(), 5);
  std::memcpy(iv + 8, seed.data(), 5);
  for (bool kompressor : {true, false}) {
    for (bool encrypted : {false, true}) {
      fixture f(pelk::dynamic_latency);
      f.queue.use_kompressor = kompressor;
      ASSERT_TRUE(f.queue.set_decryption("aes128", kKey));
      openssl_aes_encryption aes(openssl_aes_encryption::AES_128);
      bytes key;
      encryption::hex2bin(kKey, key);
      aes.set_key(key.data(), 16);
      pelk_test::kompressor_encoder enc;
      bytes out;
      for (size_t i = 0; i + 7 <= ts.size() / 188; i += 7) {
        bytes compact = kompressor ? enc.encode(ts.data() + i * 188, 7)
                                   : pelk_test::compressor_encode_packets(ts.data() + i * 188, 7);
        bytes header{static_cast<uint8_t>(0x08 | (encrypted ? 0x10 : 0))};
        if (encrypted) {
          header.insert(header.end(), seed.begin(), seed.end());
          aes.set_iv(iv, 16);
          aes.encrypt(compact.data(), static_cast<int>(compact.size()));
        }
        f.put(make_packet(header, compact), static_cast<int>(i));
        ASSERT_EQ(f.error, data_error_none) << i;
        buffer_ptr p = f.get();
        ASSERT_NE(p, nullptr);
        const bytes got = payload_of(p);
        out.insert(out.end(), got.begin(), got.end());
      }
      EXPECT_EQ(out, bytes(ts.begin(), ts.begin() + static_cast<long>(out.size())))
          << kompressor << " " << encrypted;
      EXPECT_EQ(out.size(), ts.size() / 188 / 7 * 7 * 188);
    }
  }
  // Wrong key under a compact payload.
  pelk_test::log_capture logs(4);
  fixture f(pelk::dynamic_latency);
  ASSERT_TRUE(f.queue.set_decryption("aes128", "ffeeddccbbaa99887766554433221100"));
  bytes compact = pelk_test::compressor_encode_packets(ts.data(), 7);
  bytes header{0x18, 1, 2, 3, 4, 5};
  f.put(make_packet(header, compact), 1);
  EXPECT_EQ(f.error, data_error_compression);
  EXPECT_EQ(f.get(), nullptr);
  EXPECT_TRUE(logs.contains("ready_queue::queueBuffer - decompress failed, probably decryption error"));
}

// The recovery chain keeps the handles it released to rebuild a lost packet
// of the same block later: neither the in-place expansion nor the legacy
// decryption may change the received bytes.
TEST(ready_queue, received_bytes_stay_for_recovery) {
  const bytes ts = data_file("ts/compact_low_pids.ts");
  {
    fixture f(pelk::dynamic_latency);
    f.queue.use_kompressor = true;
    pelk_test::kompressor_encoder enc;
    const bytes compact = enc.encode(ts.data(), 7);
    buffer_ptr received = make_packet({0x08}, compact);
    const bytes before(received.data() - kFront, received.data() + received.payload_size());
    f.put(received, 1);
    ASSERT_EQ(f.error, data_error_none);
    EXPECT_EQ(payload_of(f.get()), bytes(ts.begin(), ts.begin() + 7 * 188));
    EXPECT_EQ(bytes(received.data() - kFront, received.data() + received.payload_size()), before);
  }
  {
    fixture f(pelk::dynamic_latency, 2000, false);
    ASSERT_TRUE(f.queue.set_decryption("aes128", kKey));
    bytes header(18, 0);
    header[2] = 0x38;  // mode 3, encrypted; the 16 header bytes are the vector
    for (int i = 3; i < 18; ++i) header[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
    header[2 + 4] = 0;
    openssl_aes_encryption aes(openssl_aes_encryption::AES_128);
    bytes key;
    encryption::hex2bin(kKey, key);
    aes.set_key(key.data(), 16);
    aes.set_iv(header.data() + 2, 16);
    bytes cipher = ts_bytes(2, 9);
    aes.encrypt(cipher.data(), static_cast<int>(cipher.size()));
    buffer_ptr received = make_packet(header, cipher);
    const bytes before(received.data() - kFront, received.data() + received.payload_size());
    f.put(received, 1);
    ASSERT_EQ(f.error, data_error_none);
    buffer_ptr p = f.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(payload_of(p), ts_bytes(2, 9));
    EXPECT_EQ(bytes(received.data() - kFront, received.data() + received.payload_size()), before);
  }
}

// MMT flavour: a file-delivery packet passes unchanged behind its 12-byte
// header, with the end-of-file bit and the random access point for the reader.
TEST(ready_queue, mmt_file_delivery_packets) {
  fixture f(pelk::dynamic_latency, 2000, true, true);
  bytes mmtp(14, 0);
  mmtp[0] = 0x42;  // version 01, RAP
  mmtp[1] = 0x01;  // generic file delivery
  bytes gfd(12, 0);
  gfd[0] = 0x20;  // B: end of file
  buffer_ptr p(new buffer_impl(1452));
  std::memcpy(p.data(), mmtp.data(), mmtp.size());
  std::memcpy(p.data() + 14, gfd.data(), gfd.size());
  const bytes ts = ts_bytes(2, 4);
  std::memcpy(p.data() + 26, ts.data(), ts.size());
  p.set_offset(14);
  p.set_payload_size(static_cast<unsigned>(12 + ts.size()));
  f.put(p, 1);
  EXPECT_EQ(f.error, data_error_none);
  bool key = false, eof = false, mmt = false;
  buffer_ptr out = f.queue.GetPacket(&key, nullptr, &eof, nullptr, nullptr, &mmt, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(payload_of(out), ts);
  EXPECT_TRUE(key);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(mmt);
}

// The proxy form hands every released packet to the transport-stream output
// (loopback UDP and a file) and keeps nothing for the reader.
TEST(ready_queue, proxy_form_delivers_to_udp_and_file) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "pelk_rq_XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  pelk_test::udp_test_peer receiver;
  boost::asio::io_context io;
  pelk_test::manual_clock clock;
  recorder handler;
  const bytes ts = data_file("ts/compact_low_pids.ts");
  {
    ready_queue q(&handler, io, receiver.local_endpoint(), "", (dir / "copy").string(), true, make_pool(),
                  pelk::static_latency, 1000, clock);
    ASSERT_TRUE(q.set_decryption("aes128", kKey));
    data_error error = data_error_none;
    const bytes cipher = data_file("crypto/ready_queue_ctr_a1b2c3d4e5.bin");
    q.queueBuffer(make_packet({0x10, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5}, cipher), 1, false, error, 0, 0);
    q.queueBuffer(make_packet({0x08}, pelk_test::compressor_encode_packets(ts.data() + 1316, 7)), 2, false, error,
                  0, 0);
    EXPECT_EQ(error, data_error_none);
    EXPECT_EQ(q.GetPacket(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(handler.started_calls, 1);
    for (int i = 0; i < 2; ++i) {
      bytes got;
      boost::asio::ip::udp::endpoint from;
      ASSERT_TRUE(receiver.receive(got, from, 2000));
      EXPECT_EQ(got, bytes(ts.begin() + i * 1316, ts.begin() + (i + 1) * 1316)) << i;
    }
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(pelk_test::read_file(files[0].string()), bytes(ts.begin(), ts.begin() + 2632));
  fs::remove_all(dir);
}

// The worker thread queues while the reader thread takes: every packet once,
// in order (the frames queue is the only thing the two share).
TEST(ready_queue, worker_and_reader_threads) {
  fixture f(pelk::dynamic_latency);
  constexpr int kCount = 2000;  // below the capacity: no overflow drop
  std::thread worker([&] {
    data_error error = data_error_none;
    for (int i = 0; i < kCount; ++i) f.queue.queueBuffer(make_packet({0x00}, ts_bytes(1, 1)), i, false, error, 0, 0);
  });
  int next = 0;
  while (next < kCount) {
    unsigned short sequence = 0;
    buffer_ptr p = f.queue.GetPacket(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &sequence);
    if (p == nullptr) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(sequence, static_cast<unsigned short>(next));
    EXPECT_TRUE(f.queue.getFirstFrame());
    ++next;
  }
  worker.join();
}

// Between packets and ticks, the release timer wakes the worker when the
// oldest held packet falls due and lets its owner release it; nothing held
// arms nothing, and a timer destroyed while armed calls nobody.
TEST(release_timer, releases_the_oldest_held_packet_when_due) {
  auto worker = std::make_shared<worker_thread>(true, 100, false, nullptr, "test");
  worker->start();
  fixture f(pelk::static_latency);
  int calls = 0;
  release_timer timer(*worker, [&] {
    ++calls;
    f.clock.ms += 2;  // the queue's clock stands still unless moved
    f.put(buffer_ptr(), 0);
  });
  timer.follow(f.queue);
  EXPECT_FALSE(timer.armed());  // nothing held

  f.put(make_packet({0x00}, ts_bytes(1, 1)), 1, 0, f.at(2));
  timer.follow(f.queue);
  EXPECT_TRUE(timer.armed());
  EXPECT_EQ(calls, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  worker->run_cycle();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(timer.armed());
  EXPECT_EQ(payload_of(f.get()), ts_bytes(1, 1));

  auto doomed = std::make_unique<release_timer>(*worker, [&] { ++calls; });
  f.put(make_packet({0x00}, ts_bytes(1, 2)), 2, 0, f.at(1));
  doomed->follow(f.queue);
  EXPECT_TRUE(doomed->armed());
  doomed.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  worker->run_cycle();
  worker->stop();
  EXPECT_EQ(calls, 1);
}

// The receive chain hands the ready queue a view (past the 12-byte packet
// header) of the very buffer the FEC receiver keeps as a symbol of its
// block. Packets released (decrypted, expanded) before the block's FEC
// packets arrive must leave that buffer as sent, or the packets the block
// rebuilds later come out of wrong bytes. In every latency mode here the
// packet is due at once, so it is released while it is queued.
TEST(ready_queue, packets_released_before_their_fec_still_rebuild_the_block) {
  enum class form { clear, encrypted, compact, encrypted_compact, legacy_encrypted };
  struct release_case {
    const char* name;
    form payload;
    bool kompressor;
    pelk::latency_mode mode;
  };
  const release_case kCases[] = {
      {"encrypted, dynamic", form::encrypted, false, pelk::dynamic_latency},
      {"encrypted, static", form::encrypted, false, pelk::static_latency},
      {"encrypted, on errors", form::encrypted, false, pelk::increase_on_errors},
      {"kompressed, dynamic", form::compact, true, pelk::dynamic_latency},
      {"compressed, dynamic", form::compact, false, pelk::dynamic_latency},
      {"encrypted kompressed, dynamic", form::encrypted_compact, true, pelk::dynamic_latency},
      {"encrypted compressed, static", form::encrypted_compact, false, pelk::static_latency},
      {"legacy encrypted, dynamic", form::legacy_encrypted, false, pelk::dynamic_latency},
      {"clear, dynamic", form::clear, false, pelk::dynamic_latency},
  };
  constexpr unsigned kHeader = 12;  // the native packet header the receive chain strips
  constexpr int kBlock = 6;
  constexpr uint16_t kFirst = 300;
  const std::set<int> kLost = {2, 4};
  const bytes ts = data_file("ts/compact_low_pids.ts");
  ASSERT_GE(ts.size(), static_cast<size_t>(kBlock) * 7 * 188);
  bytes key;
  ASSERT_TRUE(encryption::hex2bin(kKey, key));
  for (const release_case& c : kCases) {
    SCOPED_TRACE(c.name);
    fixture f(c.mode, 2000, c.payload != form::legacy_encrypted);
    f.queue.use_kompressor = c.kompressor;
    ASSERT_TRUE(f.queue.set_decryption("aes128", kKey));
    receiver_fec fec('U', nullptr, false);
    pelk_test::kompressor_encoder enc;
    std::vector<buffer_ptr> block;
    for (int i = 0; i < kBlock; ++i) {
      const uint8_t* plain = ts.data() + static_cast<size_t>(i) * 7 * 188;
      bytes header;
      bytes body;
      bool encrypt = c.payload == form::encrypted || c.payload == form::encrypted_compact;
      unsigned char iv[16] = {0};
      if (c.payload == form::legacy_encrypted) {
        header.assign(18, 0);
        header[2] = 0x38;  // mode 3, encrypted; the 16 header bytes are the vector
        for (int b = 3; b < 18; ++b) header[static_cast<size_t>(b)] = static_cast<uint8_t>(b * 7 + i);
        header[2 + 4] = 0;
        std::memcpy(iv, header.data() + 2, 16);
        encrypt = true;
        body.assign(plain, plain + 2 * 188);
      } else {
        const bool compact = c.payload == form::compact || c.payload == form::encrypted_compact;
        body = compact ? (c.kompressor ? enc.encode(plain, 7) : pelk_test::compressor_encode_packets(plain, 7))
                       : bytes(plain, plain + 7 * 188);
        header = {static_cast<uint8_t>((compact ? 0x08 : 0x01) | (encrypt ? 0x10 : 0))};
        if (!compact) header.push_back(0x00);
        if (encrypt) {
          const uint8_t seed[5] = {1, 2, 3, 4, static_cast<uint8_t>(i)};
          header.insert(header.end(), seed, seed + 5);
          std::memcpy(iv, seed, 5);
          std::memcpy(iv + 8, seed, 5);
        }
      }
      if (encrypt) {
        openssl_aes_encryption aes(openssl_aes_encryption::AES_128);
        aes.set_key(key.data(), 16);
        aes.set_iv(iv, 16);
        aes.encrypt(body.data(), static_cast<int>(body.size()));
      }
      const unsigned size = kHeader + static_cast<unsigned>(header.size() + body.size());
      buffer_ptr p(new buffer_impl(1500));
      unsigned char* w = p.data();
      std::memset(w, 0, kHeader);
      w[1] = 86;  // live data
      w[2] = static_cast<unsigned char>((kFirst + i) & 0xFF);
      w[3] = static_cast<unsigned char>((kFirst + i) >> 8);
      w[4] = static_cast<unsigned char>(i);
      w[8] = 0xEE;
      w[9] = 0xFF;
      w[10] = 0xC0;
      std::memcpy(w + kHeader, header.data(), header.size());
      std::memcpy(w + kHeader + header.size(), body.data(), body.size());
      p.set_payload_size(size);
      set_native_fec_block(p, 0);
      block.push_back(p);
    }
    std::vector<bytes> sent;
    for (const buffer_ptr& p : block) sent.emplace_back(p.data(), p.data() + p.payload_size());
    const std::vector<buffer_ptr> repair = make_native_fec_packets('U', 0, block, static_cast<int>(kLost.size()),
                                                                   0x00C0FFEE);
    ASSERT_EQ(repair.size(), kLost.size());

    // The received packets go to the FEC receiver and, as views past their
    // header, to the ready queue, which releases them at once.
    for (int i = 0; i < kBlock; ++i) {
      if (kLost.count(i) != 0) continue;
      fec.put(block[static_cast<size_t>(i)], kFirst + static_cast<unsigned>(i));
      buffer_ptr view = block[static_cast<size_t>(i)];
      view.set_offset(static_cast<int>(kHeader));
      ASSERT_TRUE(f.put(view, i));
      ASSERT_EQ(f.error, data_error_none);
      ASSERT_NE(f.get(), nullptr) << "packet " << i << " is released before the FEC comes";
    }
    for (const buffer_ptr& r : repair) fec.put(r, 0);
    std::list<buffer_ptr> rebuilt;
    ASSERT_TRUE(fec.get_gap(kFirst + static_cast<unsigned>(*kLost.begin()), 1, rebuilt));
    // The whole block comes back, the kept packets with the rebuilt ones.
    ASSERT_EQ(rebuilt.size(), static_cast<size_t>(kBlock));
    std::set<int> seen;
    for (const buffer_ptr& r : rebuilt) {
      ASSERT_GE(r.payload_size(), kHeader);
      const int i = (r.data()[2] | r.data()[3] << 8) - kFirst;
      ASSERT_TRUE(i >= 0 && i < kBlock) << i;
      seen.insert(i);
      const bytes& original = sent[static_cast<size_t>(i)];
      EXPECT_EQ(bytes(r.data() + kHeader, r.data() + r.payload_size()),
                bytes(original.begin() + kHeader, original.end()))
          << (kLost.count(i) != 0 ? "rebuilt " : "kept ") << "packet " << i;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kBlock));
  }
}

// A steady stream allocates nothing per packet once the lists have grown:
// holding a packet, releasing it into the frames queue, reading it, arming
// and firing the release timer, and the worker's cycle with a permanent job.
TEST(ready_queue, steady_stream_allocates_nothing_once_warm) {
  auto worker = std::make_shared<worker_thread>(true, 100, false, nullptr, "test");
  worker->start();
  fixture f(pelk::static_latency);
  release_timer timer(*worker, [&] { f.put(buffer_ptr(), 0); });
  int cycles = 0;
  worker->add_permanent_job([&cycles] { return ++cycles, 0; });
  std::vector<buffer_ptr> packets;
  for (int i = 0; i < 400; ++i) packets.push_back(make_packet({0x00}, ts_bytes(1, static_cast<uint8_t>(i))));
  f.handler.offered.reserve(400);  // the test's own record of what was offered
  f.handler.keys.reserve(400);
  uint64_t before = 0;
  int read = 0;
  for (int i = 0; i < 400; ++i) {
    if (i == 200) before = bench::allocations();
    // Two packets held, one due a millisecond after the other.
    f.put(packets[static_cast<size_t>(i)], i, 0, f.at(1));
    timer.follow(f.queue);
    f.clock.ms += 1;
    std::this_thread::sleep_for(std::chrono::microseconds(600));
    worker->run_cycle();  // the timer's job when its time has come
    f.put(buffer_ptr(), 0);
    while (buffer_ptr p = f.get()) ++read;
  }
  const uint64_t allocated = bench::allocations() - before;
  worker->stop();
  EXPECT_EQ(read, 400);
  EXPECT_EQ(cycles, 400);
  // Nothing per packet (before, each cost two or three): a list may still
  // grow once or twice when a stalled machine lets jobs fall due together.
  EXPECT_LE(allocated, 4u) << "over 200 packets";
}

}  // namespace
