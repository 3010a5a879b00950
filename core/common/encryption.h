#pragma once

#include <memory>
#include <string>
#include <vector>

// The cipher through which control messages and stream packets are encrypted
// and decrypted in place, and the functions that build one from a key text or
// unwrap a key with one. A cipher object has no lock: its holder (a link or a
// ready queue) uses it from one thread at a time, and setting the vector and
// the transform that follows form one step. The static functions keep no
// state and run on any thread. No key is built in: keys arrive at run time.
class encryption {
 public:
  virtual ~encryption() = default;

  // False, with nothing changed, when the key or vector does not suit the cipher.
  virtual bool set_key(unsigned char const* key, int length) = 0;
  virtual bool set_iv(unsigned char const* iv, int length) = 0;
  // Transform length bytes in place. True when they were transformed (or the
  // length is 0); false when nothing usable came out (no key or vector, null
  // data, negative length, a cipher failure): the caller must not treat the
  // bytes as transformed.
  virtual bool encrypt(unsigned char* data, int length) = 0;
  virtual bool decrypt(unsigned char* data, int length) = 0;

  // A cipher of the type "aes128", "aes192" or "aes256" keyed with the bytes
  // of key_text (hexadecimal), without a vector; null on any failure.
  static std::unique_ptr<encryption> create(std::string const& type, std::string const& key_text);
  // Even-length hexadecimal text to bytes. On a bad digit out keeps the bytes
  // converted so far (the rest zero) and the result is false; on an odd
  // length out is left alone.
  static bool hex2bin(std::string const& text, std::vector<unsigned char>& out);
  // Decrypt data in place with AES (the size of key) in counter mode from
  // the start of iv. False, data untouched, when the key is not 16, 24 or
  // 32 bytes or iv not 16.
  static bool decrypt_key(std::vector<unsigned char>& data, std::vector<unsigned char> const& iv,
                          std::vector<unsigned char> const& key);
  // The same with AES-256 keyed by SHA-256 of the whole agreed secret.
  static bool decrypt_key_dh_new(std::vector<unsigned char>& data,
                                 std::vector<unsigned char> const& iv,
                                 std::vector<unsigned char> const& secret);
};
