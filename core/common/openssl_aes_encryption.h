#pragma once

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "core/common/encryption.h"
#include "core/common/openssl_ptr.h"

// AES-128, -192 or -256 in counter mode (NIST SP 800-38A) over OpenSSL's EVP,
// transforming the caller's bytes in place. Every call starts the counter
// again at the stored vector: nothing carries over between calls, so a caller
// that encrypts several packets sets a fresh vector before each one. The
// counter is the whole 16-byte block as one big-endian number.
// One EVP context lives with the object and is keyed once per key; each call
// only resets its vector. No lock: one thread uses an object at a time.
class openssl_aes_encryption : public encryption {
 public:
  enum AES_BITS { AES_128 = 128, AES_192 = 192, AES_256 = 256 };

  explicit openssl_aes_encryption(AES_BITS bits);
  ~openssl_aes_encryption() override;
  openssl_aes_encryption(const openssl_aes_encryption&) = delete;
  openssl_aes_encryption& operator=(const openssl_aes_encryption&) = delete;

  // Accepts exactly bits / 8 bytes.
  bool set_key(unsigned char const* key, int length) override;
  // Accepts exactly 16 bytes.
  bool set_iv(unsigned char const* iv, int length) override;
  bool encrypt(unsigned char* data, int length) override;
  bool decrypt(unsigned char* data, int length) override;

 private:
  // Counter mode is its own inverse: both run the cipher forwards and differ
  // only in the operation their log lines name.
  bool encrypt_evp(unsigned char* data, int length);
  bool decrypt_evp(unsigned char* data, int length);
  bool transform(unsigned char* data, int length, bool encrypting);

  std::vector<unsigned char> key_;
  std::array<unsigned char, 16> iv_{};
  bool key_set_ = false;
  bool iv_set_ = false;
  int bits_;
  openssl_ptr<EVP_CIPHER_CTX> ctx_;
  bool ctx_keyed_ = false;  // ctx_ holds key_; cleared when the key changes
};
