// The test broadcaster's streams as a client receives them: encrypted
// payloads with FEC, the impairment's drop log against what arrives, a
// pull over DTLS, and the progressive header's numbering.
#include "tests/tools/broadcaster_wire.h"

namespace {

using namespace broadcaster_wire;

// FEC 'T' with the newer header layout and encrypted payloads: the stream
// key unwrapped with the session secret decrypts every payload, and the FEC
// packets name their blocks as the data packets do.
TEST(broadcaster, encrypted_stream_with_fec_packets) {
  broadcaster_config config = base_config(7 * 25);  // 25 data packets
  config.fec_type = 'T';
  config.fec_overhead = 20;
  config.fec_block = 10;  // blocks of 10, 10, 5 packets; 2 FEC packets each
  config.encrypt = true;
  config.stream_key_bytes = 16;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  raw_client client(server);
  openssl_dh_key_pair mine(DH_Keys_interface::DH_256);
  pull_message_ex ex;
  ex.fec.enabled = true;
  ex.fec2.enabled = true;
  ex.fec2.mode2 = true;
  ex.fec2.fec_type = 'T';
  ex.options = kPullExPlaybackFollows;
  unsigned char block[256];
  const int ex_size = ex.bufferize(block, sizeof(block));
  ASSERT_GT(ex_size, 0);
  bytes reply;
  std::vector<bytes> early;
  ASSERT_TRUE(
      client.pull(pull_body("live", mine.get_public_key(), 1, 1, 5, bytes(block, block + ex_size)), 5, reply, &early));
  const bytes m = reply_body(reply);
  ASSERT_EQ(le32(m, 12), 0u);
  const uint32_t ssrc = le32(m, 18);
  EXPECT_EQ(m[26], 1) << "bit 3 stays clear for 'T'";
  const uint16_t key_length = le16(m, 31);
  ASSERT_GT(key_length, 0);
  ASSERT_TRUE(mine.calculate_shared_key(m.data() + 33, key_length));
  const size_t run = le32(m, 4);
  // The letter sits after the version block; read the reply as the client does.
  pull_reply parsed(m.data(), m.size());
  EXPECT_EQ(parsed.fec_type, 'T');
  EXPECT_GT(parsed.qos.fec_block_time, 0);
  stream_info info(m.data() + run, m.size() - run);
  ASSERT_EQ(info.key.size(), 16u);
  ASSERT_EQ(info.iv.size(), 16u);
  std::vector<unsigned char> stream_key = info.key;
  ASSERT_TRUE(encryption::decrypt_key(stream_key, info.iv, mine.get_shared_key()));

  std::vector<bytes> all = early;
  const std::vector<bytes> more = client.packets(25 + 6 - early.size());
  all.insert(all.end(), more.begin(), more.end());
  std::vector<bytes> data;
  std::vector<bytes> fec;
  for (const bytes& p : all) ((p[1] & 0x7F) == 84 ? fec : data).push_back(p);
  ASSERT_EQ(data.size(), 25u);
  ASSERT_EQ(fec.size(), 6u);
  openssl_aes_encryption cipher(openssl_aes_encryption::AES_128);
  ASSERT_TRUE(cipher.set_key(stream_key.data(), 16));
  for (size_t i = 0; i < data.size(); ++i) {
    bytes p = data[i];
    EXPECT_EQ(p[1] & 0x7F, 112);
    EXPECT_EQ(le16(p, 8), ssrc & 0xFFFF);
    EXPECT_EQ(p[0], i / 10) << "FEC block number";
    ASSERT_EQ(p[12] & 0x10, 0x10) << "encrypted";
    // vector: the 5 seed bytes, 3 zeros, the seed again, 3 zeros
    unsigned char iv[16] = {};
    std::memcpy(iv, p.data() + 14, 5);
    std::memcpy(iv + 8, p.data() + 14, 5);
    ASSERT_TRUE(cipher.set_iv(iv, 16));
    ASSERT_TRUE(cipher.decrypt(p.data() + 19, static_cast<int>(p.size() - 19)));
    EXPECT_EQ(bytes(p.begin() + 19, p.end()),
              bytes(config.ts.begin() + static_cast<long>(i * 1316), config.ts.begin() + static_cast<long>((i + 1) * 1316)))
        << "packet " << i;
  }
  for (size_t j = 0; j < fec.size(); ++j) {
    const bytes& f = fec[j];
    const unsigned blk = static_cast<unsigned>(j / 2);
    EXPECT_EQ(f[0], blk);
    EXPECT_EQ(le16(f, 2), le16(data[blk * 10], 2)) << "first";
    EXPECT_EQ(le16(f, 4), le16(data[std::min<size_t>(blk * 10 + 9, 24)], 2)) << "last";
    EXPECT_EQ((le16(f, 6) >> 1) & 0xFF, j % 2) << "index";
    EXPECT_EQ(le16(f, 6) >> 9, 2) << "count";
    EXPECT_EQ(le32(f, 8), ssrc);
    EXPECT_GE(f.size(), 14 + data[0].size());
  }
}

// Every packet the impairment throws away is in the drop log, and every
// other one arrives: the log and what a client sees agree.
TEST(broadcaster, drop_log_matches_what_arrives) {
  broadcaster_config config = base_config(7 * 300);
  config.packet_rate = 3000;
  config.first.loss = 0.1;
  config.first.burst_enter = 0.01;
  config.first.burst_leave = 0.3;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  raw_client client(server);
  client.request(pull_body("live", {}, 1, 1, 5), 5);
  // Read while the stream runs, until every packet sent is accounted for:
  // arrived, in the drop log, or thrown away by this machine because the
  // client's receive buffer overflowed while a loaded machine kept the
  // client from reading (then not the broadcaster's doing). The bound is
  // only for a broken server.
  std::vector<bytes> data;
  udp::endpoint from;
  bytes d;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (client.peer.receive(d, from, 50)) {
      if (udp_test_peer::payload_type(d) == 86) data.push_back(d);
      continue;
    }
    const broadcaster_stats now = server.stats();
    if (now.stream_done && data.size() + now.first_dropped + client.peer.overflow_drops() >= now.first_sent) break;
  }
  const broadcaster_stats s = server.stats();
  std::set<uint16_t> seen;
  for (const bytes& p : data) seen.insert(le16(p, 2));
  std::set<uint16_t> dropped;
  for (const drop_record& d : s.drops) dropped.insert(d.sequence);
  EXPECT_EQ(s.first_sent, 300u);
  EXPECT_EQ(dropped.size(), s.first_dropped);
  EXPECT_GT(s.first_dropped, 10u);
  EXPECT_EQ(seen.size(), data.size()) << "no packet twice";
  EXPECT_LE(seen.size() + dropped.size(), 300u);
  EXPECT_LE(300u - seen.size() - dropped.size(), client.peer.overflow_drops()) << "missing and not in the drop log";
  for (uint16_t d : dropped) EXPECT_EQ(seen.count(d), 0u) << d;
}

// DTLS: the client's own network and link with the test root trusted; the
// pull travels as DTLS records, datagrams in the clear are refused, and a
// certificate the client refuses leaves the server without a request.
struct dtls_client {
  explicit dtls_client(const broadcaster& server) {
    worker->start();
    network = std::make_shared<UDPNetworkSimple>(*worker, nullptr, false);
    network->set_tls_certificate_verification(true, "127.0.0.1");
    EXPECT_TRUE(network->start("127.0.0.1", 0, nullptr, "", 0));
    network->gogo();
    const udp::endpoint peer(boost::asio::ip::make_address(server.address()), server.port());
    link = std::make_shared<UDPSendRecv>(worker->io_service(), network, peer, false, 0, true);
    EXPECT_TRUE(link->start(handler, false));
  }
  ~dtls_client() {
    link->stop();
    network->stop();
    worker->stop();
  }
  bool cycle_until(const std::function<bool()>& done, int max_cycles = 3000) {
    return pelk_test::cycle_until(*worker, done, max_cycles);
  }
  std::shared_ptr<worker_thread> worker = std::make_shared<worker_thread>(true, 1, true, nullptr, "dtls client");
  std::shared_ptr<UDPNetworkSimple> network;
  std::shared_ptr<pelk_test::recording_handler> handler = std::make_shared<pelk_test::recording_handler>();
  std::shared_ptr<UDPSendRecv> link;
};

TEST(broadcaster, dtls_pull_with_the_test_certificate) {
  dtls_harness::test_root_scope trust_test_root;
  struct dtls_case {
    const char* leaf;
    bool accepted;
  };
  for (const dtls_case c : {dtls_case{"ip_only", true}, dtls_case{"unknown", false}}) {
    SCOPED_TRACE(c.leaf);
    broadcaster_config config = base_config(14);
    config.dtls = true;
    config.certificate_file = dtls_harness::cert_path(std::string(c.leaf) + ".pem");
    config.key_file = dtls_harness::cert_path(std::string(c.leaf) + ".key");
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    dtls_client client(server);
    // Sent before the handshake ends: in the clear, refused by the server.
    client.link->send_Tarn_message(pelk_test::message_of(pull_body("live", {}, 1, 1, 0)), false, false, false);
    ASSERT_TRUE(client.cycle_until([&] { return !client.handler->dtls.empty(); }));
    EXPECT_EQ(client.handler->dtls[0], std::make_pair(true, c.accepted));
    if (c.accepted) {
      client.link->send_Tarn_message(pelk_test::message_of(pull_body("live", {}, 9, 1, 0)), true, true, false);
      ASSERT_TRUE(client.cycle_until([&] { return !client.handler->replies.empty(); }));
      const bytes m = pelk_test::body_of(client.handler->replies[0]);
      EXPECT_EQ(le32(m, 8), 210u);
      EXPECT_EQ(le32(m, 22), 9u);
      ASSERT_TRUE(client.cycle_until([&] { return client.handler->messages.size() >= 2; }));
      EXPECT_EQ(client.handler->messages[0][1], 86) << "data packets through DTLS too";
      EXPECT_EQ(server.stats().pulls, 1u);
    } else {
      client.cycle_until([] { return false; }, 200);
      EXPECT_EQ(server.stats().pulls, 0u) << "nothing reached the server in the clear";
    }
    EXPECT_GT(server.stats().plain_dropped_in_dtls, 0u);
  }
}

}  // namespace

// A progressive packet's 32-bit number, spread over the header's spare bits,
// reads back through the client's sequencer whole, and leaves the payload
// type, the 31-bit time and the ssrc bits around it alone.
TEST(progressive_stream, sequence_numbers_read_back_by_the_client) {
  const uint32_t numbers[] = {0, 1, 0xFFFF, 0x10000, 0x07051234, 0x01FFFFFF, 0x02000000, 0xFC000000, 0xFFFFFFFF};
  const sequencer<ProgressiveHeader, 32> reader;
  for (const uint32_t n : numbers) {
    unsigned char p[12] = {0, 97, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0x00, 0xC0};
    progressive_stream::set_sequence(p, n);
    EXPECT_EQ(reader.get(p, sizeof p), n) << std::hex << n;
    EXPECT_EQ(p[1] & 0x7F, 97) << std::hex << n;
    EXPECT_EQ(p[4] | p[5] << 8 | p[6] << 16 | (p[7] & 0x7F) << 24, 0x12345678) << std::hex << n;
    EXPECT_EQ(p[8] | p[9] << 8, 0xABCD) << std::hex << n;
    EXPECT_EQ(p[11] & 0xC0, 0xC0) << std::hex << n;
  }
}

// A file transfer marks its end for the client's receive chain (which then
// stops waiting for gaps among the last packets to fill by reordering) on
// the last packet only, in the transfer header and in the flow byte.
TEST(progressive_stream, file_transfer_end_read_by_the_client) {
  broadcaster_config config;
  config.ts.assign(3 * 1316 + 100, 0x47);
  config.progressive = true;
  config.progressive_file_transfer = true;
  progressive_stream stream(config, 0x12345678, 0, 2, 0);
  ASSERT_EQ(stream.packet_count(), 4u);
  pelk_network_source_helpers client;
  for (uint64_t i = 0; i < stream.packet_count(); ++i) {
    const buffer_ptr packet = stream.make_packet(i, 0);
    ASSERT_TRUE(packet);
    const unsigned char* p = packet.data();
    const bool last = i + 1 == stream.packet_count();
    EXPECT_EQ(p[12], 2 | (last ? 0x04 : 0) | 1 << 3) << "generation, end of file, one more header byte; packet " << i;
    EXPECT_EQ(client.is_eof(p, packet.payload_size()), last) << "packet " << i;
  }
}
