#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/encryption.h"

// The broadcaster's own cipher steps, written against OpenSSL's EVP directly
// rather than through the client's encryption classes, so that a fault in
// the client's key handling shows up as a failed test instead of being
// mirrored here. Stateless; any thread.
namespace broadcaster_crypto {

// AES in counter mode (AES-128/192/256 by the key's length: 16, 24 or 32
// bytes) over data in place, the counter block starting at iv (16 bytes).
// False, data untouched, for another key or vector length or a cipher error.
bool aes_ctr(const std::vector<unsigned char>& key, const unsigned char* iv, unsigned char* data, size_t length);

// The protocol key wrapped for the key-exchange reply: AES-256 in counter
// mode, keyed with SHA-256 of the agreed secret, from a zero vector.
bool wrap_protocol_key(const std::vector<unsigned char>& secret, std::vector<unsigned char>& key);

// The stream key wrapped for the stream information: AES in counter mode
// keyed directly with the session secret from the pull exchange, from iv.
bool wrap_stream_key(const std::vector<unsigned char>& secret, const std::vector<unsigned char>& iv,
                     std::vector<unsigned char>& key);

// The control link's cipher for a protocol key (AES by the key's length), as
// the link itself makes it, for packets the broadcaster seals or opens by
// hand; null when the key does not suit.
std::unique_ptr<encryption> control_cipher(const std::vector<unsigned char>& key);

// n bytes from OpenSSL's generator (empty on failure).
std::vector<unsigned char> random_bytes(size_t n);

// The payload vector of a data packet from its 5-byte seed: the seed, three
// zero bytes, the seed again, three zero bytes.
void payload_iv(const unsigned char seed[5], unsigned char iv[16]);

}  // namespace broadcaster_crypto
