/*
 * Exercises the sealing and opening of control messages with AES-128 keys. framed puts a message
 * after 12 reserved bytes. seal turns it into a clear header buffer and an encrypted body, and
 * datagram joins the two as one received packet. open, called directly or through
 * pelk_sendrecv_logic_helper::is_encrypted, must give the header and message back, drop tampered
 * or short packets, and pass plain packets on unchanged. Each seal takes the shared counter
 * g_protocol_iv and advances it by one, so tests that check its value store it first.
 */
#include "core/network/encrypted_control_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/buffer_impl.h"
#include "core/common/openssl_aes_encryption.h"
#include "core/network/pelk_sendrecv_logic_helper.h"
#include "tests/support/log_capture.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes hex(const std::string& text) {
  bytes out;
  // A malformed hex string fails the current test but does not stop it.
  EXPECT_TRUE(encryption::hex2bin(text, out));
  return out;
}

const char kKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
// A 14-byte key-exchange header as the control message.
const char kMessage[] = "1e114abf0e000000d40000007e76";

std::shared_ptr<encryption> cipher(const char* key = kKey) {
  return std::shared_ptr<encryption>(encryption::create("aes128", key));
}

// A buffer whose view holds 12 reserved header bytes and then the message.
buffer_ptr framed(const bytes& message) {
  // The reserved bytes are set to 0xEE rather than left as they come, so the golden comparison
  // does not depend on leftover memory.
  buffer_ptr b(new buffer_impl(1452));
  std::memset(b.data(), 0xEE, 12);
  if (!message.empty()) std::memcpy(b.data() + 12, message.data(), message.size());
  // The payload counts the reserved bytes too: an empty message gives a payload of exactly 12,
  // while seal refuses a payload of 11, as the last test shows.
  b.set_payload_size(static_cast<unsigned>(12 + message.size()));
  return b;
}

bytes view(const buffer_ptr& b) { return bytes(b.data(), b.data() + b.payload_size()); }

// The two sealed buffers as one received datagram.
buffer_ptr datagram(const buffer_ptr& header, const buffer_ptr& body) {
  bytes all = view(header);
  const bytes rest = view(body);
  all.insert(all.end(), rest.begin(), rest.end());
  buffer_ptr d(new buffer_impl(static_cast<unsigned>(all.size())));
  std::memcpy(d.data(), all.data(), all.size());
  d.set_payload_size(static_cast<unsigned>(all.size()));
  return d;
}

TEST(EncryptedControlPacket, SealedPacketMatchesTheOpensslCommand) {
  // Made by tests/data/crypto/make_aes_ctr_refs.py: check value and message
  // encrypted with `openssl enc -aes-128-ctr -K 2b7e...4f3c -iv
  // 8967452301000000 8967452301000000 -nosalt`, the counter value 0x123456789
  // written twice as little-endian u64; header and vector value in clear.
  g_protocol_iv.store(0x123456789);
  auto c = cipher();
  const buffer_ptr message = framed(hex(kMessage));
  const bytes before = view(message);
  buffer_ptr header, body;
  ASSERT_TRUE(encrypted_control_packet::seal(message, *c, 1, 5, 0x11223344, header, body));
  EXPECT_EQ(view(datagram(header, body)),
            hex("0063010005000000443322118967452301ff50ac743892caad39c41494e8689976"));
  // The header buffer holds only the 12 clear header bytes; everything after them in the datagram
  // comes from body.
  EXPECT_EQ(header.payload_size(), 12u);
  EXPECT_EQ(view(message), before);  // the caller's buffer is not changed
  // One seal advanced the shared counter by exactly one, from 0x123456789 to 0x12345678A.
  EXPECT_EQ(g_protocol_iv.load(), 0x12345678Au);
}

TEST(EncryptedControlPacket, SealThenOpenGivesTheHeaderAndMessageBack) {
  auto c = cipher();
  pelk_sendrecv_logic_helper helper;
  // Lengths 0 to 40 cover the empty message and lengths on both sides of 16 and 32 bytes. The
  // datagram is 19 bytes plus the message at every length, with no padding.
  for (size_t n = 0; n <= 40; ++n) {
    bytes message(n);
    for (size_t i = 0; i < n; ++i) message[i] = static_cast<unsigned char>(i * 13 + 1);
    buffer_ptr header, body;
    const uint64_t v = g_protocol_iv.load();
    ASSERT_TRUE(encrypted_control_packet::seal(framed(message), *c, 3, 0x80000007u, 42, header, body));
    buffer_ptr packet = datagram(header, body);
    ASSERT_EQ(packet.payload_size(), 19u + n);
    const buffer_ptr other = packet;  // a second handle keeps its view
    const bytes sealed_header = view(header);
    // Consecutive packets carry consecutive counter values.
    EXPECT_EQ(packet.data()[12] | packet.data()[13] << 8, static_cast<int>(v & 0xFFFF));
    // seal was given 0x80000007, yet the header word at bytes 4..7 has its top bit cleared.
    EXPECT_EQ(sealed_header[4 + 3] & 0x80, 0);  // counter bit 31 is clear

    bool drop = true;
    ASSERT_TRUE(helper.is_encrypted(packet, c, drop)) << n;
    ASSERT_FALSE(drop) << n;
    EXPECT_EQ(packet.offset(), 7);
    EXPECT_EQ(other.offset(), 0);
    bytes expect = sealed_header;
    expect.insert(expect.end(), message.begin(), message.end());
    EXPECT_EQ(view(packet), expect) << n;
    // other still starts at offset 0 but sees the clear header rewritten at bytes 7..18. open
    // therefore moves the header forward in the shared storage so that it sits right before the
    // decrypted message.
    EXPECT_EQ(bytes(other.data() + 7, other.data() + 19), sealed_header);
  }
}

TEST(EncryptedControlPacket, VectorCounterAboveFortyBitsStillOpens) {
  auto c = cipher();
  // These starting points sit at and past the 40-bit mark and at the 64-bit maximum; none of them
  // may stop open from matching the check value.
  for (uint64_t start : {0xFFFFFFFFFFull, 0x10000000005ull, 0xFFFFFFFFFFFFFFFFull}) {
    g_protocol_iv.store(start);
    buffer_ptr header, body;
    ASSERT_TRUE(encrypted_control_packet::seal(framed(hex(kMessage)), *c, 1, 1, 1, header, body));
    buffer_ptr packet = datagram(header, body);
    bool drop = true;
    ASSERT_TRUE(encrypted_control_packet::open(packet, c.get(), drop));
    EXPECT_FALSE(drop) << std::hex << start;
  }
  // Leaves the shared counter at zero for the tests that follow.
  g_protocol_iv.store(0);
}

TEST(EncryptedControlPacket, PlainAndBrokenPacketsAreSortedOut) {
  pelk_test::log_capture log(1);
  auto c = cipher();
  buffer_ptr header, body;
  ASSERT_TRUE(encrypted_control_packet::seal(framed(hex(kMessage)), *c, 1, 1, 1, header, body));
  const bytes good = view(datagram(header, body));

  struct Case {
    const char* name;
    bytes packet;
    bool use_cipher, other_key;
    bool encrypted, drop;
    const char* log;
  };
  bytes flipped_check = good;
  // Three one-byte changes: one bit of the check value at byte 17, the top bit of byte 16 in the
  // vector value, and byte 1 set to 96.
  flipped_check[17] ^= 0x01;
  bytes wrong_vector = good;
  wrong_vector[16] ^= 0x80;
  bytes plain96 = good;
  plain96[1] = 96;
  // Packets of 2 to 18 bytes are taken as encrypted but too short, so they are dropped and the
  // size is logged. A single byte, a missing key, or 96 in byte 1 is not treated as encrypted at
  // all, and the packet passes through.
  const Case cases[] = {
      {"good", good, true, false, true, false, nullptr},
      {"check value tampered", flipped_check, true, false, true, true, "sendrecv_logic::handleReceive - crypto magic error"},
      {"vector value tampered", wrong_vector, true, false, true, true, "sendrecv_logic::handleReceive - crypto magic error"},
      {"other key", good, true, true, true, true, "sendrecv_logic::handleReceive - crypto magic error"},
      {"18 bytes", bytes(good.begin(), good.begin() + 18), true, false, true, true,
       "sendrecv_logic::handleReceive - insufficient size of encrypted packet. size=18"},
      {"12 bytes", bytes(good.begin(), good.begin() + 12), true, false, true, true,
       "sendrecv_logic::handleReceive - insufficient size of encrypted packet. size=12"},
      {"2 bytes", bytes(good.begin(), good.begin() + 2), true, false, true, true,
       "sendrecv_logic::handleReceive - insufficient size of encrypted packet. size=2"},
      {"1 byte", bytes(good.begin(), good.begin() + 1), true, false, false, false, nullptr},
      {"no key set", good, false, false, false, false, nullptr},
      {"payload type 96", plain96, true, false, false, false, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log.clear();
    buffer_ptr packet(new buffer_impl(static_cast<unsigned>(k.packet.size())));
    std::memcpy(packet.data(), k.packet.data(), k.packet.size());
    packet.set_payload_size(static_cast<unsigned>(k.packet.size()));
    auto key = k.use_cipher ? (k.other_key ? cipher("000102030405060708090a0b0c0d0e0f") : c) : nullptr;
    // drop starts at the opposite of the expected result, so each case proves that open writes it.
    bool drop = !k.drop;
    EXPECT_EQ(encrypted_control_packet::open(packet, key.get(), drop), k.encrypted);
    EXPECT_EQ(drop, k.drop);
    if (k.log) {
      EXPECT_EQ(log.count(k.log), 1u);
    }
    if (!k.encrypted) {
      EXPECT_EQ(view(packet), k.packet);  // untouched, handed on as it came
    }
    if (k.drop) {
      // A dropped packet keeps its offset at 0, unlike an opened one.
      EXPECT_EQ(packet.offset(), 0);
    }
  }
}

TEST(EncryptedControlPacket, NothingIsSentWhenSealingFails) {
  openssl_aes_encryption unkeyed(openssl_aes_encryption::AES_128);
  buffer_ptr header(new buffer_impl(4)), body(new buffer_impl(4));
  // A cipher with no key set makes seal fail, and seal then empties header and body even though
  // both held buffers on entry.
  EXPECT_FALSE(encrypted_control_packet::seal(framed(hex(kMessage)), unkeyed, 1, 1, 1, header, body));
  EXPECT_FALSE(header);
  EXPECT_FALSE(body);

  auto c = cipher();
  buffer_ptr short_message(new buffer_impl(16));
  short_message.set_payload_size(11);
  // A payload of 11 is shorter than the 12 reserved bytes, and a null buffer has no payload; both
  // fail and leave the outputs empty.
  EXPECT_FALSE(encrypted_control_packet::seal(short_message, *c, 1, 1, 1, header, body));
  EXPECT_FALSE(encrypted_control_packet::seal(buffer_ptr(), *c, 1, 1, 1, header, body));
  EXPECT_FALSE(header);
  EXPECT_FALSE(body);
}

}  // namespace
