/*
 * Checks the MMTP version 1 packet header three ways: against a reference encoding built bit by
 * bit from a Header, against golden bytes, and against its own readers. It then does the same for
 * the extension header, the fixed payload headers and the FEC tail held in a packet buffer.
 * reference() and writer() both start from one Header, so their outputs can be compared byte for
 * byte. packet() appends an extension and a payload to the reference bytes, and read() collects
 * what every static reader reports for one byte span. Truncated prefixes and short buffers check
 * that each reader gives its default or -1 rather than reading past the length it was given.
 */
#include "core/network/MMTP_v1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/common/buffer_impl.h"
#include "tests/core/network/bit_packer.h"
#include "tests/support/test_seed.h"

namespace {

using bytes = std::vector<unsigned char>;
using pelk_test::bit_packer;

// Header fields in the order of the layout table.
struct Header {
  bool C = false;
  int fec = 0;
  bool X = false;
  bool R = false;
  int type = 0;
  uint16_t packet_id = 0;
  uint32_t timestamp = 0, sequence = 0, counter = 0;
  // 0xFF means absent: a flow_label of 0xFF clears F, and QoS bytes that are all 0xFF clear Q.
  uint8_t flow_label = 0xFF, flow_extension = 0, qos1 = 0xFF, qos2 = 0xFF, qos3 = 0xFF;
};

// The reference encoding, field by field from the layout table.
bytes reference(const Header& h) {
  // The AND is 0xFF only when all three QoS bytes are 0xFF; with qos1 = 0 it is 0, so Q = 1.
  const bool Q = (h.qos1 & h.qos2 & h.qos3) != 0xFF;
  const bool F = h.flow_label != 0xFF;
  bit_packer b;
  // Two version bits 01, then C, FEC type, X, R, Q, F, E and a 6-bit type fill two bytes;
  // packet_id, timestamp and sequence follow, the counter only when C is set, then 16 bits of QoS
  // and flow label: 14 bytes, or 18 with C.
  b.put(1, 2).put(h.C, 1).put(h.fec, 2).put(h.X, 1).put(h.R, 1).put(Q, 1);
  b.put(F, 1).put(h.flow_extension & 1, 1).put(h.type, 6);
  b.put(h.packet_id, 16).put(h.timestamp, 32).put(h.sequence, 32);
  if (h.C) b.put(h.counter, 32);
  // Only each value's low bits reach the packet: a QoS byte of 0xFF becomes 111 and a flow label
  // of 0xFF becomes 1111111, as the golden tail 0x1F 0xFF shows.
  b.put(h.qos1, 3).put(h.qos2, 3).put(h.qos3, 3).put(h.flow_label, 7);
  return b.bytes();
}

MMTP_v1 writer(const Header& h) {
  return MMTP_v1(h.C, static_cast<FEC_types>(h.fec), h.X, h.R, h.type, h.packet_id, h.timestamp,
                 h.sequence, h.counter, h.flow_label, h.flow_extension, h.qos1, h.qos2, h.qos3);
}

// With 32 bytes of 0xEE, the writer must advance p by what it wrote, lower room by the same count
// and leave the next byte alone; the buffer is then cut to the bytes written.
bytes serialize(const Header& h) {
  bytes out(32, 0xEE);
  unsigned char* p = out.data();
  int room = static_cast<int>(out.size());
  EXPECT_TRUE(writer(h).serialize(&p, room));
  const size_t n = static_cast<size_t>(p - out.data());
  EXPECT_EQ(room, static_cast<int>(out.size() - n));
  EXPECT_EQ(out[n], 0xEE) << "wrote past its header";
  out.resize(n);
  return out;
}

Header feedback_header() {  // the reception feedback packet of the network source
  Header h;
  h.type = 2;
  h.packet_id = 0x1234;
  h.timestamp = 0x01020304;
  h.flow_label = 5;
  h.qos1 = 0;
  return h;
}

// The golden bytes follow the layout: feedback's 0x41 0x82 is version 01 with Q set, then F set
// and type 2, and its tail 0x1F 0x85 is QoS 000 111 111 with flow label 5.
TEST(MMTPHeaderWriter, MatchesTheLayoutAndGoldenBytes) {
  Header counter_source;
  counter_source.C = true;
  counter_source.fec = FEC_type_source;
  counter_source.R = true;
  counter_source.packet_id = 0xABCD;
  counter_source.timestamp = 0xDEADBEEF;
  counter_source.sequence = 0x11223344;
  counter_source.counter = 0x55667788;
  counter_source.flow_label = 0x7F;
  counter_source.flow_extension = 1;
  counter_source.qos1 = 5;
  counter_source.qos2 = 3;
  counter_source.qos3 = 6;
  Header request;  // a retransmission request: X, type 2, QoS 0, 255, 255
  request.X = true;
  request.type = 2;
  request.qos1 = 0;
  Header plain;  // Q and F clear
  plain.fec = FEC_type_repair;
  plain.type = 3;

  struct Case {
    const char* name;
    Header h;
    bytes golden;
  };
  const Case cases[] = {
      {"feedback", feedback_header(), {0x41, 0x82, 0x12, 0x34, 1, 2, 3, 4, 0, 0, 0, 0, 0x1F, 0x85}},
      {"counter, source, RAP",
       counter_source,
       {0x6B, 0xC0, 0xAB, 0xCD, 0xDE, 0xAD, 0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
        0x88, 0xAF, 0x7F}},
      {"request", request, {0x45, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0xFF}},
      {"no QoS, no flow", plain, {0x50, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reference(c.h), c.golden) << c.name;
    EXPECT_EQ(serialize(c.h), c.golden) << c.name;
    // With X clear, get_size gives 14, or 18 with C.
    EXPECT_EQ(MMTP_v1::get_size(c.h.C, false, 0), static_cast<int>(c.golden.size())) << c.name;
  }
}

// One byte short, serialize returns false and leaves the pointer, room and buffer as they were;
// with exact room it brings room to 0.
TEST(MMTPHeaderWriter, RefusesTooLittleRoom) {
  for (bool C : {false, true}) {
    Header h = feedback_header();
    h.C = C;
    const int need = C ? 18 : 14;
    bytes out(need, 0xEE);
    unsigned char* p = out.data();
    int room = need - 1;
    EXPECT_FALSE(writer(h).serialize(&p, room));
    EXPECT_EQ(p, out.data());
    EXPECT_EQ(room, need - 1);
    EXPECT_EQ(out, bytes(need, 0xEE));
    room = need;
    EXPECT_TRUE(writer(h).serialize(&p, room));
    EXPECT_EQ(room, 0);
  }
}

TEST(MMTPHeaderWriter, SizeToWrite) {
  // 14 to start, 4 more for the counter, and with X set 4 for the extension's type and length plus
  // its data; the length is ignored while X is clear, so 100 adds nothing.
  EXPECT_EQ(MMTP_v1::get_size(false, false, 100), 14);
  EXPECT_EQ(MMTP_v1::get_size(true, false, 0), 18);
  EXPECT_EQ(MMTP_v1::get_size(false, true, 4), 22);
  EXPECT_EQ(MMTP_v1::get_size(true, true, 4), 26);
}

TEST(MMTExtensionHeader, WritesPkTypeLengthAndData) {
  const unsigned char data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  bytes out(9, 0xEE);
  // 'P' 'k' (0x50 0x6B), a big-endian 16-bit length, then the data: 8 bytes for 4 data bytes, with
  // the ninth byte left as it was.
  EXPECT_TRUE(MMT_extension_header::write_header(out.data(), 8, 4, data));
  EXPECT_EQ(out, (bytes{0x50, 0x6B, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0xEE}));
  EXPECT_EQ(MMT_extension_header::get_size(4), 8);

  struct Case {
    int room, n;
    const unsigned char* data;
    bool ok;
  };
  // Every refused write leaves the buffer untouched; an empty extension needs no data pointer and
  // takes 4 bytes.
  const Case cases[] = {
      {7, 4, data, false},                                   // room below n + 4
      {0x20000, 70000, data, false},                         // n above 0xFFFF
      {8, -1, data, false},          {4, 0, nullptr, true},  // empty extension
      {8, 4, nullptr, false},                                // no data for n bytes
  };
  for (const Case& c : cases) {
    bytes buf(static_cast<size_t>(c.room), 0xEE);
    const bytes before = buf;
    EXPECT_EQ(MMT_extension_header::write_header(buf.data(), c.room, c.n, c.data), c.ok)
        << c.room << "," << c.n;
    if (!c.ok) {
      EXPECT_EQ(buf, before);
    }
  }
  // The largest length, 0xFFFF, fits the 16-bit field and is written whole.
  bytes big(0xFFFF + 4);
  bytes payload(0xFFFF, 0x5A);
  EXPECT_TRUE(MMT_extension_header::write_header(big.data(), static_cast<int>(big.size()), 0xFFFF,
                                                 payload.data()));
  EXPECT_EQ(big[2], 0xFF);
  EXPECT_EQ(big[3], 0xFF);
  EXPECT_EQ(big.back(), 0x5A);
}

// Everything the readers say about one packet.
struct Reading {
  // -1 marks a field the reader could not give; size is the whole header, extension included.
  int size, payload_size, type, rap, fec, flow, retransmitted, ph2;
  uint32_t sequence, timestamp;
  uint16_t packet_id;
};

// Every reader gets the same pointer and length, so a prefix test sees what each one reads on its
// own.
Reading read(const bytes& b) {
  const unsigned char* p = b.data();
  const size_t n = b.size();
  return {MMTP_v1::get_size(p, n),
          MMTP_v1::get_payload_size(p, n),
          MMTP_v1::get_type(p, n),
          MMTP_v1::get_RAP(p, n),
          MMTP_v1::get_FEC_type(p, n),
          MMTP_v1::get_flow_label(p, n),
          MMTP_v1::get_retransmitted_flag(p, n),
          MMTP_v1::get_payloadheader2_flag(p, n),
          MMTP_v1::get_sequence(p, n),
          MMTP_v1::get_timestamp(p, n),
          MMTP_v1::get_packet_id(p, n)};
}

// A received packet: the header, an extension of ext_length bytes when X
// is set, then the payload bytes.
bytes packet(Header h, int ext_length, const bytes& payload) {
  bytes b = reference(h);
  if (h.X) {
    bit_packer e;
    e.text("Pk").put(static_cast<uint64_t>(ext_length), 16);
    // Extension data runs 0xA0, 0xA1 and so on, so it cannot be mistaken for header or payload
    // bytes.
    for (int i = 0; i < ext_length; ++i) e.put(0xA0 + i, 8);
    b.insert(b.end(), e.bytes().begin(), e.bytes().end());
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(MMTPHeaderReader, ReadsEveryFieldOfTheLayout) {
  Header counter;
  counter.C = true;
  counter.sequence = 0x01020304;
  counter.counter = 0xFFFFFFFF;
  counter.flow_label = 0x15;
  counter.R = true;
  counter.type = 1;
  Header ext = feedback_header();
  ext.X = true;
  Header ext_counter = ext;
  ext_counter.C = true;
  ext_counter.fec = FEC_type_source;
  Header retransmitted;
  retransmitted.type = 0x20;  // bit 5 of byte 1, MPU
  Header ph2 = feedback_header();
  ph2.type = 0x12;  // payload header 2 flag and signalling
  Header repair;
  repair.fec = FEC_type_repair;
  repair.type = 3;
  Header odd_type;
  odd_type.type = 4;

  struct Case {
    const char* name;
    bytes b;
    Reading want;
  };
  // With version bits other than 01, size, RAP and flow come back -1 and ver1 fails, while type
  // and sequence are still read. Flow is -1 whenever F is clear. A signalling payload header's
  // size follows its first byte: 2 for 0x00, 4 for 0x02 and 6 for 0x01.
  const Case cases[] = {
      {"counter flag: sequence at 8..11, flow at 17",
       packet(counter, 0, bytes(12)),
       {18, 12, 1, 1, 0, 0x15, 0, 0, 0x01020304, 0, 0}},
      {"extension of 4",
       packet(ext, 4, {0x00, 0x00}),
       {22, 2, 2, 0, 0, 5, 0, 0, 0, 0x01020304, 0x1234}},
      {"extension of 4 with counter",
       packet(ext_counter, 4, {0x01, 0, 0, 0, 0, 0}),
       {26, 6, 2, 0, 1, 5, 0, 0, 0, 0x01020304, 0x1234}},
      {"retransmitted MPU",
       packet(retransmitted, 0, bytes(8)),
       {14, 8, 0, 0, 0, -1, 1, 0, 0, 0, 0}},
      {"payload header 2 flag",
       packet(ph2, 0, {0x02, 0}),
       {14, 0, 0x12, 0, 0, 5, 0, 1, 0, 0x01020304, 0x1234}},
      {"repair", packet(repair, 0, bytes(13)), {14, 13, 3, 0, 2, -1, 0, 0, 0, 0, 0}},
      {"signalling, length flag",
       packet(feedback_header(), 0, {0x02, 0, 0, 0}),
       {14, 4, 2, 0, 0, 5, 0, 0, 0, 0x01020304, 0x1234}},
      {"signalling, no payload byte",
       packet(feedback_header(), 0, {}),
       {14, 0, 2, 0, 0, 5, 0, 0, 0, 0x01020304, 0x1234}},
      {"type 4", packet(odd_type, 0, bytes(4)), {14, 0, 4, 0, 0, -1, 0, 0, 0, 0, 0}},
      {"version 10",
       {0x80, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0},
       {-1, 0, 2, -1, 0, -1, 0, 0, 9, 0, 0}},
      {"version 00, F and flags",
       {0x18, 0xB0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {-1, 0, 0x10, -1, 0, -1, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const Reading r = read(c.b);
    EXPECT_EQ(r.size, c.want.size) << c.name;
    EXPECT_EQ(r.payload_size, c.want.payload_size) << c.name;
    EXPECT_EQ(r.type, c.want.type) << c.name;
    EXPECT_EQ(r.rap, c.want.rap) << c.name;
    EXPECT_EQ(r.fec, c.want.fec) << c.name;
    EXPECT_EQ(r.flow, c.want.flow) << c.name;
    EXPECT_EQ(r.retransmitted, c.want.retransmitted) << c.name;
    EXPECT_EQ(r.ph2, c.want.ph2) << c.name;
    EXPECT_EQ(r.sequence, c.want.sequence) << c.name;
    EXPECT_EQ(r.timestamp, c.want.timestamp) << c.name;
    EXPECT_EQ(r.packet_id, c.want.packet_id) << c.name;
    // ver1 holds for exactly the packets whose header size was found.
    EXPECT_EQ(MMTP_v1::ver1(c.b.data(), c.b.size()), c.want.size > 0) << c.name;
  }
  EXPECT_EQ(MMTP_v1::mask(), 0xFFFFFFFFu);
}

TEST(MMTPHeaderReader, ReadsWhatItsWriterWrote) {
  Header h;
  h.C = true;
  h.fec = FEC_type_source;
  h.R = true;
  h.type = 0x22;  // retransmitted signalling
  h.packet_id = 0xFFFC;
  h.timestamp = 0x80000001;
  h.sequence = 0xFFFFFFFF;
  h.flow_label = 0;
  h.qos1 = 0;
  bytes b = serialize(h);
  b.push_back(0x00);  // signalling payload header
  b.push_back(0x07);
  const Reading r = read(b);
  EXPECT_EQ(r.size, 18);
  EXPECT_EQ(r.payload_size, 2);
  EXPECT_EQ(r.type, 2);
  EXPECT_EQ(r.rap, 1);
  EXPECT_EQ(r.fec, 1);
  // A flow label of 0 with F set reads back as 0; only a clear F gives -1.
  EXPECT_EQ(r.flow, 0);
  EXPECT_EQ(r.retransmitted, 1);
  EXPECT_EQ(r.sequence, 0xFFFFFFFFu);
  EXPECT_EQ(r.timestamp, 0x80000001u);
  EXPECT_EQ(r.packet_id, 0xFFFC);
}

// Random headers with a random extension: the writer agrees with the
// reference encoding and the readers give every field back.
TEST(MMTPHeaderReader, RandomHeadersRoundTrip) {
  std::mt19937_64 rng(pelk_test::test_seed("MMTPHeaderReader.RandomHeadersRoundTrip"));
  // pick(n) draws from 0 to n - 1.
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int i = 0; i < 2000; ++i) {
    Header h;
    h.C = pick(2);
    h.fec = static_cast<int>(pick(3));
    h.X = pick(2);
    h.R = pick(2);
    h.type = static_cast<int>(pick(64));
    h.packet_id = static_cast<uint16_t>(pick(65536));
    h.timestamp = static_cast<uint32_t>(rng());
    h.sequence = static_cast<uint32_t>(rng());
    h.counter = static_cast<uint32_t>(rng());
    // One header in four has no flow label, so F is clear.
    h.flow_label = pick(4) ? static_cast<uint8_t>(pick(128)) : 0xFF;
    h.flow_extension = static_cast<uint8_t>(pick(2));
    h.qos1 = pick(4) ? static_cast<uint8_t>(pick(8)) : 0xFF;
    // Only the three low bits are written; setting the high bits means Q is clear only when qos1
    // is 0xFF and both low parts are 111.
    h.qos2 = static_cast<uint8_t>(pick(8) | 0xF8);
    h.qos3 = static_cast<uint8_t>(pick(8) | 0xF8);
    const int ext_length = h.X ? static_cast<int>(pick(40)) : 0;

    bytes b = serialize(h);
    ASSERT_EQ(b, reference(h)) << i;
    if (h.X) {
      const bytes data(static_cast<size_t>(ext_length), 0x5A);
      // The extension is written here by MMT_extension_header rather than by packet(), so its
      // bytes join the round trip.
      b.resize(b.size() + MMT_extension_header::get_size(ext_length));
      ASSERT_TRUE(MMT_extension_header::write_header(
          b.data() + b.size() - MMT_extension_header::get_size(ext_length),
          MMT_extension_header::get_size(ext_length), ext_length, data.data()));
    }
    const int header_size = static_cast<int>(b.size());
    // The zero bytes let each payload-header reader find its bytes; a signalling header whose
    // first byte is 0 is 2 bytes long.
    b.insert(b.end(), 20, 0x00);  // room for any payload header
    const Reading r = read(b);
    // The type reader drops bits 0x20 and 0x08; 0x20 comes back as the retransmitted flag, and
    // 0x10 stays in the type while also being reported as the payload header 2 flag.
    const int type = h.type & 0x17;
    // Payload header sizes for masked types 0 to 3 with zero payload bytes; any masked type of 4
    // or more, 0x10 and up included, gives 0.
    const int payload_sizes[] = {8, 12, 2, 13};
    EXPECT_EQ(r.size, MMTP_v1::get_size(h.C, h.X, static_cast<unsigned>(ext_length))) << i;
    EXPECT_EQ(r.size, header_size) << i;
    EXPECT_EQ(r.payload_size, type < 4 ? payload_sizes[type] : 0) << i;
    EXPECT_EQ(r.type, type) << i;
    EXPECT_EQ(r.rap, h.R ? 1 : 0) << i;
    EXPECT_EQ(r.fec, h.fec) << i;
    EXPECT_EQ(r.flow, h.flow_label == 0xFF ? -1 : h.flow_label) << i;
    EXPECT_EQ(r.retransmitted, (h.type >> 5) & 1) << i;
    EXPECT_EQ(r.ph2, (h.type >> 4) & 1) << i;
    EXPECT_EQ(r.sequence, h.sequence) << i;
    EXPECT_EQ(r.timestamp, h.timestamp) << i;
    EXPECT_EQ(r.packet_id, h.packet_id) << i;
  }
}

// The two low bits are ignored: 0x1234 and 0x1237 differ only there and match, while 0x1238
// differs at bit 3.
TEST(MMTPHeaderReader, ComparesPacketIdOnBitsTwoToFifteen) {
  struct Case {
    uint16_t packet_id, id;
    bool same;
  };
  const Case cases[] = {{0x1234, 0x1237, true}, {0x1234, 0x1238, false}, {0x1234, 0x1234, true},
                        {0x0003, 0x0000, true}, {0xFFFF, 0xFFFC, true},  {0x8000, 0x0000, false}};
  for (const Case& c : cases) {
    Header h;
    h.packet_id = c.packet_id;
    const bytes b = reference(h);
    EXPECT_EQ(MMTP_v1::compare_packet_id(b.data(), b.size(), c.id), c.same)
        << std::hex << c.packet_id << " " << c.id;
  }
  const unsigned char short_packet[3] = {0x40, 0, 0x12};
  // packet_id sits at bytes 2 and 3, so three bytes hold only half of it and the compare fails; an
  // empty span fails too.
  EXPECT_FALSE(MMTP_v1::compare_packet_id(short_packet, 3, 0x1200));
  EXPECT_FALSE(MMTP_v1::compare_packet_id(nullptr, 0, 0));
}

// Every prefix of a packet, in a buffer of exactly that many bytes (so the
// address sanitizer sees any read past it): a field is read only when it is
// at hand, and the header size only when the whole header is.
TEST(MMTPHeaderReader, EveryTruncatedPrefixReadsOnlyTheBytesAtHand) {
  Header h = feedback_header();
  h.C = true;
  h.X = true;
  h.sequence = 0x0A0B0C0D;
  h.flow_label = 0x33;
  h.R = true;
  // The 18-byte header with counter plus an extension of 4 + 6 gives 28 bytes; the signalling byte
  // 0x01 makes a 6-byte payload header.
  const bytes full = packet(h, 6, {0x01, 0x42, 0, 0, 0, 0});  // signalling, 6-byte header
  const Reading whole = read(full);
  ASSERT_EQ(whole.size, 28);
  ASSERT_EQ(whole.payload_size, 6);
  for (size_t k = 0; k < full.size(); ++k) {
    const bytes prefix(full.begin(), full.begin() + static_cast<long>(k));
    const Reading r = read(prefix);
    // Each field needs its whole span: RAP byte 0, type byte 1, packet_id bytes 2 and 3, timestamp
    // 4 to 7, sequence 8 to 11, flow label byte 17. The header size needs all 28 bytes, and the
    // payload size needs one byte more.
    EXPECT_EQ(r.size, k >= 28 ? 28 : -1) << k;
    EXPECT_EQ(r.payload_size, k >= 29 ? 6 : 0) << k;
    EXPECT_EQ(r.type, k >= 2 ? 2 : -1) << k;
    EXPECT_EQ(r.rap, k >= 1 ? 1 : -1) << k;
    EXPECT_EQ(r.flow, k >= 18 ? 0x33 : -1) << k;
    EXPECT_EQ(r.packet_id, k >= 4 ? 0x1234 : 0) << k;
    EXPECT_EQ(r.timestamp, k >= 8 ? 0x01020304u : 0u) << k;
    EXPECT_EQ(r.sequence, k >= 12 ? 0x0A0B0C0Du : 0u) << k;
  }
}

TEST(MMTPHeaderReader, ExtensionLengthBeyondThePacketIsNotAHeaderSize) {
  Header h = feedback_header();
  h.X = true;
  bytes b = packet(h, 4, {0, 0});
  // Without C the header is 14 bytes, so 'Pk' is at 14 and 15 and the length at 16 and 17.
  ASSERT_EQ(MMTP_v1::get_size(b.data(), b.size()), 22);
  b[16] = 0xFF;  // extension length 0xFF04
  b[17] = 0x04;
  // A length of 0xFF04 runs past the packet, so there is no header size and no payload size.
  EXPECT_EQ(MMTP_v1::get_size(b.data(), b.size()), -1);
  EXPECT_EQ(MMTP_v1::get_payload_size(b.data(), b.size()), 0);
}

TEST(MMTPPayloadMPU, MatchesTheLayoutBothWays) {
  struct Case {
    uint16_t length;
    int FT;
    bool T;
    int f_i;
    bool A;
    uint8_t frag_counter;
    uint32_t MPU_sequence_number;
  };
  const Case cases[] = {{0x0102, 2, true, 3, true, 7, 0x0A0B0C0D},
                        {0, 0, false, 0, false, 0, 0},
                        {0xFFFF, 1, false, 1, false, 0xFF, 0xFFFFFFFF},
                        {8, 2, true, 2, false, 1, 1}};
  for (const Case& c : cases) {
    // The 8-byte MPU payload header: length 16 bits, FT 4, T 1, f_i 2, A 1, fragment counter 8,
    // sequence number 32.
    const bytes ref = bit_packer()
                          .put(c.length, 16)
                          .put(c.FT, 4)
                          .put(c.T, 1)
                          .put(c.f_i, 2)
                          .put(c.A, 1)
                          .put(c.frag_counter, 8)
                          .put(c.MPU_sequence_number, 32)
                          .bytes();
    bytes out(8);
    unsigned char* p = out.data();
    int room = 8;
    ASSERT_TRUE(
        MMTP_payload_MPU(c.length, c.FT, c.T, c.f_i, c.A, c.frag_counter, c.MPU_sequence_number)
            .serialize(&p, room));
    EXPECT_EQ(room, 0);
    EXPECT_EQ(out, ref);
    const MMTP_payload_MPU r(ref.data(), ref.size());
    EXPECT_TRUE(r.valid());
    EXPECT_EQ(r.get_length(), c.length);
    EXPECT_EQ(r.get_FT(), c.FT);
    EXPECT_EQ(r.get_T(), c.T);
    EXPECT_EQ(r.get_f_i(), c.f_i);
    EXPECT_EQ(r.get_A(), c.A);
    EXPECT_EQ(r.get_frag_counter(), c.frag_counter);
    EXPECT_EQ(r.get_MPU_sequence_number(), c.MPU_sequence_number);
  }
  // The first case's flag byte: FT 2, T 1, f_i 3, A 1 give 0010 1 11 1 = 0x2F.
  EXPECT_EQ(bytes({0x01, 0x02, 0x2F, 0x07, 0x0A, 0x0B, 0x0C, 0x0D}),
            bit_packer().put(0x0102, 16).put(0x2F, 8).put(7, 8).put(0x0A0B0C0D, 32).bytes());

  bytes out(7, 0xEE);
  unsigned char* p = out.data();
  int room = 7;
  // Seven bytes are one short, so the write is refused with room and buffer unchanged.
  EXPECT_FALSE(MMTP_payload_MPU(1, 2, true, 3, true, 4, 5).serialize(&p, room));
  EXPECT_EQ(room, 7);
  EXPECT_EQ(out, bytes(7, 0xEE));
}

// The fixed payload headers read nothing from a prefix that does not hold
// them whole: every field keeps its default.
TEST(MMTPPayloadHeaders, TruncatedPrefixesKeepTheDefaults) {
  const bytes mpu = {0x01, 0x02, 0x2F, 0x07, 0x0A, 0x0B, 0x0C, 0x0D};
  const bytes du = bit_packer()
                       .put(0x11111111, 32)
                       .put(0x22222222, 32)
                       .put(0x33333333, 32)
                       .put(0xFFFF, 16)
                       .bytes();
  // The short form is the first 13 bytes, up to SSB_length; the long form adds the final 32 bits.
  const bytes fec = bit_packer()
                        .put(0xA1A2A3A4, 32)
                        .put(0x000010, 24)
                        .put(0x000003, 24)
                        .put(0x000020, 24)
                        .put(0xFFFFFFFF, 32)
                        .bytes();  // long form
  // A header is valid only once its whole size is at hand; before that every getter returns 0.
  for (size_t k = 0; k <= fec.size(); ++k) {
    if (k <= mpu.size()) {
      const bytes b(mpu.begin(), mpu.begin() + static_cast<long>(k));
      const MMTP_payload_MPU r(b.data(), b.size());
      EXPECT_EQ(r.valid(), k == 8) << k;
      EXPECT_EQ(r.get_MPU_sequence_number(), k == 8 ? 0x0A0B0C0Du : 0u) << k;
      EXPECT_EQ(r.get_length(), k == 8 ? 0x0102 : 0) << k;
    }
    if (k <= du.size()) {
      const bytes b(du.begin(), du.begin() + static_cast<long>(k));
      const DU_Header_timed r(b.data(), b.size());
      EXPECT_EQ(r.valid(), k == 14) << k;
      EXPECT_EQ(r.get_movie_fragment_sequence_number(), k == 14 ? 0x11111111u : 0u) << k;
      EXPECT_EQ(r.get_sample_number(), k == 14 ? 0x22222222u : 0u) << k;
      EXPECT_EQ(r.get_offset(), k == 14 ? 0x33333333u : 0u) << k;
    }
    const bytes b(fec.begin(), fec.begin() + static_cast<long>(k));
    const MMTP_payload_FEC shortform(b.data(), b.size(), false);
    const MMTP_payload_FEC longform(b.data(), b.size(), true);
    EXPECT_EQ(shortform.valid(), k >= 13) << k;
    EXPECT_EQ(longform.valid(), k >= 17) << k;
    EXPECT_EQ(shortform.get_SS_Start(), k >= 13 ? 0xA1A2A3A4u : 0u) << k;
    EXPECT_EQ(shortform.get_RSB_length(), k >= 13 ? 0x10u : 0u) << k;
    EXPECT_EQ(shortform.get_RS_ID(), k >= 13 ? 3u : 0u) << k;
    EXPECT_EQ(shortform.get_SSB_length(), k >= 13 ? 0x20u : 0u) << k;
    EXPECT_EQ(longform.get_SSB_length(), k >= 17 ? 0x20u : 0u) << k;
  }
  EXPECT_EQ(MMTP_payload_FEC::get_size(false), 13);
  EXPECT_EQ(MMTP_payload_FEC::get_size(true), 17);
  EXPECT_EQ(DU_Header_timed::get_size(), 14);
  EXPECT_EQ(MMTP_payload_GFD::get_size(), 12);
}

TEST(MMTPPayloadGFD, ReadsTheEndOfFileFlag) {
  const unsigned char flags[] = {0x20, 0xDF, 0xFF, 0x00};
  // get_B tests bit 0x20 of the first byte: 0xDF has every bit but that one and reads false; an
  // empty span also reads false.
  EXPECT_TRUE(MMTP_payload_GFD::get_B(&flags[0], 1));
  EXPECT_FALSE(MMTP_payload_GFD::get_B(&flags[1], 1));
  EXPECT_TRUE(MMTP_payload_GFD::get_B(&flags[2], 1));
  EXPECT_FALSE(MMTP_payload_GFD::get_B(&flags[3], 1));
  EXPECT_FALSE(MMTP_payload_GFD::get_B(&flags[0], 0));
}

TEST(MMTPPayloadSignalling, SizesAndFields) {
  struct Case {
    unsigned char byte0;
    int size;
  };
  // The size follows the two low bits of byte 0: 00 gives 2, 10 gives 4, and 01 and 11 give 6; the
  // fragmentation indicator in the two top bits does not change it.
  const Case cases[] = {{0x00, 2}, {0x01, 6}, {0x02, 4}, {0x03, 6}, {0xC0, 2}, {0xFC, 2}};
  for (const Case& c : cases) {
    const unsigned char b[2] = {c.byte0, 0x09};
    EXPECT_EQ(MMTP_payload_signalling::get_size(b, 1), c.size) << int(c.byte0);
    EXPECT_EQ(MMTP_payload_signalling::get_fragmentation_indicator(b, 2), c.byte0 >> 6);
  }
  // With no byte the size is 0; the fragment counter needs byte 1 and the indicator needs byte 0,
  // else -1.
  EXPECT_EQ(MMTP_payload_signalling::get_size(nullptr, 0), 0);
  const unsigned char one[1] = {0x80};
  EXPECT_EQ(MMTP_payload_signalling::get_fragment_counter(one, 1), -1);
  EXPECT_EQ(MMTP_payload_signalling::get_fragmentation_indicator(one, 0), -1);

  EXPECT_EQ(MMTP_payload_signalling::get_size(false, false), 2);
  EXPECT_EQ(MMTP_payload_signalling::get_size(false, true), 2);
  EXPECT_EQ(MMTP_payload_signalling::get_size(true, false), 4);
  EXPECT_EQ(MMTP_payload_signalling::get_size(true, true), 6);

  bytes out(3, 0xEE);
  unsigned char* p = out.data();
  int room = 1;
  // Two bytes are needed: the indicator 2 in the top bits of byte 0 (0x80) and the fragment
  // counter 9 in byte 1. With room 1 nothing is written.
  EXPECT_FALSE(MMTP_payload_signalling(2, 9).serialize(&p, room));
  EXPECT_EQ(room, 1);
  room = 3;
  EXPECT_TRUE(MMTP_payload_signalling(2, 9).serialize(&p, room));
  EXPECT_EQ(room, 1);
  EXPECT_EQ(p, out.data() + 2);
  EXPECT_EQ(out, (bytes{0x80, 0x09, 0xEE}));
  EXPECT_EQ(MMTP_payload_signalling::get_fragment_counter(out.data(), 2), 9);
}

// A packet buffer whose handle points at an MMTP packet that starts after
// `offset` bytes; `spare` bytes of capacity lie beyond the packet.
buffer_ptr make_buffer(const bytes& packet_bytes, int offset, unsigned spare) {
  // The capacity covers the prefix, the packet and the spare bytes; every byte starts as 0xCC, so
  // a read past the packet shows 0xCC. The payload size is set to the packet's length.
  const unsigned capacity = static_cast<unsigned>(offset + packet_bytes.size()) + spare;
  buffer_ptr b(new buffer_impl(capacity));
  std::memset(b.data(), 0xCC, capacity);
  b.set_offset(offset);
  std::memcpy(b.data(), packet_bytes.data(), packet_bytes.size());
  b.set_payload_size(static_cast<unsigned>(packet_bytes.size()));
  return b;
}

TEST(MMTPFECTail, CutsReadsAndCountsTheTail) {
  Header source;
  source.fec = FEC_type_source;
  Header repair;
  repair.fec = FEC_type_repair;
  Header wrong_version_bits;  // FEC type 1 bits, version 10
  wrong_version_bits.fec = FEC_type_source;
  const bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const bytes tail = {0xCA, 0xFE, 0xBA, 0xBE};
  const bytes long_tail = {0xCA, 0xFE, 0xBA, 0xBE, 0x77, 0x77, 0x77, 0x77};

  struct Case {
    const char* name;
    bytes packet;
    int offset;
    bool long_tail;
    bool cut;
    uint32_t ss_id;
  };
  // The source packet is the 14-byte header, 10 data bytes and a 4-byte tail holding the SS ID;
  // plain carries the 8-byte tail instead, SS ID first.
  bytes source_packet = reference(source);
  source_packet.insert(source_packet.end(), data.begin(), data.end());
  bytes plain = source_packet;
  source_packet.insert(source_packet.end(), tail.begin(), tail.end());
  plain.insert(plain.end(), long_tail.begin(), long_tail.end());
  bytes repair_packet = reference(repair);
  repair_packet.insert(repair_packet.end(), tail.begin(), tail.end());
  bytes bad = source_packet;
  // The version bits become 10 and the rest is unchanged, so the FEC type bits still say source.
  bad[0] = static_cast<unsigned char>((bad[0] & 0x3F) | 0x80);

  const Case cases[] = {
      {"source", source_packet, 0, false, true, 0xCAFEBABE},
      {"source behind a 12-byte prefix", source_packet, 12, false, true, 0xCAFEBABE},
      {"source, long tail", plain, 0, true, true, 0xCAFEBABE},
      {"repair: nothing changes", repair_packet, 0, false, false, 0xCAFEBABE},
      {"version 10: nothing changes", bad, 3, false, false, 0xCAFEBABE},
  };
  // After a cut, the payload size loses the tail and the flag is set, while
  // get_packet_size_with_FEC still reports the full size and the SS ID is still read from the
  // bytes past the new end. Repair and version-10 packets are not cut, yet their SS ID is read all
  // the same.
  for (const Case& c : cases) {
    const uint32_t size = static_cast<uint32_t>(c.packet.size());
    const uint32_t tail_size = c.long_tail ? 8 : 4;
    buffer_ptr b = make_buffer(c.packet, c.offset, 0);
    EXPECT_EQ(MMTP_v1::get_FEC_SS_ID(b, c.long_tail), c.ss_id) << c.name;
    EXPECT_EQ(MMTP_v1::get_packet_size_with_FEC(b, c.long_tail), size) << c.name;
    EXPECT_EQ(MMTP_v1::remove_FEC_tail(b, c.long_tail), c.cut) << c.name;
    EXPECT_EQ(b.FEC_tail_was_removed(), c.cut) << c.name;
    EXPECT_EQ(b.payload_size(), c.cut ? size - tail_size : size) << c.name;
    EXPECT_EQ(MMTP_v1::get_packet_size_with_FEC(b, c.long_tail), size) << c.name;
    if (c.cut) {
      EXPECT_EQ(MMTP_v1::get_FEC_SS_ID(b, c.long_tail), c.ss_id) << c.name;
    }
    // A second cut would take payload bytes: refused.
    EXPECT_FALSE(MMTP_v1::remove_FEC_tail(b, c.long_tail)) << c.name;
    EXPECT_EQ(b.payload_size(), c.cut ? size - tail_size : size) << c.name;
  }
}

TEST(MMTPFECTail, NeverReadsOutsideTheBuffer) {
  // A payload shorter than the tail: no id, no cut.
  buffer_ptr tiny = make_buffer({0x48, 0x00, 0x01}, 0, 0);
  // Three bytes cannot hold a 4-byte tail, so the SS ID is 0, nothing is cut and the size stays 3.
  EXPECT_EQ(MMTP_v1::get_FEC_SS_ID(tiny, false), 0u);
  EXPECT_FALSE(MMTP_v1::remove_FEC_tail(tiny, false));
  EXPECT_EQ(tiny.payload_size(), 3u);
  // A source packet that cannot hold a header and the tail is not cut.
  buffer_ptr short_packet = make_buffer(bytes(17, 0x48), 0, 0);
  // 0x48 reads as version 01 with FEC type source, but 17 bytes are fewer than the 14-byte header
  // plus the 4-byte tail.
  EXPECT_FALSE(MMTP_v1::remove_FEC_tail(short_packet, false));
  // Marked as cut, but the buffer ends at the payload end: nothing to read.
  buffer_ptr marked = make_buffer(bytes(20, 0x48), 0, 3);
  marked.mark_remove_of_FEC_tail();
  // Once the buffer is marked, the SS ID is read from the 4 bytes after the payload: 3 spare bytes
  // are too few and give 0, while 4 spare bytes give the 0xCC filler.
  EXPECT_EQ(MMTP_v1::get_FEC_SS_ID(marked, false), 0u);
  buffer_ptr marked_room = make_buffer(bytes(20, 0x48), 0, 4);
  marked_room.mark_remove_of_FEC_tail();
  EXPECT_EQ(MMTP_v1::get_FEC_SS_ID(marked_room, false), 0xCCCCCCCCu);
  // No buffer at all.
  buffer_ptr none;
  // An empty buffer_ptr gives 0 or false from each call.
  EXPECT_EQ(MMTP_v1::get_FEC_SS_ID(none, false), 0u);
  EXPECT_FALSE(MMTP_v1::remove_FEC_tail(none, false));
  EXPECT_EQ(MMTP_v1::get_packet_size_with_FEC(none, false), 0u);
}

}  // namespace
