#pragma once

#include <cstdint>

#include "core/client/delayed_buffer.h"
#include "core/common/buffer_ptr.h"

// Reads the per-flavour header of a queued packet for the ready queue: the
// native payload header (pelk_ready_queue_helper) or the MMTP header with
// the MMT payload header in front of it (mmt_ready_queue_helper). Every read
// stays within the bytes the handle reaches. Stateless; any thread.
class ready_queue_helper {
 public:
  virtual ~ready_queue_helper() = default;

  // Bytes from the packet's offset to its transport-stream payload; -1 when
  // the bytes that tell it are not at hand.
  virtual int get_header_size(delayed_buffer& d) = 0;
  // Points the working copy at the payload header it will be decrypted and
  // expanded under and returns where that header's IV seed starts; null
  // when the packet carries no payload header (nothing to decrypt or expand).
  virtual uint8_t* set_buffer(delayed_buffer& d, buffer_ptr& work) = 0;
  // The end-of-file bit of a packet as set_buffer left it.
  virtual bool is_eof(buffer_ptr const& packet) = 0;
  // For the reader: the key-frame and end-of-file bits and the stream index
  // of a released packet; returns the offset at which its payload starts.
  virtual int set_offset(buffer_ptr& packet, bool* key, bool* eof, int* index) = 0;
  // The key-frame bit of a released packet.
  virtual bool is_sync(buffer_ptr const& packet) = 0;
};

// The native flavour: the payload header at the packet's offset.
class pelk_ready_queue_helper : public ready_queue_helper {
 public:
  int get_header_size(delayed_buffer& d) override;
  uint8_t* set_buffer(delayed_buffer& d, buffer_ptr& work) override;
  bool is_eof(buffer_ptr const& packet) override;
  int set_offset(buffer_ptr& packet, bool* key, bool* eof, int* index) override;
  bool is_sync(buffer_ptr const& packet) override;
};

// The MMT flavour: the buffer starts with the MMTP header and the packet's
// offset points past it, at the MMT payload header. A packet whose MMTP
// header has the payload-header-2 flag carries the native payload header
// there instead (the MMT payload-header size is then 0) and is decrypted and
// expanded like a native one; any other packet (a generic-file-delivery
// packet with its 12-byte header) passes unchanged. set_buffer moves the
// working copy past the MMT payload header; the reader's payload starts
// after the native header, when there is one.
class mmt_ready_queue_helper : public ready_queue_helper {
 public:
  int get_header_size(delayed_buffer& d) override;
  uint8_t* set_buffer(delayed_buffer& d, buffer_ptr& work) override;
  bool is_eof(buffer_ptr const& packet) override;
  int set_offset(buffer_ptr& packet, bool* key, bool* eof, int* index) override;
  bool is_sync(buffer_ptr const& packet) override;
};
