/*
 * Encrypts or decrypts a caller's buffer in place with AES in counter mode through one OpenSSL
 * cipher context. set_key and set_iv check and copy their input and mark it present; encrypt and
 * decrypt both go to transform, which refuses to run until both are set. The first transform after
 * a key change loads the cipher and key into the context; later ones reset only the vector.
 */
#include "core/common/openssl_aes_encryption.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>
#include <string>

#include "core/common/logging.h"

namespace {

// Null for any size but 128, 192 or 256, so set_key refuses every key for an object made with
// another size.
const EVP_CIPHER* ctr_cipher(int bits) {
  switch (bits) {
    case 128: return EVP_aes_128_ctr();
    case 192: return EVP_aes_192_ctr();
    case 256: return EVP_aes_256_ctr();
    default: return nullptr;
  }
}

// Formats the oldest queued OpenSSL error, cut to fit the 256-byte buffer.
std::string last_openssl_error() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return text;
}

}  // namespace

openssl_aes_encryption::openssl_aes_encryption(AES_BITS bits)
    : key_(static_cast<size_t>(bits) / 8), bits_(bits), ctx_(EVP_CIPHER_CTX_new()) {}

openssl_aes_encryption::~openssl_aes_encryption() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

bool openssl_aes_encryption::set_key(unsigned char const* key, int length) {
  // Length counts bytes: AES_256 needs 32, since 32 * 8 = 256. Clearing ctx_keyed_ makes the next
  // transform load the new key into the context.
  if (!ctr_cipher(bits_) || key == nullptr || length <= 0 || length * 8 != bits_) return false;
  std::memcpy(key_.data(), key, static_cast<size_t>(length));
  key_set_ = true;
  ctx_keyed_ = false;
  return true;
}

bool openssl_aes_encryption::set_iv(unsigned char const* iv, int length) {
  if (iv == nullptr || length != static_cast<int>(iv_.size())) return false;
  std::memcpy(iv_.data(), iv, iv_.size());
  iv_set_ = true;
  return true;
}

bool openssl_aes_encryption::encrypt(unsigned char* data, int length) {
  // An empty buffer succeeds untouched; a negative length fails.
  if (length <= 0) return length == 0;
  return encrypt_evp(data, length);
}

bool openssl_aes_encryption::decrypt(unsigned char* data, int length) {
  if (length <= 0) return length == 0;
  return decrypt_evp(data, length);
}

bool openssl_aes_encryption::encrypt_evp(unsigned char* data, int length) {
  return transform(data, length, true);
}

bool openssl_aes_encryption::decrypt_evp(unsigned char* data, int length) {
  return transform(data, length, false);
}

bool openssl_aes_encryption::transform(unsigned char* data, int length, bool encrypting) {
  const char* who = encrypting ? "openssl_aes_encryption::encrypt_evp"
                               : "openssl_aes_encryption::decrypt_evp";
  if (!key_set_ || !iv_set_) {
    PELK_LOG(4, 0) << who << " - key or IV were not set";
    return false;
  }
  if (data == nullptr) {
    PELK_LOG(4, 0) << who << " - empty data";
    return false;
  }
  // Keying expands the key schedule; after that only the vector (and with it
  // the counter and keystream position) is reset.
  int ok = 0;
  if (ctx_ && ctx_keyed_) {
    ok = EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_.data());
  } else if (ctx_) {
    ok = EVP_EncryptInit_ex(ctx_.get(), ctr_cipher(bits_), nullptr, key_.data(), iv_.data());
  }
  // A failed set-up leaves the context's state unknown, so clearing the mark makes the next call
  // load cipher and key again.
  if (ok != 1) {
    ctx_keyed_ = false;
    PELK_LOG(4, 0) << who << " - failed to setup context. " << last_openssl_error();
    return false;
  }
  ctx_keyed_ = true;
  int out_length = 0;
  // Counter mode has no padding, so any output length other than the input's is a failure.
  if (EVP_EncryptUpdate(ctx_.get(), data, &out_length, data, length) != 1 ||
      out_length != length) {
    ctx_keyed_ = false;
    if (encrypting) {
      PELK_LOG(4, 0) << who << " - " << last_openssl_error();
    } else {
      PELK_LOG(4, 0) << who << " update failed - " << last_openssl_error();
    }
    return false;
  }
  return true;
}
