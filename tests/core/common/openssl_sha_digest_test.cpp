/*
 * Checks openssl_sha_digest against the published digests of "abc" for each listed SHA width,
 * hashed in one call and in chained pieces. It also pins the get_result contract: a buffer shorter
 * than the digest is refused and left unwritten, and each object yields a digest only once. A bad
 * type, or a null pointer with a non-zero length, leaves the object unable to give a digest.
 */
#include "core/common/openssl_sha_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/encryption.h"

namespace {

using bytes = std::vector<unsigned char>;

const unsigned char kAbc[] = {'a', 'b', 'c'};

// FIPS 180-4 example digests of "abc" (NIST's SHA examples).
struct ShaCase {
  openssl_sha_digest::sha_type type;
  const char* digest;
};
const ShaCase kAbcDigests[] = {
    {openssl_sha_digest::SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {openssl_sha_digest::SHA_224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {openssl_sha_digest::SHA_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {openssl_sha_digest::SHA_384,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
     "8086072ba1e7cc2358baeca134c825a7"},
    {openssl_sha_digest::SHA_512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

// Decodes test hex into bytes; a decode failure is a non-fatal expectation, so the test goes on
// with whatever out holds.
bytes hex(const std::string& text) {
  bytes out;
  EXPECT_TRUE(encryption::hex2bin(text, out));
  return out;
}

TEST(OpensslShaDigest, AbcGivesThePublishedDigests) {
  for (const auto& c : kAbcDigests) {
    const bytes expected = hex(c.digest);
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    // Whole, and fed in two pieces in one expression.
    bytes whole(expected.size());
    openssl_sha_digest d1(c.type);
    ASSERT_TRUE(d1(kAbc, 3).get_result(whole.data(), whole.size()));
    EXPECT_EQ(whole, expected);
    // Four spare bytes of 0xEE past the digest length, for example 36 for SHA-256's 32; the last
    // byte staying 0xEE shows get_result writes only the digest length.
    bytes pieces(expected.size() + 4, 0xEE);
    openssl_sha_digest d2(c.type);
    // operator() returns the object itself, so feeds chain; 'a' and then "bc" must hash the same
    // as "abc" at once.
    ASSERT_TRUE(d2(kAbc, 1)(kAbc + 1, 2).get_result(pieces.data(), pieces.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pieces.begin()));
    EXPECT_EQ(pieces.back(), 0xEE);  // exactly the digest length written
  }
}

TEST(OpensslShaDigest, ShortOutputIsRefusedAndTheDigestEndsOnce) {
  // Index 2 of kAbcDigests is the SHA-256 entry.
  const bytes expected = hex(kAbcDigests[2].digest);
  openssl_sha_digest d(openssl_sha_digest::SHA_256);
  d(kAbc, 3);
  bytes out(32, 0xEE);
  // A limit of 31 is one byte short of SHA-256's 32, so it is refused; the buffer stays all 0xEE
  // and the digest can still be taken afterwards.
  EXPECT_FALSE(d.get_result(out.data(), 31));
  EXPECT_EQ(out, bytes(32, 0xEE));
  EXPECT_TRUE(d.get_result(out.data(), 32));
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(d.get_result(out.data(), 32));  // one digest per object
}

TEST(OpensslShaDigest, BadTypeOrNullDataNeverGivesADigest) {
  bytes out(64);
  // 5 is outside the listed sha_type values; the chained feeds are still callable, but no
  // get_result may succeed.
  openssl_sha_digest bad(static_cast<openssl_sha_digest::sha_type>(5));
  EXPECT_FALSE(bad(kAbc, 3)(kAbc, 3).get_result(out.data(), out.size()));
  openssl_sha_digest broken(openssl_sha_digest::SHA_1);
  EXPECT_FALSE(broken(nullptr, 3)(kAbc, 3).get_result(out.data(), out.size()));
  openssl_sha_digest empty(openssl_sha_digest::SHA_1);
  // A null pointer with length zero counts as empty input rather than an error; its result is
  // compared with the expected 20-byte SHA-1 value.
  EXPECT_TRUE(empty(nullptr, 0).get_result(out.data(), 20));
  EXPECT_EQ(bytes(out.begin(), out.begin() + 20), hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

}  // namespace
