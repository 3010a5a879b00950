#pragma once

#include <cstdint>

// What the demuxer keeps of one PID's packets to tell a repeated packet from
// a loss: the previous packet (counter and bytes) and how many payload bytes
// the current PES still owes to its declared PES_packet_length. Sixteen lost
// packets wrap the counter to look continuous; the PES length shows them.
// Used on the demuxer's thread under the demuxer's lock; no lock of its own.
class pid_continuity {
 public:
  enum class verdict {
    first,      // no packet before it
    next,       // the counter follows the previous one
    duplicate,  // the previous packet sent again (only its PCR may differ)
    broken,     // a transport error, or a counter that does not follow
  };

  // Judges one 188-byte packet that carries payload and, unless it is a
  // duplicate, remembers it. A second repeat is no duplicate (a packet is
  // sent at most twice). The packet is remembered where it lies until
  // keep(), which the caller calls before those bytes go.
  verdict check(const uint8_t* packet) {
    return follows(packet) ? verdict::next : check_other(packet);
  }
  // The usual case of check(): true, and the packet remembered, when it has
  // no error and its counter is one on; false, and nothing changed, else.
  bool follows(const uint8_t* packet) {
    const int cc = packet[3] & 0x0F;
    if (m_last == 16 || cc != ((m_last + 1) & 0x0F) || (packet[1] & 0x80) != 0) return false;
    m_repeated = false;
    m_last = cc;
    m_previous = packet;
    return true;
  }
  // Copies the remembered packet out of the caller's bytes.
  void keep() {
    if (m_previous && m_previous != m_packet) keep_copy();
  }
  // Counter of the last packet, 16 when none.
  int last() const { return m_last; }
  // Back to the state before the first packet; the PES is no longer followed.
  void forget();

  // A PES starts: `declared` payload bytes (after its header) follow in its
  // packets, or -1 when its PES_packet_length is 0 (unbounded).
  void pes_started(long declared) { m_pes_remaining = declared < -1 ? 0 : declared; }
  // Counts n payload bytes of the current PES; false when they run past its
  // declared length (the PES is then no longer followed).
  bool pes_bytes(unsigned n) {
    if (m_pes_remaining < 0) return true;
    m_pes_remaining -= static_cast<long>(n);
    if (m_pes_remaining >= 0) return true;
    m_pes_remaining = -1;
    return false;
  }
  // True when pes_bytes(n) would take the n bytes.
  bool pes_takes(unsigned n) const { return m_pes_remaining < 0 || m_pes_remaining >= static_cast<long>(n); }
  // True when the followed PES got fewer bytes than it declared; the PES is
  // then no longer followed.
  bool pes_cut_short();
  // Stops following the current PES (its frame was dropped anyway).
  void pes_abandon() { m_pes_remaining = -1; }

 private:
  bool repeats_previous(const uint8_t* packet) const;
  void keep_copy();
  // check() for every packet but a clean next one.
  verdict check_other(const uint8_t* packet);

  const uint8_t* m_previous = nullptr;  // the caller's bytes until keep(), then m_packet
  uint8_t m_packet[188] = {};
  int m_last = 16;
  bool m_repeated = false;
  long m_pes_remaining = -1;
};
