#pragma once

#include <cstddef>
#include <cstdint>

// The headers in front of a stream packet's payload, read in place. Every
// reader takes the bytes at hand and says when a field lies beyond them.
// Stateless; any thread.

// The native payload header (PayloadHeader2):
//   byte 0  bits 0-1 length code: base length code + 1 (code + 2 in a
//           progressive packet); with code 3 bits 6-7 of byte 3 add 0 to 3
//           extension bytes
//           bit 2 key frame, bit 3 compact transport stream, bit 4 encrypted
//           (a 5-byte IV seed follows the base header and its extension)
//   byte 1  bit 0 end of file, bits 1-2 stream index (progressive packets)
class PayloadHeader2 {
 public:
  static constexpr int kSeedSize = 5;

  // Base length plus extension bytes: where the IV seed starts. -1 when the
  // bytes that tell it are not at hand.
  static int seed_offset(const uint8_t* p, size_t size, bool progressive);
  // The whole header: seed offset + 5 when encrypted. -1 when the bytes
  // that tell it are not at hand (not checked: that the header itself is).
  static int header_size(const uint8_t* p, size_t size, bool progressive);

  static bool key_frame(uint8_t flags) { return (flags & 0x04) != 0; }
  static bool compact(uint8_t flags) { return (flags & 0x08) != 0; }
  static bool encrypted(uint8_t flags) { return (flags & 0x10) != 0; }
  // Byte 1 bit 0; false when byte 1 is not at hand.
  static bool eof(const uint8_t* p, size_t size) { return size >= 2 && (p[1] & 0x01) != 0; }
  static int stream_index(const uint8_t* p, size_t size) { return size >= 2 ? (p[1] >> 1) & 3 : 0; }
};

// The legacy 16-byte header of streams without the payload header:
//   byte 0  bit 2 key frame, bit 3 encrypted, bits 4-5 cipher mode (0 clear,
//           3 encrypted with the whole header as vector)
//   bytes 4-7, a little-endian word: bit 2 end of file, bits 3-5 stream index
class legacy_payload_header {
 public:
  static constexpr int kSize = 16;

  // All readers need the 16 bytes at hand (p non-null); callers check.
  static bool key_frame(const uint8_t* p) { return (p[0] & 0x04) != 0; }
  static bool encrypted(const uint8_t* p) { return (p[0] & 0x08) != 0; }
  static int cipher_mode(const uint8_t* p) { return (p[0] >> 4) & 3; }
  static bool eof(const uint8_t* p) { return (p[4] & 0x04) != 0; }
  static int stream_index(const uint8_t* p) { return (p[4] >> 3) & 7; }
};
