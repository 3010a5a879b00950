// Keep-alive and connection notices: wire positions, the thresholds of the
// keep-alive reply, and the notices' edge cases.
#include "core/network/keepalive_messages.h"

#include <gtest/gtest.h>

#include "tests/core/network/wire_test_util.h"

namespace {

using namespace wire_test;

// Every field gets a distinct value: its high bytes mark its group and its low byte marks the
// field, so a value found at the wrong offset is easy to spot. Fields marked not sent must be
// absent from the bytes.
keepalive_message sample_keepalive() {
  keepalive_message m;
  m.network.packets = 0x1111111111111101;
  m.network.overflowed = 0x1111111111111106;
  m.network.bitrate = 0x22220001;
  m.network.reserved = 0x22220002;
  m.network.packet_rate = 0x22220003;
  m.network.rtt = 0x22220004;  // not sent
  m.network.jitter = 0x22220005;
  m.network.latency = 0x22220007;
  m.network.loss = 0x22220008;  // not sent
  m.network.delay_p10 = 0x22220009;
  m.network.clock_drift = -2;
  m.arq.retransmitted = 0x3333333333333301;
  m.arq.retransmit_bitrate = 0x44440001;
  m.arq.retransmit_rate = 0x44440002;
  m.arq.recovered = 0x3333333333333303;
  m.arq.dropped = 0x3333333333333308;
  m.arq.burst_loss = 0x5555555544440009;  // low 32 bits go
  m.arq.unneeded = 0x333333333333330A;
  m.arq.late_duplicates = 0x77;  // not sent
  m.fec.fec_packets_total = 0x6666666666666601;
  m.fec.fec_bitrate = 0x66660002;
  m.fec.fec_packet_rate = 0x66660003;
  m.fec.fec_rebuilt = 0x6666666666666604;
  m.flow = 0x7A;
  m.clock = 0x7B7B7B7B;
  m.last_good = 0x7C7C7C7C;
  return m;
}

TEST(KeepaliveMessage, FieldPositions) {
  const bytes b = write(sample_keepalive());
  ASSERT_EQ(b.size(), 204u);
  struct Pos {
    size_t at;
    int width;
    uint64_t value;
  };
  // The single bytes at 14, 93 and 170 come right before the network, ARQ and FEC groups.
  // clock_drift -2 is written as the two bytes 0xFFFE, and burst_loss keeps only its low 32 bits.
  // FEC bitrate and packet rate share one 8-byte word at 179, with the bitrate in the low half and
  // the packet rate in the high half.
  const Pos positions[] = {
      {4, 4, 204},
      {8, 4, 200},
      {12, 2, 30334},
      {14, 1, 79},
      {15, 8, 0x1111111111111101},
      {55, 8, 0x1111111111111106},
      {63, 4, 0x22220001},
      {67, 4, 0x22220002},
      {71, 4, 0x22220003},
      {75, 4, 0x22220005},
      {83, 4, 0x22220007},
      {87, 4, 0x22220009},
      {91, 2, 0xFFFE},
      {93, 1, 77},
      {94, 8, 0x3333333333333301},
      {102, 4, 0x44440001},
      {106, 4, 0x44440002},
      {110, 8, 0x3333333333333303},
      {150, 8, 0x3333333333333308},
      {158, 4, 0x44440009},
      {162, 8, 0x333333333333330A},
      {170, 1, 25},
      {171, 8, 0x6666666666666601},
      {179, 8, 0x6666000366660002},
      {187, 8, 0x6666666666666604},
      {195, 1, 0x7A},
      {196, 4, 0x7B7B7B7B},
      {200, 4, 0x7C7C7C7C},
  };
  for (const auto& p : positions) EXPECT_EQ(le(b, p.at, p.width), p.value) << "offset " << p.at;

  // Read back, clock_drift is sign-extended from its two bytes, the unsent rtt stays 0, and the
  // FEC packet rate comes from the high half of the shared word.
  keepalive_message back(b.data(), b.size());
  EXPECT_EQ(back.network.clock_drift, -2);
  EXPECT_EQ(back.network.rtt, 0u);
  EXPECT_EQ(back.arq.burst_loss, 0x44440009u);
  EXPECT_EQ(back.fec.fec_packet_rate, 0x66660003u);
  EXPECT_EQ(back.last_good, 0x7C7C7C7Cu);
  bytes small(203);
  // 203 bytes is one short of 204, so bufferize writes nothing and returns 0.
  EXPECT_EQ(keepalive_message().bufferize(small.data(), small.size()), 0) << "does not fit";
}

TEST(KeepaliveMessage, SiblingTypeAndBondedForm) {
  // With V2_P2P_KEEP_ALIVE, the type word at offset 8 becomes 220.
  EXPECT_EQ(le(write(keepalive_message(V2_P2P_KEEP_ALIVE)), 8, 4), 220u);

  bonded_alt_keepalive_message bonded;
  bonded.keepalive = sample_keepalive();
  // 206 is the 204-byte keep-alive plus a two-byte length for the empty identifier; "link-7" adds
  // its six characters, giving 212.
  EXPECT_EQ(write(bonded).size(), 206u) << "empty client identifier";
  bonded.client_id = "link-7";
  const bytes b = write(bonded);
  ASSERT_EQ(b.size(), 212u);
  EXPECT_EQ(le(b, 8, 4), 233u);
  const bytes k = write(sample_keepalive());
  // Bytes 14..203 match the plain keep-alive from byte 14 on. The bonded form thus reuses the
  // statistics body and appends the identifier at 204 as a u16 length followed by its text.
  EXPECT_EQ(bytes(b.begin() + 14, b.begin() + 204), bytes(k.begin() + 14, k.end()));
  EXPECT_EQ(le(b, 204, 2), 6u);
  EXPECT_EQ(bonded_alt_keepalive_message(b.data(), b.size()).client_id, "link-7");
}

keepalive_reply sample_reply() {
  // One nonzero marker per block, plus the four trailer bytes, lets each threshold case tell which
  // parts were read.
  keepalive_reply r;
  r.network.packets = 1;
  r.network.value_1 = 2;
  r.network.rtt = 3;
  r.network.counter_6 = 4;
  r.arq.counter_1 = 5;
  r.arq.value_2 = 6;
  r.fec.counter_1 = 7;
  r.fec.value_2 = 8;
  for (int i = 0; i < 4; ++i) r.trailer[i] = static_cast<uint8_t>(9 + i);
  return r;
}

TEST(KeepaliveReply, LayoutAndThresholds) {
  const bytes b = write(sample_reply());
  // The reply is a 16-byte header, then network, ARQ and FEC blocks of 69, 33 and 17 bytes, each
  // opening with its own size byte at 16, 85 and 118, then four trailer bytes.
  ASSERT_EQ(b.size(), 16u + 69 + 33 + 17 + 4);
  EXPECT_EQ(b[16], 69);
  EXPECT_EQ(le(b, 16 + 41, 4), 3u) << "the round-trip time, fifth u32";
  EXPECT_EQ(b[85], 33);
  EXPECT_EQ(b[118], 17);

  network_send_stats net;
  // Read alone, the network block returns its size, 69, and still reaches counter_6 near its end.
  EXPECT_EQ(read<network_send_stats>(b.data() + 16, 69, net), 69);
  EXPECT_EQ(net.counter_6, 4u);

  // declared length -> what is taken
  struct Case {
    uint32_t length;
    bool network, arq, fec;
    int trailers;
  };
  // The buffer always holds the whole reply; only the declared length changes. counter_6 needs 85,
  // the end of the network block, and the ARQ and FEC rules work out to 117 and 134. Trailer bytes
  // after 135 are taken one at a time, so a length of 137 keeps two.
  const Case cases[] = {
      {139, true, true, true, 4},
      {59, false, false, false, 0},           // below 60: no statistics
      {60, true, false, false, 0},            // the network block, cut, and nothing after it
      {16 + 69 + 31, true, false, false, 0},  // ARQ needs 32 bytes past its start
      {16 + 69 + 32, true, true, false, 0},
      {16 + 69 + 33 + 15, true, true, false, 0},  // FEC needs 16
      {16 + 69 + 33 + 17 + 2, true, true, true, 2},
  };
  for (const auto& c : cases) {
    const keepalive_reply r(declared(b, c.length).data(), b.size());
    EXPECT_EQ(r.network.packets == 1, c.network) << c.length;
    EXPECT_EQ(r.network.counter_6 == 4, c.length >= 85) << c.length;
    EXPECT_EQ(r.arq.counter_1 == 5, c.arq) << c.length;
    EXPECT_EQ(r.fec.counter_1 == 7, c.fec) << c.length;
    int trailers = 0;
    for (uint8_t t : r.trailer) trailers += t != 0;
    EXPECT_EQ(trailers, c.trailers) << c.length;
  }
}

TEST(Notices, GoldenBytes) {
  struct Case {
    const char* name;
    bytes got, want;
  };
  // Every notice shares its first 14 bytes except the length at 4 and the type at 8, and all
  // numbers are little-endian. 5000000000 does not fit a u32, so the u32 field is written as
  // all-ones and the full value 0x12A05F200 follows as a u64; 4000000 fits and appears in both
  // fields.
  const Case cases[] = {
      {"disconnect",
       write(disconnect_message(data_error_timeout)),
       {0x1E, 0x11, 0x4A, 0xBF, 18, 0, 0, 0, 206, 0, 0, 0, 0x7E, 0x76, 3, 0, 0, 0}},
      {"stop on drop",
       write(stop_on_drop_message(0x01020304)),
       {0x1E, 0x11, 0x4A, 0xBF, 18, 0, 0, 0, 208, 0, 0, 0, 0x7E, 0x76, 4, 3, 2, 1}},
      {"seek",
       write(seek_message(3, 2500, 0xA0B0C0D0)),
       {0x1E, 0x11, 0x4A, 0xBF, 27, 0, 0, 0, 205, 0,    0,    0,    0x7E, 0x76,
        3,    0xC4, 0x09, 0,    0,  0, 0, 0, 0,   0xD0, 0xC0, 0xB0, 0xA0}},
      {"bitrate above 32 bits",
       write(bitrate_message(5000000000ull)),
       {0x1E, 0x11, 0x4A, 0xBF, 26,   0,    0,    0,    207,  0,    0, 0, 0x7E,
        0x76, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xF2, 0x05, 0x2A, 0x01, 0, 0, 0}},
      {"bitrate",
       write(bitrate_message(4000000)),
       {0x1E, 0x11, 0x4A, 0xBF, 26,   0,    0,    0,    207, 0, 0, 0, 0x7E,
        0x76, 0x00, 0x09, 0x3D, 0x00, 0x00, 0x09, 0x3D, 0,   0, 0, 0, 0}},
      {"client limit",
       write(client_limit_update(-1)),
       {0x1E, 0x11, 0x4A, 0xBF, 22,   0,    0,    0,    243,  0,    0,
        0,    0x7E, 0x76, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Notices, FieldsOutsideTheDeclaredLengthKeepDefaults) {
  // A seek reply of length 16 carries no flags; a file information update of
  // length 14 neither.
  seek_reply sr;
  sr.flags = 3;
  const bytes s = write(sr);
  // Cut to 16, the seek reply keeps flags at 0, although the same bytes read whole give 3.
  EXPECT_EQ(seek_reply(declared(s, 16).data(), s.size()).flags, 0);
  EXPECT_EQ(seek_reply(s.data(), s.size()).flags, 3);
  file_info_message fi;
  fi.flags = 2;
  const bytes f = write(fi);
  EXPECT_EQ(file_info_message(declared(f, 14).data(), f.size()).flags, 0);

  last_packet_message lp;
  lp.seq = 77;
  const bytes l = write(lp);
  // Cut to 17, neither the sequence number nor the disconnect reason is taken; both need bytes
  // past 17.
  EXPECT_EQ(last_packet_message(declared(l, 17).data(), l.size()).seq, 0u);
  EXPECT_EQ(last_packet_message(l.data(), l.size()).seq, 77u);
  EXPECT_EQ(disconnect_message(declared(write(disconnect_message(data_error_full)), 17).data(), 18)
                .reason,
            0u);

  // A bitrate request cut after its u32 keeps that.
  const bytes br = write(bitrate_message(123456));
  // At a length of 18 the u32 at bytes 14..17 is complete, so 123456 is kept even though the u64
  // after it is missing.
  EXPECT_EQ(bitrate_message(declared(br, 18).data(), br.size()).bitrate, 123456u);
}

TEST(CustomMessage, PayloadNeedsItsBytesWhole) {
  custom_message m;
  m.value = 9;
  m.payload = bytes(20, 0xAB);
  m.index = 4;
  const bytes b = write(m);
  ASSERT_EQ(b.size(), 44u);
  // Length 30 with n = 20: the payload would need 40 bytes.
  const custom_message cut(declared(b, 30).data(), b.size());
  // The value before the payload is kept, but the payload is dropped whole, and index keeps its
  // default of all-ones, not 0.
  EXPECT_EQ(cut.value, 9u);
  EXPECT_TRUE(cut.payload.empty());
  EXPECT_EQ(cut.index, 0xFFFFFFFFu);
  const custom_message whole(b.data(), b.size());
  EXPECT_EQ(whole.payload, m.payload);
  EXPECT_EQ(whole.index, 4u);
}

TEST(MulticastInfo, BlockAndMessage) {
  multicast_info_message m;
  m.info.group = "239.1.2.3";
  m.info.port = 5000;
  const bytes b = write(m);
  ASSERT_EQ(b.size(), 14u + 1 + 2 + 9 + 2 + 2);
  // Byte 14 is the block's size counted from itself, 16 here, and the block runs to the end of the
  // message.
  EXPECT_EQ(b[14], b.size() - 14);
  const multicast_info_message back(b.data(), b.size());
  EXPECT_EQ(back.info.group, "239.1.2.3");
  EXPECT_EQ(back.info.port, 5000);
  EXPECT_EQ(back.info.source, "") << "any-source multicast";
  // The block is started only when the message covers 20 bytes.
  EXPECT_EQ(multicast_info_message(declared(b, 19).data(), b.size()).info.group, "");
  // Inside the block, its size bounds the fields.
  bytes small = b;
  // A size of 12 covers the size byte, two bytes and the nine group characters, so the group is
  // read and the port stays 0.
  small[14] = 1 + 2 + 9;  // no room for the port
  const multicast_info_message s(small.data(), small.size());
  EXPECT_EQ(s.info.group, "239.1.2.3");
  EXPECT_EQ(s.info.port, 0);
}

}  // namespace
