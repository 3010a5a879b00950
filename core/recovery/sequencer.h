#pragma once

#include <cstddef>
#include <cstdint>

#include "core/network/MMTP_v1.h"

// Header tags of the native packet kinds a sequencer reads.
struct LiveHeader {};         // 16-bit sequence number at bytes 2..3
struct ProgressiveHeader {};  // 32-bit composite number of a file transfer

// Reads and compares the sequence numbers of one packet kind, with wrap.
// Every stage of the receive chain holds one, chosen from its first packet.
// Stateless; any thread.
class base_sequencer {
 public:
  virtual ~base_sequencer() = default;
  // The packet's sequence number; 0 when the bytes that hold it are not at
  // hand (the chain admits only packets of at least 12 bytes).
  virtual unsigned get(const unsigned char* packet, size_t size) const = 0;
  virtual unsigned next(unsigned s) const = 0;
  virtual unsigned prev(unsigned s) const = 0;
  // How far a is ahead of b; negative when a is behind.
  virtual int diff(unsigned a, unsigned b) const = 0;
  virtual unsigned sum(unsigned a, unsigned b) const = 0;
};

template <class Header, int bits>
class sequencer;

template <>
class sequencer<LiveHeader, 16> final : public base_sequencer {
 public:
  static unsigned read(const unsigned char* p, size_t size) {
    if (size < 4) return 0;
    return static_cast<unsigned>(p[2]) | static_cast<unsigned>(p[3]) << 8;
  }
  unsigned get(const unsigned char* p, size_t size) const override { return read(p, size); }
  unsigned next(unsigned s) const override { return (s + 1) & 0xFFFF; }
  unsigned prev(unsigned s) const override { return (s - 1) & 0xFFFF; }
  int diff(unsigned a, unsigned b) const override { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }
  unsigned sum(unsigned a, unsigned b) const override { return (a + b) & 0xFFFF; }
};

// The composite number of a progressive native packet: bits 0-15 the u16 at
// bytes 2..3, bits 16-23 byte 0, bit 24 bit 7 of byte 1, bit 25 bit 7 of
// byte 7, bits 26-31 bits 0-5 of byte 11.
inline unsigned progressive_sequence(const unsigned char* p, size_t size) {
  if (size < 12) return 0;
  return static_cast<unsigned>(p[2]) | static_cast<unsigned>(p[3]) << 8 |
         static_cast<unsigned>(p[0]) << 16 | static_cast<unsigned>(p[1] >> 7) << 24 |
         static_cast<unsigned>(p[7] >> 7) << 25 | static_cast<unsigned>(p[11] & 0x3F) << 26;
}

template <>
class sequencer<ProgressiveHeader, 32> final : public base_sequencer {
 public:
  unsigned get(const unsigned char* p, size_t size) const override { return progressive_sequence(p, size); }
  unsigned next(unsigned s) const override { return s + 1; }
  unsigned prev(unsigned s) const override { return s - 1; }
  int diff(unsigned a, unsigned b) const override { return static_cast<int32_t>(a - b); }
  unsigned sum(unsigned a, unsigned b) const override { return a + b; }
};

template <>
class sequencer<ProgressiveHeader, 25> final : public base_sequencer {
 public:
  unsigned get(const unsigned char* p, size_t size) const override { return progressive_sequence(p, size); }
  unsigned next(unsigned s) const override { return s + 1; }
  unsigned prev(unsigned s) const override { return s - 1; }
  // The low 25 bits of a - b, sign-extended from bit 24.
  int diff(unsigned a, unsigned b) const override {
    const uint32_t d = (a - b) & 0x1FFFFFF;
    return static_cast<int>(d) - ((d & 0x1000000) ? 0x2000000 : 0);
  }
  unsigned sum(unsigned a, unsigned b) const override { return a + b; }
};

template <>
class sequencer<MMTP_v1, 32> final : public base_sequencer {
 public:
  unsigned get(const unsigned char* p, size_t size) const override { return MMTP_v1::get_sequence(p, size); }
  unsigned next(unsigned s) const override { return (s + 1) & MMTP_v1::mask(); }
  unsigned prev(unsigned s) const override { return (s - 1) & MMTP_v1::mask(); }
  int diff(unsigned a, unsigned b) const override { return static_cast<int32_t>((a - b) & MMTP_v1::mask()); }
  unsigned sum(unsigned a, unsigned b) const override { return (a + b) & MMTP_v1::mask(); }
};
