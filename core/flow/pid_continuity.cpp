/*
 * Judges successive 188-byte packets of one PID from their continuity counter, the transport-error
 * bit and the previous packet's bytes, and tracks the bytes a PES still owes. check() falls
 * through to check_other for everything but a clean next packet. keep() must run before the
 * caller's bytes go.
 */
#include "core/flow/pid_continuity.h"

#include <cstring>

namespace {

constexpr int kPacketSize = 188;
constexpr int kPcrStart = 6;  // program_clock_reference_base .. _extension
constexpr int kPcrEnd = 12;

// True when the packet carries a PCR (adaptation field with PCR_flag).
bool has_pcr(const uint8_t* p) { return (p[3] & 0x20) != 0 && p[4] >= 7 && (p[5] & 0x10) != 0; }

}  // namespace

bool pid_continuity::repeats_previous(const uint8_t* packet) const {
  // ISO/IEC 13818-1 2.4.3.3: a duplicate repeats every byte but the PCR.
  const uint8_t* previous = m_previous;
  if (!previous) return false;
  // When both packets carry a PCR, bytes 6..11 are skipped, so a repeat with a new PCR still
  // matches.
  if (has_pcr(packet) && has_pcr(previous))
    return std::memcmp(packet, previous, kPcrStart) == 0 &&
           std::memcmp(packet + kPcrEnd, previous + kPcrEnd, kPacketSize - kPcrEnd) == 0;
  return std::memcmp(packet, previous, kPacketSize) == 0;
}

pid_continuity::verdict pid_continuity::check_other(const uint8_t* packet) {
  const int cc = packet[3] & 0x0F;
  const bool error = (packet[1] & 0x80) != 0;
  const int prev = m_last;
  // A third copy fails here because m_repeated is set, and since cc equals prev it is judged
  // broken.
  if (prev != 16 && !error && cc == prev && !m_repeated && repeats_previous(packet)) {
    m_repeated = true;
    return verdict::duplicate;
  }
  m_repeated = false;
  m_last = cc;
  m_previous = packet;
  if (prev == 16) return verdict::first;
  // With prev 15, cc 0 gives next and cc 2 gives broken.
  return error || cc != ((prev + 1) & 0x0F) ? verdict::broken : verdict::next;
}

void pid_continuity::keep_copy() {
  std::memcpy(m_packet, m_previous, kPacketSize);
  m_previous = m_packet;
}

void pid_continuity::forget() {
  m_previous = nullptr;
  m_last = 16;
  m_repeated = false;
  m_pes_remaining = -1;
}

bool pid_continuity::pes_cut_short() {
  // A positive remainder means bytes were missing. Zero means exact, and -1 means unbounded or not
  // followed.
  const bool short_pes = m_pes_remaining > 0;
  m_pes_remaining = -1;
  return short_pes;
}
