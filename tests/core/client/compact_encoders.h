#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelk_test {

using bytes = std::vector<uint8_t>;

// Test-only encoders of the two compact transport-stream forms, written from
// the decoders' descriptions as their inverse. A packet the compact form
// cannot rebuild byte for byte (a PID outside the codes, an unexpected
// continuity counter, a stuffing field that is not all 0xFF...) is sent whole.

// The control-byte form. Keeps the decoder's state (continuity counter per
// code, the programme-map codes of the last PAT) to know what it will rebuild.
class kompressor_encoder {
 public:
  kompressor_encoder();
  // One datagram of the given 188-byte packets.
  bytes encode(const uint8_t* packets, size_t count);
  int compact_packets = 0;
  int whole_packets = 0;

 private:
  bool try_compact(const uint8_t* p, bytes& out);
  bool is_section_code(int code) const;

  std::array<int, 32> cc_;
  std::bitset<32> pmt_codes_;
};

// One run-length stream of the bytes: runs of 4 to 250 equal bytes and runs
// of 0xFF become escapes, everything else literals.
bytes rle_encode(const uint8_t* data, size_t n);

// The run-length form: per packet (null packets as 0xFF 0xFF), or the whole
// sequence after the 0xEF 0xFF marker. Empty when the packets cannot be
// framed per packet (a packet whose stream would begin 0xFF 0xFF).
bytes compressor_encode_packets(const uint8_t* packets, size_t count);
bytes compressor_encode_whole(const uint8_t* packets, size_t count);

// A file of whole 188-byte packets.
bytes read_file(const std::string& path);

}  // namespace pelk_test
