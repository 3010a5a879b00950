/*
 * Strips each payload's header and, when the header's 0x10 bit is set, decrypts the rest with the
 * stream key. The header is one byte more than the low two bits of the first byte, plus, for code
 * 3, the top two bits of the fourth byte.
 */
#include "tools/pull_demo/received_payload.h"

#include <cstring>

#include "core/common/openssl_aes_encryption.h"

bool append_transport_stream(const buffer_ptr& payload, const std::vector<unsigned char>& stream_key,
                             std::vector<unsigned char>& out) {
  if (!payload || payload.payload_size() == 0) return false;
  const unsigned char* p = payload.data();
  const size_t size = payload.payload_size();
  const unsigned code = p[0] & 3;
  const bool encrypted = (p[0] & 0x10) != 0;
  size_t header = code + 1;
  if (code == 3) {
    if (size < 4) return false;
    // For example, first byte 0x13 gives code 3 and encryption, and fourth byte 0x80 adds 2, so
    // the seed starts at byte 6 and the stream at byte 11.
    header += p[3] >> 6;
  }
  const size_t seed_at = header;
  if (encrypted) header += 5;
  if (header > size) return false;
  const size_t from = out.size();
  out.insert(out.end(), p + header, p + size);
  if (!encrypted) return true;
  const size_t bits = stream_key.size() * 8;
  if (bits != 128 && bits != 192 && bits != 256) {
    // Cutting out back to its old size keeps the caller's earlier bytes and drops the undecrypted
    // ones.
    out.resize(from);
    return false;
  }
  openssl_aes_encryption cipher(static_cast<openssl_aes_encryption::AES_BITS>(bits));
  unsigned char iv[16] = {};
  // The same 5 seed bytes fill offsets 0 and 8 of an otherwise zero 16-byte vector.
  std::memcpy(iv, p + seed_at, 5);
  std::memcpy(iv + 8, p + seed_at, 5);
  if (!cipher.set_key(stream_key.data(), static_cast<int>(stream_key.size())) || !cipher.set_iv(iv, 16) ||
      !cipher.decrypt(out.data() + from, static_cast<int>(out.size() - from))) {
    out.resize(from);
    return false;
  }
  return true;
}
