#pragma once

#include <memory>

// One SHA-1, -224, -256, -384 or -512 digest over OpenSSL's EVP: fed with
// bytes (calls chain), finished once by get_result. A failed set-up or
// update leaves the object without an implementation, and get_result then
// reports false. No lock: one thread uses an object.
class openssl_sha_digest {
 public:
  enum sha_type { SHA_1 = 0, SHA_224 = 1, SHA_256 = 2, SHA_384 = 3, SHA_512 = 4 };

  explicit openssl_sha_digest(sha_type type);
  virtual ~openssl_sha_digest();
  openssl_sha_digest(const openssl_sha_digest&) = delete;
  openssl_sha_digest& operator=(const openssl_sha_digest&) = delete;

  // Feeds length bytes at data (null only with length 0).
  openssl_sha_digest& operator()(unsigned char const* data, unsigned long length);
  // Writes exactly the digest length into out. False, nothing written and the
  // digest still open, when out_size is shorter than the digest; false
  // without an implementation. Otherwise it ends the digest: later calls
  // report false.
  bool get_result(unsigned char* out, unsigned long out_size);

  class sha_impl;

 private:
  std::unique_ptr<sha_impl> impl_;
};
