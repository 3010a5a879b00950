#pragma once

#include "core/common/buffer_ptr.h"

// Reads the per-flavour header of a stored progressive packet for the
// progressive ready queue: the native progressive payload header
// (pelk_ready_queue_progressive_helper) or the MMTP header with the GFD
// header after it (mmt_ready_queue_progressive_helper). Reads stay within
// the bytes the handle reaches. Stateless; any thread.
class ready_queue_progressive_helper {
 public:
  virtual ~ready_queue_progressive_helper() = default;

  // The key-frame and end-of-file bits and the stream index of a packet
  // taken from the store; moves its offset to the transport stream. False
  // when the header is not all at hand (the packet is then unusable).
  virtual bool set_parameters(bool& key, int& stream_index, bool& eof, buffer_ptr& packet) = 0;
  // Before storing: points the handle at the bytes to keep.
  virtual void fix_offset(buffer_ptr& packet) = 0;
  // Bytes of header in front of the transport stream of a stored packet;
  // -1 when they are not at hand.
  virtual int header_size(buffer_ptr const& packet) = 0;
};

class pelk_ready_queue_progressive_helper : public ready_queue_progressive_helper {
 public:
  bool set_parameters(bool& key, int& stream_index, bool& eof, buffer_ptr& packet) override;
  void fix_offset(buffer_ptr&) override {}
  int header_size(buffer_ptr const& packet) override;
};

class mmt_ready_queue_progressive_helper : public ready_queue_progressive_helper {
 public:
  static constexpr int kGfdHeader = 12;
  bool set_parameters(bool& key, int& stream_index, bool& eof, buffer_ptr& packet) override;
  void fix_offset(buffer_ptr& packet) override;
  int header_size(buffer_ptr const& packet) override;
};
