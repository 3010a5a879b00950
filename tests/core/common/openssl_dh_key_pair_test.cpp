#include "core/common/openssl_dh_key_pair.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;
using bn_ptr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

bn_ptr to_bn(const bytes& b) { return bn_ptr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), &BN_free); }
bytes to_bytes(const BIGNUM* n) {
  bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

const DH_Keys_interface::key_len kGroups[] = {DH_Keys_interface::DH_2048, DH_Keys_interface::DH_1024,
                                              DH_Keys_interface::DH_512, DH_Keys_interface::DH_256};

TEST(OpensslDhKeyPair, GroupsAreSafePrimesOfTheirSizesAndMatchTheRfcPrimes) {
  struct Expect { int bits; unsigned g; };
  const Expect expect[] = {{2048, 3}, {1024, 2}, {512, 2}, {256, 2}};
  BN_CTX* ctx = BN_CTX_new();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    openssl_dh_key_pair pair(kGroups[i]);
    bn_ptr p = to_bn(pair.prime());
    EXPECT_EQ(BN_num_bits(p.get()), expect[i].bits);
    EXPECT_EQ(pair.generator(), expect[i].g);
    bn_ptr q(BN_dup(p.get()), &BN_free);
    BN_rshift1(q.get(), q.get());
    EXPECT_EQ(BN_check_prime(p.get(), ctx, nullptr), 1);
    EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);
    // g generates the subgroup of order q.
    bn_ptr g(BN_new(), &BN_free), r(BN_new(), &BN_free);
    BN_set_word(g.get(), expect[i].g);
    BN_mod_exp(r.get(), g.get(), q.get(), p.get(), ctx);
    EXPECT_TRUE(BN_is_one(r.get()));
  }
  // The two larger groups are the published primes (libcrypto's built-in copies).
  bn_ptr rfc3526(BN_get_rfc3526_prime_2048(nullptr), &BN_free);
  bn_ptr rfc2409(BN_get_rfc2409_prime_1024(nullptr), &BN_free);
  EXPECT_EQ(openssl_dh_key_pair(DH_Keys_interface::DH_2048).prime(), to_bytes(rfc3526.get()));
  EXPECT_EQ(openssl_dh_key_pair(DH_Keys_interface::DH_1024).prime(), to_bytes(rfc2409.get()));
  BN_CTX_free(ctx);
}

TEST(OpensslDhKeyPair, TwoPairsAgreeInEveryGroup) {
  for (auto group : kGroups) {
    SCOPED_TRACE(group);
    for (int round = 0; round < 3; ++round) {
      openssl_dh_key_pair a(group), b(group);
      const size_t p_size = a.prime().size();
      ASSERT_FALSE(a.get_public_key().empty());
      ASSERT_LE(a.get_public_key().size(), p_size);
      EXPECT_NE(a.get_public_key().front(), 0);  // minimal encoding
      EXPECT_NE(a.get_public_key(), b.get_public_key());
      ASSERT_TRUE(a.calculate_shared_key(b.get_public_key().data(), static_cast<int>(b.get_public_key().size())));
      ASSERT_TRUE(b.calculate_shared_key(a.get_public_key().data(), static_cast<int>(a.get_public_key().size())));
      EXPECT_EQ(a.get_shared_key(), b.get_shared_key());
      EXPECT_EQ(a.get_shared_key().size(), p_size);
      // The secret is g^(xa*xb): independent check that it is not the public key.
      EXPECT_NE(a.get_shared_key(), a.get_public_key());
    }
  }
}

TEST(OpensslDhKeyPair, SharedKeyMatchesAnIndependentPeerAndIsLeftAligned) {
  // The peer is computed here with a known exponent, so the expected secret
  // y_a^x mod p comes from outside the class. Pairs are made until one secret
  // is shorter than p (about 1 in 256 in the 256-bit group): its bytes must
  // start the vector, with the zero bytes left at its end.
  BN_CTX* ctx = BN_CTX_new();
  bool seen_short = false;
  for (int i = 0; i < 5000 && !seen_short; ++i) {
    openssl_dh_key_pair a(DH_Keys_interface::DH_256);
    bn_ptr p = to_bn(a.prime());
    bn_ptr x(BN_new(), &BN_free), g(BN_new(), &BN_free), y(BN_new(), &BN_free), s(BN_new(), &BN_free);
    BN_set_word(x.get(), 0x1234567u + static_cast<BN_ULONG>(i));
    BN_set_word(g.get(), 2);
    BN_mod_exp(y.get(), g.get(), x.get(), p.get(), ctx);
    bytes peer(40, 0);  // right-aligned behind leading zero bytes
    BN_bn2binpad(y.get(), peer.data(), 40);
    ASSERT_TRUE(a.calculate_shared_key(peer.data(), 40));
    bn_ptr ya = to_bn(a.get_public_key());
    BN_mod_exp(s.get(), ya.get(), x.get(), p.get(), ctx);
    bytes expected = to_bytes(s.get());
    seen_short = expected.size() < 32;
    expected.resize(32, 0);
    ASSERT_EQ(a.get_shared_key(), expected) << i;
  }
  EXPECT_TRUE(seen_short);
  BN_CTX_free(ctx);
}

TEST(OpensslDhKeyPair, RefusesWeakPeerKeys) {
  BN_CTX* ctx = BN_CTX_new();
  for (auto group : kGroups) {
    SCOPED_TRACE(group);
    openssl_dh_key_pair pair(group);
    bn_ptr p = to_bn(pair.prime());
    bn_ptr v(BN_new(), &BN_free);
    std::vector<bytes> bad = {{}, {0}, {1}};
    BN_copy(v.get(), p.get());
    BN_sub_word(v.get(), 1);
    bad.push_back(to_bytes(v.get()));  // p - 1, order 2
    BN_sub_word(v.get(), 1);
    bad.push_back(to_bytes(v.get()));  // p - 2: -2 is a non-residue when 2 is a residue (p = 7 mod 8)
    bad.push_back(pair.prime());       // p itself
    BN_add_word(v.get(), 3);
    bad.push_back(to_bytes(v.get()));  // p + 1, outside the range
    // A non-residue: g^q = 1 fails for it, so it lies outside the subgroup.
    bn_ptr q(BN_dup(p.get()), &BN_free), r(BN_new(), &BN_free);
    BN_rshift1(q.get(), q.get());
    for (BN_ULONG w = 3;; ++w) {
      BN_set_word(v.get(), w);
      BN_mod_exp(r.get(), v.get(), q.get(), p.get(), ctx);
      if (!BN_is_one(r.get())) break;
    }
    bad.push_back(to_bytes(v.get()));
    for (const auto& key : bad) {
      SCOPED_TRACE(key.size());
      EXPECT_FALSE(pair.calculate_shared_key(key.data(), static_cast<int>(key.size())));
      EXPECT_EQ(pair.get_shared_key(), bytes(pair.prime().size(), 0));
    }
    EXPECT_FALSE(pair.calculate_shared_key(nullptr, 4));
    EXPECT_FALSE(pair.calculate_shared_key(pair.get_public_key().data(), -1));
  }
  BN_CTX_free(ctx);
}

TEST(OpensslDhKeyPair, SelectorAboveThreeHasNoGroup) {
  openssl_dh_key_pair none(static_cast<DH_Keys_interface::key_len>(4));
  openssl_dh_key_pair other(DH_Keys_interface::DH_256);
  EXPECT_TRUE(none.get_public_key().empty());
  EXPECT_FALSE(none.calculate_shared_key(other.get_public_key().data(),
                                         static_cast<int>(other.get_public_key().size())));
  EXPECT_TRUE(none.get_shared_key().empty());
}

}  // namespace
