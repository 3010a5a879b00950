/*
 * Supplies the broadcaster's raw cipher helpers on OpenSSL EVP: in-place AES counter mode, two
 * key-wrapping forms built on it, the control link's cipher, random bytes and the data packets'
 * payload vector. No state is shared. Both wrap functions end in aes_ctr, one keyed with a SHA-256
 * digest from a zero vector, the other with the raw secret from a given vector.
 */
#include "tools/broadcaster/broadcaster_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "core/common/openssl_aes_encryption.h"

namespace broadcaster_crypto {

bool aes_ctr(const std::vector<unsigned char>& key, const unsigned char* iv, unsigned char* data, size_t length) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ctr()
                             : key.size() == 24 ? EVP_aes_192_ctr()
                             : key.size() == 32 ? EVP_aes_256_ctr()
                                                : nullptr;
  // The length cap keeps the cast to int passed to EVP_EncryptUpdate in range.
  if (cipher == nullptr || iv == nullptr || length > 0x7FFFFFFF) return false;
  if (length == 0) return true;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  // The result goes to a separate buffer and is copied back only on success, so a failure leaves
  // data unchanged.
  std::vector<unsigned char> out(length);
  int written = 0;
  int tail = 0;
  // Counter mode adds no padding, so written plus tail must equal length exactly.
  const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &written, data, static_cast<int>(length)) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + written, &tail) == 1 &&
                  static_cast<size_t>(written + tail) == length;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) std::memcpy(data, out.data(), length);
  return ok;
}

bool wrap_protocol_key(const std::vector<unsigned char>& secret, std::vector<unsigned char>& key) {
  std::vector<unsigned char> digest(SHA256_DIGEST_LENGTH);
  if (EVP_Digest(secret.data(), secret.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) return false;
  const unsigned char zero[16] = {};
  // The digest is always 32 bytes, so aes_ctr picks AES-256; key is wrapped in place.
  return aes_ctr(digest, zero, key.data(), key.size());
}

bool wrap_stream_key(const std::vector<unsigned char>& secret, const std::vector<unsigned char>& iv,
                     std::vector<unsigned char>& key) {
  if (iv.size() != 16) return false;
  return aes_ctr(secret, iv.data(), key.data(), key.size());
}

std::unique_ptr<encryption> control_cipher(const std::vector<unsigned char>& key) {
  // Any length other than 32 or 24, including 16, asks for AES-128; set_key then decides whether
  // the key suits.
  auto cipher = std::make_unique<openssl_aes_encryption>(key.size() == 32   ? openssl_aes_encryption::AES_256
                                                         : key.size() == 24 ? openssl_aes_encryption::AES_192
                                                                            : openssl_aes_encryption::AES_128);
  if (!cipher->set_key(key.data(), static_cast<int>(key.size()))) return nullptr;
  return cipher;
}

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> out(n);
  // An n of 0 skips the generator and returns an empty vector, as does a generator failure.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) out.clear();
  return out;
}

void payload_iv(const unsigned char seed[5], unsigned char iv[16]) {
  std::memset(iv, 0, 16);
  std::memcpy(iv, seed, 5);
  std::memcpy(iv + 8, seed, 5);
}

}  // namespace broadcaster_crypto
