#pragma once

#include "core/common/buffer_ptr.h"

// Where the receive chain releases packets: implemented by the owning
// source, called on its worker thread.
class qos_filter_handler {
 public:
  // Takes the packet, with its sequence number as the chain reads it; false
  // = not yet: the chain holds the packet and offers it again first.
  virtual bool qos_packet_ready(buffer_ptr const& packet, unsigned sequence) = 0;
  // Inserts one null packet in place of a given-up packet, before the packet
  // that follows the gap is offered.
  virtual void stuff_null_packet() = 0;

 protected:
  ~qos_filter_handler() = default;
};
