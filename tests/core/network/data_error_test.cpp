/*
 * Checks the text that each data_error and data_status value maps to, and pins the byte offsets of
 * a few fields in the receive statistics records. Unnamed values, inside or above the named range,
 * must come back as "Unknown".
 */
#include "core/network/data_error.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "core/network/recv_stats.h"

namespace {

TEST(DataErrorTest, TextsOfEveryValue) {
  struct Case {
    uint32_t value;
    const char* text;
  };
  // The table walks every value from 0 to 50 plus the all-ones maximum; 1, 9, 50 and the maximum
  // all read "Unknown", so naming any of them changes a row here.
  const Case kCases[] = {
      {0, "None"},
      {1, "Unknown"},
      {2, "Resolve"},
      {3, "Timeout"},
      {4, "Network"},
      {5, "Protocol"},
      {6, "Full"},
      {7, "Rejected"},
      {8, "Authentication"},
      {9, "Unknown"},
      {10, "End of file"},
      {11, "Overflow"},
      {12, "Redirected"},
      {13, "Stopped"},
      {14, "Limit"},
      {15, "No Source"},
      {16, "Not Supported"},
      {17, "Local file error"},
      {18, "Remote file error"},
      {19, "Replaced"},
      {20, "P2P error"},
      {21, "Compression error"},
      {22, "Multiple sources detected"},
      {23, "Adaptive stream"},
      {24, "TCP connect failed"},
      {25, "RTMP connect failed"},
      {26, "RTMP handshake failed"},
      {27, "Connection closed"},
      {28, "RTMP stream failed"},
      {29, "RTMP publish failed"},
      {30, "RTMP stream closed"},
      {31, "RTMP play failed"},
      {32, "RTMP protocol malfunction"},
      {33, "Timeout, Bad stream data"},
      {34, "Failed to open port"},
      {35, "Data is encrypted"},
      {36, "Transcoder"},
      {37, "Failed to start program"},
      {38, "Failed to access program"},
      {39, "Akamai authentication"},
      {40, "Over max outputs configuration"},
      {41, "Error"},
      {42, "Zero bitrate"},
      {43, "Insufficient bitrate"},
      {44, "No multicast data"},
      {45, "Unaligned timestamps"},
      {46, "Destination address error"},
      {47, "Certificate error"},
      {48, "Invalid file"},
      {49, "Unsupported encoding"},
      {50, "Unknown"},
      {4294967295u, "Unknown"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(to_string(static_cast<data_error>(c.value)), c.text) << c.value;
  }
  // Only the length is checked for this constant, so any 24-character text passes.
  EXPECT_EQ(to_string(data_error_bad_stream_data).size(), 24u);
}

TEST(DataErrorTest, StatusTexts) {
  struct Case {
    uint32_t value;
    const char* text;
  };
  // The four statuses 0..3 are named; 4 and the maximum fall back to "Unknown".
  const Case kCases[] = {{0, "Offline"}, {1, "Connecting"}, {2, "Reconnecting"},
                         {3, "Connected"}, {4, "Unknown"}, {0xFFFFFFFFu, "Unknown"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(to_string(static_cast<data_status>(c.value)), c.text) << c.value;
  }
}

// The keep-alive writer addresses these records as 64-bit words.
TEST(RecvStatsTest, WordLayout) {
  // Six 64-bit words come before bitrate at 48. Adding, removing or widening a field ahead of any
  // checked member moves these offsets and fails the test.
  EXPECT_EQ(offsetof(network_recv_stats, bitrate), 48u);
  EXPECT_EQ(offsetof(network_recv_stats, clock_drift), 84u);
  EXPECT_EQ(offsetof(network_recv_stats, high_water), 88u);
  EXPECT_EQ(offsetof(arq_recv_stats, retransmit_rate), 12u);
  EXPECT_EQ(offsetof(arq_recv_stats, nulls_stuffed), 88u);
  EXPECT_EQ(offsetof(fec_recv_stats, fec_rebuilt), 16u);
}

}  // namespace
