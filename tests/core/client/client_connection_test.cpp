// The connection object and its session end to end against the test
// broadcaster on loopback: connect outcomes, the transport stream read
// through the handle under loss and encryption, stream control, statistics,
// the download connect, the TS output copy and the teardown.
#include "core/client/CTarn_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/client/result_codes.h"
#include "core/common/logging.h"
#include "tests/core/common/dtls_harness.h"
#include "tests/support/quiet_client_handler.h"
#include "tests/support/loopback_broadcaster.h"
#include "tests/support/test_seed.h"
#include "tests/support/udp_test_peer.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using pelk_test::loopback_broadcaster;

using bytes = std::vector<unsigned char>;
using steady = std::chrono::steady_clock;
using pelk_test::udp_test_peer;

// What the handle reports upward, under a lock.
class recording_handler : public pelk_test::quiet_client_handler {
 public:
  // Keeps every stream information report in arrival order and wakes any waiter; the data test
  // only checks that at least one arrived, and the bool argument is ignored.
  void on_stream_info(sourceInfo& info, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    infos.push_back(info);
    cv.notify_all();
  }
  // Redirects are stored as "address/channel" without notifying the condition variable, so nothing
  // in these tests waits on them.
  void on_permanent_redirect(std::string const& address, std::string const& channel) override {
    std::lock_guard<std::mutex> lock(mutex);
    redirects.push_back(address + "/" + channel);
  }
  // Statuses are appended in the order the handle reports them and the list is never cleared, so
  // tests can compare the whole sequence of a connection.
  void on_connection_status(eConnectionStatus status) override {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(status);
    cv.notify_all();
  }
  // True as soon as status appears anywhere in the list, not only as the latest entry, so a status
  // reported before the call satisfies it at once; false when timeout_ms pass first.
  bool wait_status(eConnectionStatus status, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    });
  }
  // A copy taken under the lock, as ints, so tests can compare it against plain integer vectors
  // such as {1, 3, 0}.
  std::vector<int> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<int>(statuses.begin(), statuses.end());
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<eConnectionStatus> statuses;
  std::vector<sourceInfo> infos;
  std::vector<std::string> redirects;
};

// A pull the broadcaster refuses with code; the last error the client then reports is its own
// number, not this code (refuse(3) gives last error 4 in connect_outcomes).
pull_outcome refuse(uint32_t code) {
  pull_outcome o;
  o.kind = pull_outcome::refuse;
  o.result = code;
  return o;
}

// A handle with an identity, one channel and a short latency.
struct handle {
  // The handler is set first so that every later report reaches events; then the identity, the
  // single channel at 1000000, and QoS with the given latency, increase_on_errors and a default
  // fec_info.
  explicit handle(int latency_ms = 300, std::string channel = "live") {
    client.set_handler(&events);
    client.configure_id(node_guid(std::string("tester")), pelk_guid<128, session_guid_t>(std::string("secret")));
    client.configure_streams({{channel, 1000000}}, false);
    fec_info fec;
    client.configure_qos(latency_ms, pelk::increase_on_errors, fec, false, 0, false);
  }
  // A UDP connect to loopback with seek_none; only the refused-certificate case passes false, so
  // that the certificate is actually checked there.
  bool connect(uint16_t port, bool skip_certificate_check = true) {
    return client.connect_udp("127.0.0.1", port, -1, false, true, pelk::seek_none, 0, false, 0, 0, 0,
                              skip_certificate_check);
  }
  // Reads through the handle until want bytes came or timeout_ms passed.
  bytes read(size_t want, int timeout_ms) {
    // Each successful read_frame appends everything it returned, so out can exceed want by up to
    // one buffer.
    bytes out;
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[1316];
    while (out.size() < want && steady::now() < end) {
      // length is both the capacity passed in and the byte count written back, so it is reset on
      // every pass.
      unsigned length = sizeof buffer;
      bool eof = false, discontinuity = false;
      int index = 0;
      if (client.read_frame(buffer, length, &eof, &discontinuity, &index, nullptr) && length > 0) {
        out.insert(out.end(), buffer, buffer + length);
      } else {
        // A false result or an empty read means nothing is ready yet; the 2 ms pause keeps the
        // loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return out;
  }

  // Declared before client, so client is destroyed first and its teardown reports still reach a
  // live handler.
  recording_handler events;
  CTarn_client client;
};

// Each case builds its own broadcaster (or silent port) and a fresh handle, so no state carries
// over between cases.
TEST(client_connection, connect_outcomes) {
  dtls_harness::test_root_scope trust_test_root;
  // Answered first with an old-style request and then served normally; the case checks that
  // exactly one old pull was seen.
  pull_outcome old;
  old.kind = pull_outcome::old_request;
  struct outcome_case {
    const char* name;
    std::vector<pull_outcome> outcomes;
    bool dtls_refused_certificate;
    bool connected;
    int last_error;
    int public_code;
    // silent: a bound port that never answers; redirect: the first broadcaster
    // sends the client to a second one on 127.0.0.2.
    enum { broadcaster_only, silent, redirect } peer = broadcaster_only;
  };
  pull_outcome to_second;
  to_second.kind = pull_outcome::redirect;
  to_second.redirect_host = "127.0.0.2";
  // Fields in order: name, broadcaster outcomes, whether DTLS uses an untrusted certificate,
  // whether the connection succeeds, the expected last error, the public code, and the peer kind.
  const outcome_case cases[] = {
      {"success", {}, false, true, 0, 0},
      {"full", {refuse(3)}, false, false, 4, PELK_SERVER_FULL},
      {"authentication", {refuse(9)}, false, false, 8, PELK_AUTHORIZATION_FAILED},
      {"no source", {refuse(10)}, false, false, 14, public_code_from(14)},
      {"rejected", {refuse(8)}, false, false, 10, public_code_from(10)},
      {"old-style fallback", {old, pull_outcome{}}, false, true, 0, 0},
      {"refused certificate", {}, true, false, 17, PELK_CERTIFICATE_ERROR},
      {"time-out", {}, false, false, 1, PELK_TIMEOUT, outcome_case::silent},
      {"redirect", {to_second}, false, true, 0, 0, outcome_case::redirect},
  };
  const uint64_t seed = pelk_test::test_seed("client_connection outcomes");
  if (getenv("PELK_DEBUG_LOG")) set_simple_logging(2);
  for (const outcome_case& c : cases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = loopback_broadcaster(7 * 200, seed);
    config.outcomes = c.outcomes;
    if (c.dtls_refused_certificate) {
      config.dtls = true;
      config.certificate_file = dtls_harness::cert_path("unknown.pem");
      config.key_file = dtls_harness::cert_path("unknown.key");
    }
    // A fresh key store per case; the redirect case hands the same store to the second
    // broadcaster.
    config.keys = std::make_shared<protocol_key_store>();
    std::unique_ptr<broadcaster> server, second;
    // Always bound, but its port is only used in the silent case; otherwise port is replaced by
    // the broadcaster's.
    udp_test_peer silent_port;
    uint16_t port = silent_port.port();
    if (c.peer != outcome_case::silent) {
      server = std::make_unique<broadcaster>(config);
      ASSERT_TRUE(server->start());
      port = server->port();
    }
    if (c.peer == outcome_case::redirect) {
      broadcaster_config other = loopback_broadcaster(7 * 200, seed + 1);
      other.address = "127.0.0.2";
      other.port = port;
      other.keys = config.keys;
      second = std::make_unique<broadcaster>(other);
      ASSERT_TRUE(second->start());
    }
    handle h;
    // The connect call itself succeeds even for outcomes that end in failure; the outcome arrives
    // later through statuses and the last error.
    ASSERT_TRUE(h.connect(port, !c.dtls_refused_certificate));
    if (c.connected) {
      ASSERT_TRUE(h.events.wait_status(connection_connected, 30000));
      EXPECT_EQ(h.events.seen().front(), connection_connecting);
      EXPECT_GE(h.read(1316, 3000).size(), 1316u);
    } else {
      // A failed connect must end disconnected, and the full status sequence is compared, not just
      // its last entry.
      ASSERT_TRUE(h.events.wait_status(connection_disconnected, 20000));  // a silent port takes longest
      EXPECT_EQ(h.events.seen(), (std::vector<int>{1, 3, 0}));
    }
    EXPECT_EQ(h.client.getLastError(), c.last_error);
    EXPECT_EQ(public_code_from(h.client.getLastError()), c.public_code);
    // Only the old-style case checks the server's old_pulls counter.
    if (std::string(c.name) == "old-style fallback") {
      EXPECT_EQ(server->stats().old_pulls, 1u);
    }
    // In the redirect case the first broadcaster serves hop 0 and the second hop 1.
    if (second) {
      EXPECT_EQ(server->stats().redirect_hops, (std::vector<uint32_t>{0}));
      EXPECT_EQ(second->stats().redirect_hops, (std::vector<uint32_t>{1})) << "served after one hop";
    }
    // A connect right after the end of a connection is not refused.
    h.client.disconnect(data_error_stopped);
    // Also checked after a failed or timed-out connection, so ending any outcome leaves the handle
    // ready to connect again.
    EXPECT_TRUE(h.connect(port, !c.dtls_refused_certificate));
  }
}

// Covers calls the handle turns down itself before posting anything to the worker.
TEST(client_connection, refusals_before_anything_is_posted) {
  handle h;
  EXPECT_FALSE(h.client.disconnect(data_error_stopped)) << "nothing to disconnect";
  // A host that does not resolve: reason 2, last error 11, no status.
  EXPECT_FALSE(h.client.connect_udp("no-such-host.invalid", 5000, -1, false, true, pelk::seek_none, 0, false, 0, 0, 0,
                                    true));
  // The unresolved host yields last error 11, which maps to PELK_RESOLVE_FAILED.
  EXPECT_EQ(h.client.getLastError(), 11);
  EXPECT_EQ(public_code_from(11), PELK_RESOLVE_FAILED);
  // Even this refused connect reports two statuses and ends disconnected.
  ASSERT_TRUE(h.events.wait_status(connection_disconnected, 3000)) << "the failed session is torn down";
  EXPECT_EQ(h.events.seen(), (std::vector<int>{3, 0}));
  // Without channels, or while connected.
  CTarn_client bare;
  recording_handler events;
  bare.set_handler(&events);
  bare.configure_id(node_guid(std::string("x")), pelk_guid<128, session_guid_t>());
  // bare has an identity but no channels configured, so the connect is refused.
  EXPECT_FALSE(bare.connect_udp("127.0.0.1", 1, -1, false, true, pelk::seek_none, 0, false, 0, 0, 0, true));
  // Nothing listens on port 1, but the connect is still accepted and posted; the second call is
  // refused only because a connection is already running.
  EXPECT_TRUE(h.connect(1));
  EXPECT_FALSE(h.connect(1)) << "already connected";
  EXPECT_TRUE(h.client.disconnect(data_error_stopped));
}

TEST(client_connection, channel_names_that_leave_their_directory_are_refused) {
  struct name_case {
    const char* name;
    bool ok;
  };
  // Refused: ".." as a whole path component, a leading slash or backslash, and a drive-style
  // colon; allowed: ".." inside a component, a leading dot and a plain "a/b".
  const name_case cases[] = {{"live", true},      {"a..b", true},      {".hidden", true},  {"a/b", true},
                             {"a/../b", false},   {"..\\x", false},    {"..", false},      {"/etc/passwd", false},
                             {"\\share", false},  {"C:stream", false}, {"dir/..", false}};
  for (const name_case& c : cases) {
    EXPECT_EQ(channel_name_is_safe(c.name), c.ok) << c.name;
    handle h;
    // configure_streams rejects the whole list when any one name is unsafe, even though the first
    // entry is fine.
    EXPECT_EQ(h.client.configure_streams({{"fine", 1}, {c.name, 2}}, false), c.ok) << c.name;
  }
}

TEST(client_connection, identity_suffix_and_unique_id) {
  CTarn_client a;
  CTarn_client b;
  const pelk_guid<128, session_guid_t> password(std::string("pw"));
  ASSERT_TRUE(a.configure_id(node_guid(std::string("alice")), password));
  const std::string unique = a.unique_id();
  // For "alice" the unique id is the node name, a dash and 20 alphanumeric characters: 5 + 1 + 20
  // = 26.
  ASSERT_EQ(unique.size(), 5u + 1 + 20);
  EXPECT_EQ(unique.substr(0, 6), "alice-");
  for (char ch : unique.substr(6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << unique;
  ASSERT_TRUE(b.configure_id(node_guid(std::string("alice")), password));
  // Two handles with the same node name and password still get different unique ids.
  EXPECT_NE(b.unique_id(), unique);
  EXPECT_EQ(b.unique_id().find('.'), std::string::npos) << "the suffix is not in the unique id";
  // A node name of 45 characters is accepted and 46 is refused, as are names containing DEL or
  // non-ASCII UTF-8 bytes.
  EXPECT_TRUE(a.configure_id(node_guid(std::string(45, 'n')), password));
  EXPECT_FALSE(a.configure_id(node_guid(std::string(46, 'n')), password));
  EXPECT_FALSE(a.configure_id(node_guid(std::string("bad\x7f")), password));
  EXPECT_FALSE(a.configure_id(node_guid(std::string("bad\xc3\xa9")), password));
}

struct data_case {
  const char* name;
  double loss;
  bool encrypt;
};

// The transport stream read through the handle is the one the broadcaster
// sent, byte for byte, at 0 % and 5 % loss, with the stream key from the
// stream information.
TEST(client_connection, stream_read_through_the_handle_is_whole) {
  // Both cases encrypt; only the loss on first transmission differs.
  const data_case cases[] = {{"clean", 0.0, true}, {"5% loss", 0.05, true}};
  const uint64_t seed = pelk_test::test_seed("client_connection data");
  for (const data_case& c : cases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = loopback_broadcaster(7 * 1000, seed);
    config.first.loss = c.loss;
    config.first.delay_ms = 5;
    config.retransmission.delay_ms = 5;
    config.unimpaired_head = 5;
    config.unimpaired_tail = 50;
    config.encrypt = c.encrypt;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    handle h(1000);
    ASSERT_TRUE(h.connect(server.port()));
    // Reads until the whole TS length arrives; the equality check then catches reordering,
    // duplicates and gaps.
    const bytes got = h.read(config.ts.size(), 30000);
    EXPECT_EQ(got.size(), config.ts.size());
    EXPECT_TRUE(got == config.ts) << "byte for byte";
    ASSERT_FALSE(h.events.infos.empty());
    EXPECT_EQ(h.client.getLastError(), 0);
    // The statistics agree with the broadcaster's log.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    PELK_CONNECTION_STATS connection{};
    network_recv_stats network;
    arq_recv_stats arq;
    fec_recv_stats fec;
    client_statistics client;
    EXPECT_EQ(h.client.get_statistics(connection, network, arq, fec, client), 0);
    const broadcaster_stats s = server.stats();
    // Every packet dropped on first send must be recovered through ARQ, so the recovered count
    // equals the broadcaster's drop count.
    EXPECT_EQ(arq.recovered, s.first_dropped);
    EXPECT_EQ(arq.requested, s.requested);
    EXPECT_EQ(connection.error, 0);
    // strnlen bounds the 16-byte field in case it is not terminated; rfind with position 0 is a
    // prefix test.
    EXPECT_EQ(std::string(connection.remote_address, strnlen(connection.remote_address, 16)).rfind("127.0.0.1", 0),
              0u);
    EXPECT_EQ(connection.dtls_protected, 0);
    EXPECT_EQ(connection.certificate_status, 1);
    EXPECT_EQ(client.late_drops, 0u);
    unsigned level = 0;
    // first starts at -7 to show that get_descriptors leaves it unchanged while filling second.
    int first = -7, second = 0;
    EXPECT_TRUE(h.client.get_descriptors(&first, &second));
    EXPECT_EQ(first, -7);
    EXPECT_GT(second, 0) << "the worker's thread id";
    EXPECT_TRUE(h.client.disconnect(data_error_stopped));
    // After disconnect, the whole status sequence of a successful connection.
    EXPECT_EQ(h.events.seen(), (std::vector<int>{1, 2, 3, 0}));
    // With no connection the buffer fullness reads 0.0.
    EXPECT_EQ(h.client.get_buffer_fullness(level, nullptr, nullptr), 0.0) << "no connection";
  }
}

// A server that encrypts without sending the key: the application's key
// decrypts the stream; a wrong key, or none, ends the connection with the
// decryption error.
TEST(client_connection, application_key_when_the_server_sends_none) {
  struct key_case {
    const char* name;
    const char* key;  // empty: no decryption configured
    bool whole;
    int last_error;
  };
  const key_case cases[] = {
      {"right key", "000102030405060708090a0b0c0d0e0f", true, 0},
      {"wrong key", "ffffffffffffffffffffffffffffffff", false, 15},
      {"no key", "", false, 15},
  };
  const uint64_t seed = pelk_test::test_seed("client_connection application key");
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = loopback_broadcaster(7 * 100, seed);
    config.encrypt = true;
    // The broadcaster encrypts with this 16-byte key but never sends it to the client.
    for (unsigned char i = 0; i < 16; ++i) config.withheld_stream_key.push_back(i);
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    handle h;
    // An empty key string skips configure_decryption entirely.
    if (*c.key != 0) {
      ASSERT_TRUE(h.client.configure_decryption("aes128", c.key));
    }
    ASSERT_TRUE(h.connect(server.port()));
    if (c.whole) {
      EXPECT_TRUE(h.read(config.ts.size(), 30000) == config.ts);
    } else {
      ASSERT_TRUE(h.events.wait_status(connection_disconnected, 30000));
      EXPECT_EQ(public_code_from(h.client.getLastError()), PELK_DECRYPTION_ERROR);
    }
    // Both failing cases leave last error 15; the working key leaves 0.
    EXPECT_EQ(h.client.getLastError(), c.last_error);
  }
}

// A packet larger than the caller's buffer is read across calls; pause,
// resume and seek reach the server and seek waits for the worker.
TEST(client_connection, partial_reads_pause_resume_and_seek) {
  broadcaster_config config = loopback_broadcaster(7 * 2000, pelk_test::test_seed("client_connection control"));
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  handle h;
  ASSERT_TRUE(h.connect(server.port()));
  ASSERT_TRUE(h.events.wait_status(connection_connected, 30000));
  // Packets released before the first read, so a read finds the next one.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  bytes got;
  // 1000 bytes is smaller than one 1316-byte read unit, so each read takes only part of what is
  // waiting.
  char buffer[1000];
  const auto end = steady::now() + std::chrono::seconds(3);
  std::vector<unsigned> sizes;
  // 2632 bytes is two 1316-byte units, which must match the start of the broadcast TS exactly.
  while (got.size() < 2632 && steady::now() < end) {
    unsigned length = sizeof buffer;
    if (h.client.read_frame(buffer, length, nullptr, nullptr, nullptr, nullptr) && length > 0) {
      got.insert(got.end(), buffer, buffer + length);
      sizes.push_back(length);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 1000u);
  EXPECT_EQ(sizes[1], 1000u) << "the rest of the first packet, then the next";
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2632, config.ts.begin()));
  unsigned zero = 0;
  // A zero-length buffer still succeeds and reports 0 bytes, consuming nothing.
  EXPECT_TRUE(h.client.read_frame(buffer, zero, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(zero, 0u);

  // Four control calls are made but only three messages are expected, since seek_none sends
  // nothing.
  const uint64_t before = server.stats().other_messages;
  EXPECT_TRUE(h.client.pause(true));
  EXPECT_TRUE(h.client.pause(false));
  EXPECT_TRUE(h.client.seek(pelk::seek_none, 0)) << "mode 0 does nothing";
  EXPECT_TRUE(h.client.seek(pelk::seek_byte_offset, 1316 * 100));
  EXPECT_TRUE(server.wait_until([&](const broadcaster_stats& s) { return s.other_messages >= before + 3; }, 3000))
      << "pause, resume and seek reached the server";
  EXPECT_TRUE(h.client.disconnect(data_error_stopped));
  // Once the session has ended, pause and seek are refused.
  EXPECT_FALSE(h.client.pause(true)) << "no session";
  EXPECT_FALSE(h.client.seek(pelk::seek_byte_offset, 0));
}

// A download connect to the server of the running session, with no
// configuration call in between, is served without a connect of its own
// when the source can change stream, and by a new session otherwise; a
// download to another server ends the running session first.
TEST(client_connection, download_connect_changes_the_stream) {
  broadcaster_config config = loopback_broadcaster(7 * 500, pelk_test::test_seed("client_connection download"));
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  handle h;
  ASSERT_TRUE(h.connect(server.port()));
  ASSERT_TRUE(h.events.wait_status(connection_connected, 30000));
  // The new channel list is what the download connect asks for; the server must then see a second
  // channel, "other".
  ASSERT_TRUE(h.client.configure_streams({{"other", 2000000}}, false));
  EXPECT_TRUE(h.client.connect_download("127.0.0.1", server.port(), -1, 0, -1, 0, 1420, true));
  ASSERT_TRUE(server.wait_until([](const broadcaster_stats& s) { return s.channels.size() >= 2; }, 30000));
  EXPECT_EQ(server.stats().channels.back(), "other");
  // The new stream's data comes through the same handle, with no reconnect by the test.
  EXPECT_GE(h.read(1316, 30000).size(), 1316u) << "the new stream is read through the same handle";
  EXPECT_TRUE(h.client.disconnect(data_error_stopped));
}

// With a TS output configured, a stream whose type allows it goes to the
// UDP target instead of the reader.
TEST(client_connection, ts_output_copy_to_a_loopback_receiver) {
  udp_test_peer receiver;
  ASSERT_TRUE(receiver.ok());
  broadcaster_config config = loopback_broadcaster(7 * 50, pelk_test::test_seed("client_connection ts output"));
  config.stream_type = 2;  // the stream may be copied out
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  handle h;
  ASSERT_TRUE(h.client.configure_ts_output("127.0.0.1", receiver.port(), "0.0.0.0", ""));
  ASSERT_TRUE(h.connect(server.port()));
  ASSERT_TRUE(h.events.wait_status(connection_connected, 30000));
  bytes got;
  const auto end = steady::now() + std::chrono::seconds(4);
  // Each receive waits up to 100 ms for 4 s in total; the datagrams joined in order must equal the
  // broadcast TS, so none may be lost or reordered.
  while (got.size() < config.ts.size() && steady::now() < end) {
    bytes datagram;
    udp_test_peer::endpoint from;
    if (receiver.receive(datagram, from, 100)) got.insert(got.end(), datagram.begin(), datagram.end());
  }
  EXPECT_TRUE(got == config.ts);
  EXPECT_TRUE(h.client.disconnect(data_error_stopped));
}

// Destroying a handle with a running session reports the end before the
// destructor returns.
TEST(client_connection, destruction_ends_the_session) {
  // Uses a fixed seed of 1 instead of a test seed.
  broadcaster server(loopback_broadcaster(7 * 200, 1));
  ASSERT_TRUE(server.start());
  recording_handler events;
  {
    CTarn_client client;
    client.set_handler(&events);
    client.configure_id(node_guid(std::string("d")), pelk_guid<128, session_guid_t>());
    client.configure_streams({{"live", 1}}, false);
    ASSERT_TRUE(client.connect_udp("127.0.0.1", server.port(), -1, false, true, pelk::seek_none, 0, false, 0, 0, 0,
                                   true));
    ASSERT_TRUE(events.wait_status(connection_connected, 30000));
  }
  // Checked straight after the scope ends with no wait, so the destructor itself must have
  // delivered the disconnected status.
  EXPECT_EQ(events.seen().back(), connection_disconnected);
}

}  // namespace
