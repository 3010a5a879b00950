#pragma once

#include <vector>

// A Diffie-Hellman key pair over one of the system's four fixed groups: the
// public key to send to the peer, and the shared key computed from the
// peer's public key. Used by one thread.
class DH_Keys_interface {
 public:
  // Selects the group by the size of its prime.
  enum key_len { DH_2048 = 0, DH_1024 = 1, DH_512 = 2, DH_256 = 3 };

  virtual ~DH_Keys_interface() = default;
  // From the peer's public key (big-endian, leading zero bytes allowed).
  // True when the shared key was computed.
  virtual bool calculate_shared_key(unsigned char const* peer_public_key, int length) = 0;
  // Minimal big-endian bytes; empty when no key pair could be made (such a
  // key must not be sent).
  virtual std::vector<unsigned char> const& get_public_key() const = 0;
  // The secret, big-endian, left-aligned in the byte size of the prime and
  // zero-filled at the end; empty until calculate_shared_key.
  virtual std::vector<unsigned char> const& get_shared_key() const = 0;
};
