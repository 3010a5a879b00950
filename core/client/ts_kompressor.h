#pragma once

#include <array>
#include <bitset>
#include <cstdint>

#include "core/common/buffer_ptr.h"

// Expands the control-byte compact form of a transport stream into standard
// 188-byte packets, at most seven per datagram: each packet is a control
// byte (0xFF: the 187 bytes after the sync byte follow as they are; else
// payload_unit_start_indicator, a compact PID code 0-31, adaptation and
// payload bits), the adaptation field (a pure stuffing field shortened to
// its length and flags byte), then a PSI section without pointer field
// (program association, and the codes of programme maps that the last PAT
// listed), nothing (code 31, null packet) or 184 - n payload bytes. The
// continuity counters are rebuilt per code and carried across datagrams, as
// is the set of programme-map codes. Nothing is written beyond the 188 bytes
// of a packet or the room of the output: a datagram that would need more is
// refused, counted and logged, and the state stays usable.
// Threads: one ready queue's worker thread; no lock.
class ts_kompressor {
 public:
  static constexpr int kMaxPackets = 7;
  static constexpr int kOutputSize = 1500;  // the buffer of the copying mode

  // in_place: the packets are built in this decoder's scratch area and copied
  // over the received bytes; otherwise into a new 1500-byte buffer.
  explicit ts_kompressor(bool in_place);
  virtual ~ts_kompressor();
  ts_kompressor(const ts_kompressor&) = delete;
  ts_kompressor& operator=(const ts_kompressor&) = delete;

  // The packets (payload size = packets x 188) from the compact bytes at
  // in's offset, or buffer_ptr::empty() when the datagram is refused (in is
  // then unchanged). consumed = the compact bytes used.
  buffer_ptr dekompress(buffer_ptr& in, int& consumed);
  buffer_ptr dekompress(buffer_ptr& in);

  // Datagrams refused so far.
  uint64_t refused() const { return refused_; }

 private:
  // Builds one packet at out from src[pos...]; advances pos. False when the
  // encoding is bad or runs past n.
  bool build_packet(const uint8_t* src, size_t n, size_t& pos, uint8_t* out);
  bool is_section_code(int code) const;
  uint8_t next_continuity_counter(int code, bool payload);
  bool refuse();

  const bool in_place_;
  std::array<int16_t, 32> continuity_;  // last counter per code, -1 before the first
  std::bitset<32> pmt_codes_;           // codes the last PAT listed
  std::bitset<32> section_codes_;       // 27 to 30
  uint64_t refused_ = 0;
  uint8_t scratch_[kMaxPackets * 188];
};
