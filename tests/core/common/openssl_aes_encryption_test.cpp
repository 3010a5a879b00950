/*
 * Checks openssl_aes_encryption, which transforms a caller's buffer in place with AES in CTR mode.
 * Its output is compared with the NIST CTR vectors, with recorded output of the openssl enc
 * command, and with a direct libcrypto EVP reference. A cipher is built for a key size, then given
 * its key with set_key and its 16-byte initial counter with set_iv. Without a key, encrypt and
 * decrypt fail and log once each. Each call starts again from the stored counter, so one object
 * serves any number of independent packets, and a new key applies from the next call.
 */
#include "core/common/openssl_aes_encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_seed.h"

namespace {

using bytes = std::vector<unsigned char>;

// Decodes hex through encryption::hex2bin; a bad literal is reported as a non-fatal failure naming
// the text, and the test goes on with out as hex2bin left it.
bytes hex(const std::string& text) {
  bytes out;
  EXPECT_TRUE(encryption::hex2bin(text, out)) << text;
  return out;
}

// Turns a key length in bytes into the size enum by its bit count, for example 24 bytes to 192;
// the cast relies on the enumerators holding those bit counts.
openssl_aes_encryption::AES_BITS bits_of(size_t key_size) {
  return static_cast<openssl_aes_encryption::AES_BITS>(key_size * 8);
}

// Keyed cipher with the vector set, ready for one call.
std::unique_ptr<openssl_aes_encryption> keyed(const bytes& key, const bytes& iv) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; a refused key or vector still fails the test.
  auto c = std::make_unique<openssl_aes_encryption>(bits_of(key.size()));
  EXPECT_TRUE(c->set_key(key.data(), static_cast<int>(key.size())));
  EXPECT_TRUE(c->set_iv(iv.data(), static_cast<int>(iv.size())));
  return c;
}

// NIST SP 800-38A, F.5.1 / F.5.3 / F.5.5 (CTR-AES128/192/256.Encrypt).
struct NistCase {
  const char* name;
  const char* key;
  // Hex of the four-block plaintext encrypted under this key, starting from kNistCounter.
  const char* ciphertext;
};
// Initial counter block shared by all three key sizes.
const char kNistCounter[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// Four 16-byte blocks, the same for every key size.
const char kNistPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const NistCase kNist[] = {
    {"F.5.1", "2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"F.5.3", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"F.5.5", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

TEST(OpensslAesEncryption, MatchesNistCtrVectorsBothWays) {
  for (const auto& c : kNist) {
    SCOPED_TRACE(c.name);
    auto cipher = keyed(hex(c.key), hex(kNistCounter));
    bytes data = hex(kNistPlain);
    ASSERT_TRUE(cipher->encrypt(data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(data, hex(c.ciphertext));
    // Every call restarts at the stored vector, so decrypting needs no reset.
    ASSERT_TRUE(cipher->decrypt(data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(data, hex(kNistPlain));
  }
}

// Made by tests/data/crypto/make_aes_ctr_refs.py with the openssl command
// (`openssl enc -aes-N-ctr -K key -iv iv -nosalt`) over plaintext byte i =
// (i * 37 + 11) & 0xff. The all-0xff vector wraps the counter to zero after
// the first block; the third vector carries through eight bytes.
struct EncCase {
  // Key size in bits, checked against the decoded key before use.
  int bits;
  const char* key;
  const char* iv;
  // Plaintext length in bytes; the ciphertext hex has twice as many characters.
  int length;
  const char* ciphertext;
};
// Per key size there are three vectors times three lengths. A 1-byte run stays in the first block
// and a 17-byte run crosses into the second. A 100-byte run is six full blocks plus 4 bytes, so
// partial final blocks and counter increments are both covered.
const EncCase kOpensslEnc[] = {
    {128, "101112131415161718191a1b1c1d1e1f", "000102030405060708090a0b0c0d0e0f", 1,
     "97"},
    {128, "101112131415161718191a1b1c1d1e1f", "000102030405060708090a0b0c0d0e0f", 17,
     "9764800befe8130130ab1fb7a087ba4e65"},
    {128, "101112131415161718191a1b1c1d1e1f", "000102030405060708090a0b0c0d0e0f", 100,
     "9764800befe8130130ab1fb7a087ba4e65148f367856dfccb53eef08be93da7e919433754d3675920be3282f9acec5f377b08843b8b526b17dd92fad75cc9ea019ee1f6f85672e1a274893b11d40b56d2451aa6fe946f4f8f9c9270ef5b2fec5db7d271a"},
    {128, "101112131415161718191a1b1c1d1e1f", "ffffffffffffffffffffffffffffffff", 1,
     "f1"},
    {128, "101112131415161718191a1b1c1d1e1f", "ffffffffffffffffffffffffffffffff", 17,
     "f1707aae98aa406dbcd0960d338f8ba6b6"},
    {128, "101112131415161718191a1b1c1d1e1f", "ffffffffffffffffffffffffffffffff", 100,
     "f1707aae98aa406dbcd0960d338f8ba6b6239533e1f8e832839692428cf392deb0444064387c5f1bb0496de2045d35abea3321d997a90802aa0d1d1e9a6769d2f97e76a80312c55b0d909bce59934c21d63410fda29ad12c326d5e14c8bae24a068ae64e"},
    {128, "101112131415161718191a1b1c1d1e1f", "0123456789abcdef00fffffffffffffe", 1,
     "15"},
    {128, "101112131415161718191a1b1c1d1e1f", "0123456789abcdef00fffffffffffffe", 17,
     "15c9506166e52f98e28cc977dcab41b043"},
    {128, "101112131415161718191a1b1c1d1e1f", "0123456789abcdef00fffffffffffffe", 100,
     "15c9506166e52f98e28cc977dcab41b0434a2e4d4ee4fb866e720b9719905d4e73c020b2284f3afb688ea7bd7b61c1167f2b115e4f3c9c5f7a9363140343c17e5a6e9bf115c41d7d0419e4b91ef382e11a31092045e097bd5f64efdb57803c8d6aded396"},
    {192, "404142434445464748494a4b4c4d4e4f5051525354555657", "000102030405060708090a0b0c0d0e0f", 1,
     "b6"},
    {192, "404142434445464748494a4b4c4d4e4f5051525354555657", "000102030405060708090a0b0c0d0e0f", 17,
     "b659b7d7e7f3fccb557add674bca91b611"},
    {192, "404142434445464748494a4b4c4d4e4f5051525354555657", "000102030405060708090a0b0c0d0e0f", 100,
     "b659b7d7e7f3fccb557add674bca91b6119f9463dfaa4ab3c850e1d17d98fe71b547e85b39ce1a9d200f0b083c0b751a0ff88bb1d290e08ed1808c24d4bcbad43adbddc338ebab1742e7fefc151ecb279bd19910f9cba25989d61f2fd0f80d6b811248cf"},
    {192, "404142434445464748494a4b4c4d4e4f5051525354555657", "ffffffffffffffffffffffffffffffff", 1,
     "70"},
    {192, "404142434445464748494a4b4c4d4e4f5051525354555657", "ffffffffffffffffffffffffffffffff", 17,
     "70bd8430e532a9b677b60d0f91f225b478"},
    {192, "404142434445464748494a4b4c4d4e4f5051525354555657", "ffffffffffffffffffffffffffffffff", 100,
     "70bd8430e532a9b677b60d0f91f225b47889f72ae3da2fd4ab2b0abbc42f4750a84024c4c9a6b85304c1639bc9e6f669975fd9f6a55032f66d24a533cf0c6ebcbb2ab115496a539504068543591ba9ed3e77d15a405cff24f8f2442360a7dcbb021cad11"},
    {192, "404142434445464748494a4b4c4d4e4f5051525354555657", "0123456789abcdef00fffffffffffffe", 1,
     "26"},
    {192, "404142434445464748494a4b4c4d4e4f5051525354555657", "0123456789abcdef00fffffffffffffe", 17,
     "268031d05708365e3dfad8570dc6585255"},
    {192, "404142434445464748494a4b4c4d4e4f5051525354555657", "0123456789abcdef00fffffffffffffe", 100,
     "268031d05708365e3dfad8570dc65852552f77dfce135309ef9fde06a3ee315ef347ce336985fa1e7be5a4c2b1c04ac4e2eed0170f24314f42e69640747be52874d01faaf824ee3350c494d6cf482ed5367bfe926751b63ac7fbcc3ec30e4294c9b8a315"},
    {256, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "000102030405060708090a0b0c0d0e0f", 1,
     "94"},
    {256, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "000102030405060708090a0b0c0d0e0f", 17,
     "94e47e722d994f612e3b245f7783d67d0e"},
    {256, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "000102030405060708090a0b0c0d0e0f", 100,
     "94e47e722d994f612e3b245f7783d67d0ebb0a92a47468ffd1300d676cafdbc2b03320d3c1aff5ca2cae11cf228377d7b79205c325b8299c0db4546b7a242bd132dbc8049d9c6f036b7de7fce76b7f9813689daa783460035c715b7aecd6f3b76bb20880"},
    {256, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "ffffffffffffffffffffffffffffffff", 1,
     "60"},
    {256, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "ffffffffffffffffffffffffffffffff", 17,
     "601181cf1a7febe327ba0db499b5d8ce04"},
    {256, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "ffffffffffffffffffffffffffffffff", 100,
     "601181cf1a7febe327ba0db499b5d8ce048f02e68e0db9294dec23c36e006bcaf1e224d743e387105f8dd8e67afe28264581551d5a04fd8c81f79b0b10b42cd5c20bf49982e9e6624ece8e8f94d7281528c9384fbe337d5af9a4d242f3c8e51c4be8810f"},
    {256, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "0123456789abcdef00fffffffffffffe", 1,
     "0e"},
    {256, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "0123456789abcdef00fffffffffffffe", 17,
     "0edd6c18e8fc46cc472394e020e69da9a9"},
    {256, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "0123456789abcdef00fffffffffffffe", 100,
     "0edd6c18e8fc46cc472394e020e69da9a9c5fb01e0b68c21e85faa24320a4e54d341c5756541dfe072bf6aac7124484e6dceea918da7b999cd48b93a823795e9d3b1b54b4a085cbe1d9b1c3f545620807801592dc864fb7f519187f00378d781eeb885c8"},
};

TEST(OpensslAesEncryption, MatchesOpensslEncCommand) {
  for (const auto& c : kOpensslEnc) {
    SCOPED_TRACE(testing::Message() << c.bits << " " << c.iv << " " << c.length);
    bytes data(static_cast<size_t>(c.length));
    // The unsigned char cast keeps the low byte, the same as & 0xff: bytes 0, 1 and 7 are 11, 48
    // and 14 (270 - 256).
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    const bytes key = hex(c.key);
    // Makes the row's stated bit count agree with the key actually used, since keyed derives the
    // enum from the key's length.
    ASSERT_EQ(key.size() * 8, static_cast<size_t>(c.bits));
    auto cipher = keyed(key, hex(c.iv));
    ASSERT_TRUE(cipher->encrypt(data.data(), c.length));
    EXPECT_EQ(data, hex(c.ciphertext));
  }
}

// libcrypto's EVP, driven directly with a fresh context, as the independent path.
bytes evp_ctr(const bytes& key, const bytes& iv, bytes data) {
  // 16 bytes select AES-128, 24 select AES-192, and any other length selects AES-256, so callers
  // must pass one of the three sizes.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ctr()
                             : key.size() == 24 ? EVP_aes_192_ctr()
                                                : EVP_aes_256_ctr();
  // A fresh context per call means no counter state carries from one packet to the next.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()), 1);
  // CTR is a stream mode, so one in-place update emits every input byte and no final call is made.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  // data is a by-value copy, so the caller's buffer is left for the cipher under test.
  return data;
}

TEST(OpensslAesEncryption, AgreesWithRawEvpOverRandomPacketsOnOneObject) {
  std::mt19937_64 rng(pelk_test::test_seed("AesCtrRandom"));
  auto byte = [&] { return static_cast<unsigned char>(rng()); };
  for (size_t key_size : {16u, 24u, 32u}) {
    bytes key(key_size);
    for (auto& b : key) b = byte();
    openssl_aes_encryption cipher(bits_of(key_size));
    ASSERT_TRUE(cipher.set_key(key.data(), static_cast<int>(key.size())));
    // One object, many packets: each call must start fresh at its vector.
    for (int i = 0; i < 200; ++i) {
      bytes iv(16);
      // About one vector byte in four is 0xFF, so runs of 0xFF make counter increments carry into
      // higher bytes.
      for (auto& b : iv) b = (rng() % 4 == 0) ? 0xFF : byte();
      // Lengths run from 0 to 1499, so empty packets and lengths that are not multiples of 16 both
      // occur.
      bytes data(rng() % 1500);
      for (auto& b : data) b = byte();
      // Computed first, because the in-place encryption below overwrites data.
      const bytes expected = evp_ctr(key, iv, data);
      // Only the vector changes between packets; the key is set once per size.
      ASSERT_TRUE(cipher.set_iv(iv.data(), 16));
      ASSERT_TRUE(cipher.encrypt(data.data(), static_cast<int>(data.size())));
      ASSERT_EQ(data, expected) << "key " << key_size << " packet " << i;
    }
  }
}

TEST(OpensslAesEncryption, EveryCallRestartsAtTheStoredVector) {
  auto cipher = keyed(hex(kNist[0].key), hex(kNistCounter));
  bytes a(20, 0), b(20, 0);
  // The plaintext is all zeros, so each output is the raw keystream. Two 10-byte calls both start
  // at the stored vector and give the same 10 bytes, while one 20-byte call over b runs on into
  // keystream bytes 10 to 19.
  ASSERT_TRUE(cipher->encrypt(a.data(), 10));
  ASSERT_TRUE(cipher->encrypt(a.data() + 10, 10));
  ASSERT_TRUE(cipher->encrypt(b.data(), 20));
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 10, a.begin() + 10));  // same keystream twice
  // b's second half comes from later keystream, so the buffers differ while their first halves
  // match.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 10, b.begin()));
}

TEST(OpensslAesEncryption, RefusesKeysAndVectorsOfTheWrongSize) {
  // Buffers are longer than any length tried, so only the length argument decides.
  const bytes k(33, 7), iv(17, 1);
  struct Case { openssl_aes_encryption::AES_BITS bits; int key_len; bool ok; };
  // A key is accepted only when its length equals the enum's bits / 8; zero and negative lengths
  // are refused.
  const Case cases[] = {{openssl_aes_encryption::AES_128, 16, true}, {openssl_aes_encryption::AES_128, 24, false},
                        {openssl_aes_encryption::AES_192, 24, true}, {openssl_aes_encryption::AES_192, 16, false},
                        {openssl_aes_encryption::AES_256, 32, true}, {openssl_aes_encryption::AES_256, 16, false},
                        {openssl_aes_encryption::AES_256, 0, false},  {openssl_aes_encryption::AES_256, -32, false}};
  for (const auto& c : cases) {
    openssl_aes_encryption cipher(c.bits);
    EXPECT_EQ(cipher.set_key(k.data(), c.key_len), c.ok) << c.bits << " " << c.key_len;
  }
  openssl_aes_encryption cipher(openssl_aes_encryption::AES_128);
  // The vector must be exactly one 16-byte block.
  EXPECT_FALSE(cipher.set_iv(iv.data(), 15));
  EXPECT_FALSE(cipher.set_iv(iv.data(), 17));
  EXPECT_TRUE(cipher.set_iv(iv.data(), 16));
}

TEST(OpensslAesEncryption, FailsLoudlyWithoutKeyAndQuietlyOnEmptyInput) {
  // Collects log lines so the test can count particular messages.
  pelk_test::log_capture log(1);
  openssl_aes_encryption cipher(openssl_aes_encryption::AES_256);
  const bytes short_key(16, 1), iv(16, 2);
  // A 16-byte key is refused for AES-256, leaving the cipher with no key while the vector is set.
  EXPECT_FALSE(cipher.set_key(short_key.data(), 16));
  ASSERT_TRUE(cipher.set_iv(iv.data(), 16));
  bytes data(8, 0x5A);
  EXPECT_FALSE(cipher.encrypt(data.data(), 8));
  EXPECT_FALSE(cipher.decrypt(data.data(), 8));
  // The failed calls leave the buffer as it was.
  EXPECT_EQ(data, bytes(8, 0x5A));
  EXPECT_EQ(log.count("openssl_aes_encryption::encrypt_evp - key or IV were not set"), 1u);
  EXPECT_EQ(log.count("openssl_aes_encryption::decrypt_evp - key or IV were not set"), 1u);

  log.clear();
  const bytes key(32, 3);
  ASSERT_TRUE(cipher.set_key(key.data(), 32));
  // Zero length succeeds and -1 fails, both without logging or touching data; only the null buffer
  // below logs the empty-data message.
  EXPECT_TRUE(cipher.encrypt(data.data(), 0));
  EXPECT_FALSE(cipher.encrypt(data.data(), -1));
  EXPECT_EQ(data, bytes(8, 0x5A));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(cipher.encrypt(nullptr, 4));
  EXPECT_EQ(log.count("openssl_aes_encryption::encrypt_evp - empty data"), 1u);
}

TEST(OpensslAesEncryption, ANewKeyTakesEffectOnTheNextCall) {
  auto cipher = keyed(hex(kNist[0].key), hex(kNistCounter));
  bytes data = hex(kNistPlain);
  // Only the first block is encrypted; its result is discarded, and the call only has to succeed
  // before the key changes.
  ASSERT_TRUE(cipher->encrypt(data.data(), 16));
  const bytes other(16, 0x42);
  ASSERT_TRUE(cipher->set_key(other.data(), 16));
  bytes again = hex(kNistPlain);
  ASSERT_TRUE(cipher->encrypt(again.data(), static_cast<int>(again.size())));
  // The expected value uses the new key from the stored counter, so neither the old key nor the
  // first call's position carries over.
  EXPECT_EQ(again, evp_ctr(other, hex(kNistCounter), hex(kNistPlain)));
}

}  // namespace
