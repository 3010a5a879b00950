/*
 * Builds AES ciphers from hexadecimal key text and unwraps keys sent by the peer. create checks
 * the type before it converts and sets the key, and then wipes the key bytes. decrypt_key picks
 * the AES size from the key's length, while decrypt_key_dh_new first hashes an agreed secret with
 * SHA-256 into a 32-byte key. Both use decrypt_with to key the cipher, set the vector and decrypt
 * in place.
 */
#include "core/common/encryption.h"

#include <openssl/crypto.h>

#include <climits>

#include "core/common/logging.h"
#include "core/common/openssl_aes_encryption.h"
#include "core/common/openssl_sha_digest.h"

namespace {

// -1 marks a byte that is not a hexadecimal digit, upper or lower case.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Counter mode from the start of iv, in place; data is untouched unless the
// key and vector are taken.
bool decrypt_with(openssl_aes_encryption& cipher, std::vector<unsigned char>& data,
                  std::vector<unsigned char> const& iv, unsigned char const* key, size_t key_size) {
  // The cipher takes int lengths, so data longer than INT_MAX is refused before any key is set.
  if (data.size() > static_cast<size_t>(INT_MAX)) return false;
  if (!cipher.set_key(key, static_cast<int>(key_size))) return false;
  if (!cipher.set_iv(iv.data(), static_cast<int>(iv.size()))) return false;
  return cipher.decrypt(data.data(), static_cast<int>(data.size()));
}

}  // namespace

std::unique_ptr<encryption> encryption::create(std::string const& type,
                                               std::string const& key_text) {
  if (key_text.empty()) {
    PELK_LOG(4, 0) << "encryption::create empty key";
    return nullptr;
  }
  openssl_aes_encryption::AES_BITS bits;
  // The type is checked before the key is converted, so a bad type needs no key bytes wiped.
  if (type == "aes128") {
    bits = openssl_aes_encryption::AES_128;
  } else if (type == "aes192") {
    bits = openssl_aes_encryption::AES_192;
  } else if (type == "aes256") {
    bits = openssl_aes_encryption::AES_256;
  } else {
    PELK_LOG(4, 0) << "encryption::create bad encryption type, " << type;
    return nullptr;
  }
  auto cipher = std::make_unique<openssl_aes_encryption>(bits);
  std::vector<unsigned char> key;
  // set_key refuses a key of the wrong length, e.g. 32 hex digits make the 16 bytes "aes128"
  // needs.
  bool taken = hex2bin(key_text, key) && key.size() <= static_cast<size_t>(INT_MAX) &&
               cipher->set_key(key.data(), static_cast<int>(key.size()));
  // Runs on every path after conversion, so the key bytes are wiped whether or not the cipher took
  // them.
  OPENSSL_cleanse(key.data(), key.size());
  if (!taken) return nullptr;
  return cipher;
}

bool encryption::hex2bin(std::string const& text, std::vector<unsigned char>& out) {
  if (text.size() % 2 != 0) return false;
  // Two digits per byte, high digit first: "0aFf" gives 0x0a, 0xff.
  out.assign(text.size() / 2, 0);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(static_cast<unsigned char>(text[2 * i]));
    const int lo = hex_value(static_cast<unsigned char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

bool encryption::decrypt_key(std::vector<unsigned char>& data,
                             std::vector<unsigned char> const& iv,
                             std::vector<unsigned char> const& key) {
  openssl_aes_encryption::AES_BITS bits;
  // The key length alone picks the AES size: 24 bytes gives AES-192.
  switch (key.size()) {
    case 16: bits = openssl_aes_encryption::AES_128; break;
    case 24: bits = openssl_aes_encryption::AES_192; break;
    case 32: bits = openssl_aes_encryption::AES_256; break;
    default:
      PELK_LOG(4, 0) << "encryption::decrypt_key - unexpected DH key size: " << key.size();
      return false;
  }
  openssl_aes_encryption cipher(bits);
  return decrypt_with(cipher, data, iv, key.data(), key.size());
}

bool encryption::decrypt_key_dh_new(std::vector<unsigned char>& data,
                                    std::vector<unsigned char> const& iv,
                                    std::vector<unsigned char> const& secret) {
  unsigned char key[32];
  openssl_sha_digest sha(openssl_sha_digest::SHA_256);
  // The digest of the whole secret, of any length, is the 32-byte AES-256 key.
  if (!sha(secret.data(), secret.size()).get_result(key, sizeof(key))) return false;
  openssl_aes_encryption cipher(openssl_aes_encryption::AES_256);
  const bool ok = decrypt_with(cipher, data, iv, key, sizeof(key));
  // The stack copy of the key is wiped whether decryption worked or not.
  OPENSSL_cleanse(key, sizeof(key));
  return ok;
}
