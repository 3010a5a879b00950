/*
 * Builds and opens encrypted control packets with a per-link cipher. seal works on a copy of the
 * plain message. It writes the vector value and check value into the 7 bytes just before the
 * message, encrypts the check value and message in place, and returns a fresh clear header
 * separately. open reverses this inside the received buffer: it decrypts after the 17-byte prefix,
 * tests the check value and slides the 12-byte header forward so the view reads as a plain packet.
 * Both sides rely on one layout: 12 header bytes, 5 vector bytes, then ciphertext that starts with
 * the 2-byte check value.
 */
#include "core/network/encrypted_control_packet.h"

#include <climits>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/network/byte_writer.h"

std::atomic<uint64_t> g_protocol_iv{0};

namespace {

// The 16-byte vector: v and v again, each a little-endian u64.
void make_iv(uint64_t v, unsigned char (&iv)[16]) {
  // Example: v = 5 gives the bytes 05 followed by seven zero bytes, written twice.
  byte_writer w(iv, sizeof(iv));
  w.u64le(v);
  w.u64le(v);
}

}  // namespace

bool encrypted_control_packet::seal(buffer_ptr const& message, encryption& cipher,
                                    uint16_t delivery_class, uint32_t counter, uint32_t ssrc,
                                    buffer_ptr& header, buffer_ptr& body) {
  // Cleared first, so every false return below leaves both outputs empty.
  header.reset();
  body.reset();
  // The view must hold at least the 12 reserved header bytes, and its size must fit an int because
  // the cipher calls and the size arithmetic below use int.
  if (!message || message.payload_size() < static_cast<uint32_t>(kHeaderSize) ||
      message.payload_size() > static_cast<uint32_t>(INT_MAX)) {
    PELK_LOG(4, 0) << "encrypted_control_packet::seal - bad message. size="
                   << (message ? message.payload_size() : 0);
    return false;
  }
  // The copy starts at the last 7 reserved bytes: vector value, check, message.
  buffer_ptr copy = message.clone();
  // Moves the copy's view 5 bytes forward (12 - 7), so p lands on the last 7 reserved bytes with
  // the message right after them; working on the clone leaves message as the header promises.
  copy.set_offset(copy.offset() + (kHeaderSize - kOverhead));
  unsigned char* p = copy.data();
  // Everything after the 5 vector bytes is encrypted: the check value and the message. Example: a
  // 112-byte view becomes 107 bytes here, and 102 bytes are encrypted.
  const int encrypted_size = static_cast<int>(copy.payload_size()) - 5;

  // Only 40 bits travel in the packet, so the vector is built from the same masked value that the
  // receiver rebuilds.
  const uint64_t v = g_protocol_iv.fetch_add(1) & 0xFFFFFFFFFFull;
  byte_writer w(p, kOverhead);
  // The low 32 bits and then the fifth byte give the 40-bit value little-endian, which open reads
  // back from bytes 12 to 16.
  w.u32le(static_cast<uint32_t>(v));
  w.u8(static_cast<uint8_t>(v >> 32));
  w.u16le(kCheckValue);
  unsigned char iv[16];
  make_iv(v, iv);
  // The vector is set before each encryption because the CTR output depends on it; a failure
  // leaves both outputs empty.
  if (!cipher.set_iv(iv, sizeof(iv)) || !cipher.encrypt(p + 5, encrypted_size)) {
    PELK_LOG(4, 0) << "encrypted_control_packet::seal - encryption failed, packet not built";
    return false;
  }

  // The clear header is a separate buffer that goes out in front of the body: a zero byte, payload
  // type 99, delivery class, counter and ssrc.
  buffer_ptr h(new buffer_impl(kHeaderSize));
  byte_writer hw(h.data(), kHeaderSize);
  hw.u8(0);
  hw.u8(kPayloadType);
  hw.u16le(delivery_class);
  // The counter's top bit is cleared, so only its low 31 bits go out.
  hw.u32le(counter & 0x7FFFFFFFu);
  hw.u32le(ssrc);
  h.set_payload_size(kHeaderSize);
  header = std::move(h);
  body = std::move(copy);
  return true;
}

bool encrypted_control_packet::open(buffer_ptr& packet, encryption* cipher, bool& drop) {
  drop = false;
  // Returns false without touching the packet when it cannot be an encrypted one, so the caller
  // treats it as plain.
  if (cipher == nullptr || !packet || packet.payload_size() < 2) return false;
  unsigned char* p = packet.data();
  // The top bit of byte 1 is masked off before the comparison with 99.
  if ((p[1] & 0x7F) != kPayloadType) return false;
  const uint32_t size = packet.payload_size();
  // A packet needs the 12-byte header, 5 vector bytes and 2 check bytes, so 19 bytes is the
  // smallest size accepted, with an empty message. True with drop set means the packet was
  // encrypted but cannot be used.
  if (size <= 18 || size > static_cast<uint32_t>(INT_MAX)) {
    PELK_LOG(3, 0) << "sendrecv_logic::handleReceive - insufficient size of encrypted packet. size="
                   << size;
    drop = true;
    return true;
  }
  // Rebuilds the 40-bit vector value that seal wrote at bytes 12 to 16.
  const uint64_t v = static_cast<uint64_t>(p[12]) | static_cast<uint64_t>(p[13]) << 8 |
                     static_cast<uint64_t>(p[14]) << 16 | static_cast<uint64_t>(p[15]) << 24 |
                     static_cast<uint64_t>(p[16]) << 32;
  unsigned char iv[16];
  make_iv(v, iv);
  if (!cipher->set_iv(iv, sizeof(iv)) || !cipher->decrypt(p + 17, static_cast<int>(size) - 17)) {
    PELK_LOG(3, 0) << "sendrecv_logic::handleReceive - failed to decrypt packet. size=" << size;
    drop = true;
    return true;
  }
  // The check value is the first decrypted field; a mismatch means the bytes did not decrypt to
  // what a sealing peer encrypted.
  if ((p[17] | p[18] << 8) != kCheckValue) {
    PELK_LOG(3, 0) << "sendrecv_logic::handleReceive - crypto magic error";
    drop = true;
    return true;
  }
  // Slides the 12-byte header forward over the 5 vector bytes and 2 check bytes so it sits right
  // before the message; memmove is used because the two ranges overlap. Moving the view forward by
  // 7 then makes the buffer read as header plus message.
  std::memmove(p + kOverhead, p, kHeaderSize);
  packet.set_offset(packet.offset() + kOverhead);
  return true;
}
