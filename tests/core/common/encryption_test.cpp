/*
 * Checks the encryption helpers against known values. hex2bin is run on good and bad text, and
 * create() must key a cipher only when a lowercase type name matches the key's decoded length. A
 * cipher must encrypt only after set_iv. decrypt_key and decrypt_key_dh_new must unwrap known
 * blocks and leave the data as given when a size is wrong. log_capture gathers log lines so the
 * messages can be counted.
 */
#include "core/common/encryption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using bytes = std::vector<unsigned char>;

// Also fails the running test if the text does not parse, so a mistyped vector shows up here.
bytes hex(const std::string& text) {
  bytes out;
  EXPECT_TRUE(encryption::hex2bin(text, out));
  return out;
}

TEST(Encryption, Hex2Bin) {
  struct Case { const char* text; bool ok; bytes out; };
  // Odd length fails before out is touched. Otherwise out becomes length/2 zero bytes, filled pair
  // by pair until a bad digit, so 12zz34 leaves 12 00 00.
  const Case cases[] = {
      {"0aFf", true, {0x0A, 0xFF}},
      {"", true, {}},
      {"abc", false, {0x55}},             // odd: out untouched
      {"0g", false, {0x00}},
      {"12zz34", false, {0x12, 0x00, 0x00}},  // converted so far kept
      {"\x80" "0", false, {0x00}},
  };
  for (const auto& c : cases) {
    // The 0x55 shows whether hex2bin replaced out or left it alone.
    bytes out = {0x55};
    EXPECT_EQ(encryption::hex2bin(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
}

TEST(Encryption, CreateKeysACipherOfTheNamedSize) {
  pelk_test::log_capture log(1);
  // 32, 48 and 64 hex digits decode to the 16, 24 and 32 bytes that aes128, aes192 and aes256
  // need. Among the failing keys, 31 digits is odd and xy is not hex.
  const std::string k16(32, 'a'), k24(48, 'b'), k32(64, 'c');
  struct Case { const char* type; std::string key; bool ok; const char* log; };
  const Case cases[] = {
      {"aes128", k16, true, nullptr},
      {"aes192", k24, true, nullptr},
      {"aes256", k32, true, nullptr},
      {"aes128", k24, false, nullptr},  // bytes do not suit the size
      {"aes256", k16, false, nullptr},
      {"aes128", std::string(31, 'a'), false, nullptr},
      {"aes128", std::string(30, 'a') + "xy", false, nullptr},
      {"AES128", k16, false, "encryption::create bad encryption type, AES128"},
      {"aes128", "", false, "encryption::create empty key"},
  };
  for (const auto& c : cases) {
    log.clear();
    auto cipher = encryption::create(c.type, c.key);
    EXPECT_EQ(cipher != nullptr, c.ok) << c.type << " " << c.key;
    // Only cases with a message check the log; the rest check the result alone.
    if (c.log) {
      EXPECT_EQ(log.count(c.log), 1u) << c.log;
    }
  }
  // The cipher is keyed and waits for a vector: F.5.1 of NIST SP 800-38A.
  auto cipher = encryption::create("aes128", "2b7e151628aed2a6abf7158809cf4f3c");
  ASSERT_TRUE(cipher);
  bytes data = hex("6bc1bee22e409f96e93d7e117393172a");
  // No vector has been set yet, so encrypt refuses.
  EXPECT_FALSE(cipher->encrypt(data.data(), 16));
  const bytes iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  ASSERT_TRUE(cipher->set_iv(iv.data(), 16));
  ASSERT_TRUE(cipher->encrypt(data.data(), 16));
  EXPECT_EQ(data, hex("874d6191b620e3261bef6864990db6ce"));
}

TEST(Encryption, DecryptKeyUnwrapsWithKeysOfEachSize) {
  pelk_test::log_capture log(1);
  // NIST SP 800-38A F.5.2 / F.5.6 decryption blocks as the wrapped keys.
  bytes data = hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff");
  const bytes iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // A 16-byte key selects AES-128 and a 32-byte key AES-256. Both 16-byte blocks of the 32 bytes
  // of data are unwrapped in one call.
  ASSERT_TRUE(encryption::decrypt_key(data, iv, hex("2b7e151628aed2a6abf7158809cf4f3c")));
  EXPECT_EQ(data, hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"));
  data = hex("601ec313775789a5b7a7f504bbf3d228");
  ASSERT_TRUE(encryption::decrypt_key(
      data, iv, hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")));
  EXPECT_EQ(data, hex("6bc1bee22e409f96e93d7e117393172a"));

  const bytes original(32, 0x77);
  data = original;
  // A 20-byte key suits no size and is refused with its size logged. A 15-byte vector is refused
  // as well, and in both cases data is left as it was.
  EXPECT_FALSE(encryption::decrypt_key(data, iv, bytes(20, 1)));
  EXPECT_EQ(log.count("encryption::decrypt_key - unexpected DH key size: 20"), 1u);
  EXPECT_FALSE(encryption::decrypt_key(data, bytes(15, 0), bytes(16, 1)));
  EXPECT_EQ(data, original);
}

TEST(Encryption, DecryptKeyDhNewUsesSha256OfTheWholeSecret) {
  // Made by tests/data/crypto/make_aes_ctr_refs.py: bytes 0x00..0x1f wrapped
  // with AES-256-CTR from a zero vector under SHA-256 of the secret
  // 0x80..0xbf, both with the openssl command.
  bytes secret(64);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(0x80 + i);
  bytes data = hex("64b95f2da3be6e61a47b10f8511e48a3893c44f3541c59ffb83374e44cafa657");
  ASSERT_TRUE(encryption::decrypt_key_dh_new(data, bytes(16, 0), secret));
  bytes expected(32);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(data, expected);

  // A trailing zero of the secret counts: the whole vector is hashed.
  data = hex("64b95f2da3be6e61a47b10f8511e48a3893c44f3541c59ffb83374e44cafa657");
  secret.push_back(0);
  ASSERT_TRUE(encryption::decrypt_key_dh_new(data, bytes(16, 0), secret));
  EXPECT_NE(data, expected);

  const bytes original(32, 0x33);
  data = original;
  EXPECT_FALSE(encryption::decrypt_key_dh_new(data, bytes(17, 0), secret));
  EXPECT_EQ(data, original);
}

}  // namespace
