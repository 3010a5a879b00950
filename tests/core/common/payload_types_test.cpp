/*
 * Tests the PAYLOAD_TYPES classifiers on the first two bytes of a packet. The table gives the
 * expected answer of each is_ predicate for a byte pair. The other tests pin down four more rules:
 * payload_type ignores the top bit of the second byte, and is_arq, is_new and is_bonded accept
 * fixed type sets over all 128 types. is_dtls depends only on a first byte of 20 to 23, and
 * set_mmt_recovered writes the mark that is_recovered reads.
 */
#include "core/common/payload_types.h"

#include <gtest/gtest.h>

namespace {

// b0 and b1 are the two bytes passed in; the bools are the expected predicate results, in the
// column order given below.
struct PtCase {
  unsigned char b0, b1;
  bool mmt, data, arq_respond, recovered, mmt_data, mmt_message, mmt_repair;
};

// Columns: mmt, data, arq_respond, recovered, mmt_data, mmt_message, mmt_repair.
const PtCase kCases[] = {
    {0x00, 0x28, false, false, false, false, true, false, false},   // native, type 40 (mmt_data skips the form)
    {0x00, 0x20, true, false, false, false, true, false, false},    // 0x20 alone: MMTP
    {0x00, 0x08, true, false, false, true, true, false, false},     // 0x08 alone: MMTP, rebuilt mark
    {0x00, 0xD6, false, true, false, false, false, false, false},   // 86 with top bit
    {0x00, 0x56, false, true, false, false, false, false, false},   // 86
    {0x00, 0x65, false, true, false, false, false, false, false},   // 101
    {0x00, 0x70, false, true, false, false, false, false, false},   // 112
    {0x00, 0x58, false, false, true, false, false, false, false},   // 88
    {0x00, 0x71, false, false, true, false, false, false, false},   // 113
    {0x00, 0x2A, false, false, false, true, false, false, false},   // 42
    {0x40, 0x20, true, false, true, false, false, false, false},    // MMTP retransmitted
    {0x40, 0x21, true, false, true, false, false, false, false},    // type 1, retransmitted
    {0x40, 0x01, true, false, false, false, false, false, false},   // type 1: neither
    {0x80, 0x20, true, false, false, false, true, false, false},    // flag reads clear
    {0x40, 0x02, true, false, false, false, false, true, false},    // signalling
    {0x50, 0x00, true, false, false, false, true, false, true},     // repair
};

TEST(PayloadTypes, ClassifiesFirstBytes) {
  for (const auto& c : kCases) {
    const unsigned char p[2] = {c.b0, c.b1};
    // std::hex makes the trace name the failing pair as the table writes it, for example "40 21".
    SCOPED_TRACE(testing::Message() << std::hex << int(c.b0) << " " << int(c.b1));
    EXPECT_EQ(PAYLOAD_TYPES::is_mmt(p), c.mmt);
    EXPECT_EQ(PAYLOAD_TYPES::is_data(p), c.data);
    EXPECT_EQ(PAYLOAD_TYPES::is_arq_respond(p), c.arq_respond);
    EXPECT_EQ(PAYLOAD_TYPES::is_recovered(p), c.recovered);
    EXPECT_EQ(PAYLOAD_TYPES::is_mmt_data(p), c.mmt_data);
    EXPECT_EQ(PAYLOAD_TYPES::is_mmt_message(p), c.mmt_message);
    EXPECT_EQ(PAYLOAD_TYPES::is_mmt_repair(p), c.mmt_repair);
  }
}

TEST(PayloadTypes, NativeTypeIgnoresTopBit) {
  const unsigned char a[2] = {0, 0x28};
  const unsigned char b[2] = {0, 0xD6};
  // 0xD6 is 0x56 with the top bit set, so both give 86; 0x28 gives 40.
  EXPECT_EQ(PAYLOAD_TYPES::payload_type(a), 40u);
  EXPECT_EQ(PAYLOAD_TYPES::payload_type(b), 86u);
}

TEST(PayloadTypes, TypeTables) {
  // Covers all 128 values a type can take once the top bit is dropped.
  for (unsigned pt = 0; pt < 128; ++pt) {
    EXPECT_EQ(PAYLOAD_TYPES::is_arq(pt), pt == 88 || pt == 113) << pt;
    EXPECT_EQ(PAYLOAD_TYPES::is_new(pt), pt == 101 || pt == 102 || pt == 112 || pt == 113) << pt;
    EXPECT_EQ(PAYLOAD_TYPES::is_bonded(pt), pt == 101 || pt == 102) << pt;
  }
}

TEST(PayloadTypes, DtlsByFirstByteOnly) {
  for (int b0 = 0; b0 < 256; ++b0) {
    // The second byte is fixed at 0x56, which the table classes as data, so only b0 can change the
    // answer.
    const unsigned char p[2] = {static_cast<unsigned char>(b0), 0x56};
    EXPECT_EQ(PAYLOAD_TYPES::is_dtls(p), b0 >= 20 && b0 <= 23) << b0;
  }
}

TEST(PayloadTypes, SetRecoveredMark) {
  // The second byte starts at zero, so after the call it holds exactly 0x08.
  unsigned char p[2] = {0x40, 0x00};
  PAYLOAD_TYPES::set_mmt_recovered(p);
  EXPECT_EQ(p[1], 0x08);
  EXPECT_TRUE(PAYLOAD_TYPES::is_recovered(p));
}

}  // namespace
