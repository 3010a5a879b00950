#pragma once

#include <cstddef>
#include <cstdint>

// The session's knowledge of its flavour's packet layout: where the
// transport-stream bytes of a received packet begin and whether it carries
// an MMT MPU. Two stateless strategies, chosen once per session; every read
// stays within the bytes given. Any thread, no locks.
class client_session_helper {
 public:
  virtual ~client_session_helper() = default;

  // Moves offset past the headers in front of the transport-stream bytes
  // of the packet at p (size bytes from the buffer's start); false, offset
  // untouched, when the bytes that tell it are not at hand.
  virtual bool get_header_size(const uint8_t* p, size_t size, int& offset) = 0;
  // The headers in front of a PAT or PMT the session writes; -1 when the
  // bytes that tell it are not at hand.
  virtual int get_pat_pmt_header_size(const uint8_t* p, size_t size) = 0;
  virtual bool is_mpu(const uint8_t* p, size_t size) = 0;
};

// Native packets: the payload header at the offset.
class pelk_client_session_helper : public client_session_helper {
 public:
  bool get_header_size(const uint8_t* p, size_t size, int& offset) override;
  int get_pat_pmt_header_size(const uint8_t*, size_t) override { return 13; }
  bool is_mpu(const uint8_t*, size_t) override { return false; }
};

// MMT packets: the MMTP header and the MMT payload header at the buffer's
// start, the native payload header behind them when the packet says so.
class mmt_client_session_helper : public client_session_helper {
 public:
  bool get_header_size(const uint8_t* p, size_t size, int& offset) override;
  int get_pat_pmt_header_size(const uint8_t* p, size_t size) override;
  bool is_mpu(const uint8_t* p, size_t size) override;
};
