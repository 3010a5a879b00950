#pragma once

#include <openssl/bn.h>

#include <vector>

#include "core/common/DH_Keys_interface.h"
#include "core/common/openssl_ptr.h"

// A Diffie-Hellman key pair over one of the four fixed groups (2048, 1024,
// 512 and 256-bit safe primes), generated once at construction. Built on
// OpenSSL's big numbers with constant-time exponentiation, because OpenSSL's
// DH interface refuses moduli as small as the 256-bit group. No lock: one
// thread (the connection's worker) uses an object.
class openssl_dh_key_pair : public DH_Keys_interface {
 public:
  // A selector above 3 makes an object without a group: empty public key,
  // every shared-key computation refused.
  explicit openssl_dh_key_pair(DH_Keys_interface::key_len key_len);
  ~openssl_dh_key_pair() override;
  openssl_dh_key_pair(const openssl_dh_key_pair&) = delete;
  openssl_dh_key_pair& operator=(const openssl_dh_key_pair&) = delete;

  // Refuses a peer key y unless 1 < y < p - 1 and y^q mod p = 1; then the
  // shared-key vector is the prime's size, all zero. May be called again.
  bool calculate_shared_key(unsigned char const* peer_public_key, int length) override;
  std::vector<unsigned char> const& get_public_key() const override { return public_key_; }
  std::vector<unsigned char> const& get_shared_key() const override { return shared_key_; }

  // The group's prime as big-endian bytes (empty without a group).
  std::vector<unsigned char> prime() const;
  unsigned generator() const { return g_; }

 private:
  bool load_group();
  bool generate();

  int key_len_;
  openssl_ptr<BIGNUM> p_;
  openssl_ptr<BIGNUM> q_;
  openssl_ptr<BIGNUM> x_;  // private exponent, null until generated
  unsigned g_ = 0;
  std::vector<unsigned char> public_key_;
  std::vector<unsigned char> shared_key_;
};
