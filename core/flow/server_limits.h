#pragma once

#include <cstdint>
#include <string>

// What a server's reply may make a pull client hold. The latency a reply
// names sizes the recovery queue, its credit and its hold delays, and the
// packet rate sizes the queue with it; both are range-checked here against
// what the client configured before they reach the receive chain. A latency
// above the ceiling is clamped to it; a negative one, and a packet rate out
// of range, are refused (the caller keeps its own and logs the refusal).
// Stateless; any thread.
class server_limits {
 public:
  // The most latency a client is configured with (ms).
  static constexpr int kMaxClientLatencyMs = 16000;
  // The highest packet rate a live chain is sized for (packets/s).
  static constexpr uint32_t kMaxPacketRate = 32768;

  // The largest latency a server may set: the client's ceiling, or the
  // configured latency when that is higher.
  static int64_t max_latency(int configured);
  // True when wire (ms) lies in 0 .. max_latency(configured).
  static bool latency_acceptable(int64_t wire, int configured);
  // True when a stream's announced packet rate lies in 0 .. kMaxPacketRate
  // (0: not announced).
  static bool packet_rate_acceptable(uint64_t wire);

  // The latency (ms) to take from a server: wire when acceptable, the
  // ceiling (max_latency) when wire lies above it, else (negative) the
  // configured one; a clamp or refusal is logged at level 3 after `who`
  // (the class, method and stream id).
  static int take_latency(int64_t wire, int configured, const std::string& who);
  // The packet rate to size a chain for: wire when acceptable, else
  // kMaxPacketRate, the refusal logged likewise.
  static uint32_t take_packet_rate(uint64_t wire, const std::string& who);
};
