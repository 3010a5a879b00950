/*
 * Sorts a datagram by bit tests on its first two bytes; is_arq_respond and is_recovered choose
 * between a native payload-type test and an MMTP flag test according to is_native.
 */
#include "core/common/payload_types.h"

namespace PAYLOAD_TYPES {

bool is_arq(unsigned pt) { return pt == 88 || pt == 113; }
bool is_new(unsigned pt) { return pt == 101 || pt == 102 || pt == 112 || pt == 113; }
bool is_bonded(unsigned pt) { return pt == 101 || pt == 102; }

bool is_native(const unsigned char* p) {
  const unsigned char b = p[1];
  // Each native type tested in this file passes: 86, 88, 101, 112 and 113 carry 0x40, while 42 is
  // 0x2A and passes only through the 0x28 pair.
  return (b & 0x40) != 0 || (b & 0x04) != 0 || (b & 0x28) == 0x28;
}

unsigned payload_type(const unsigned char* p) { return p[1] & 0x7F; }

bool is_mmt(const unsigned char* p) { return !is_native(p); }

bool is_data(const unsigned char* p) {
  if (!is_native(p)) return false;
  const unsigned pt = payload_type(p);
  return pt == 86 || pt == 101 || pt == 112;
}

bool mmt_retransmitted(const unsigned char* p) {
  return (p[0] & 0xC0) == 0x40 && (p[1] & 0x20) != 0;
}

bool is_arq_respond(const unsigned char* p) {
  if (is_native(p)) return is_arq(payload_type(p));
  // An MMTP reply needs the 0x16 bits of byte 1 clear as well as the retransmitted flag.
  return (p[1] & 0x16) == 0 && mmt_retransmitted(p);
}

bool is_recovered(const unsigned char* p) {
  if (is_native(p)) return payload_type(p) == 42;
  return (p[1] & 0x08) != 0;
}

void set_mmt_recovered(unsigned char* p) { p[1] |= 0x08; }

bool is_mmt_data(const unsigned char* p) { return (p[1] & 0x17) == 0 && !mmt_retransmitted(p); }

bool is_mmt_message(const unsigned char* p) { return is_mmt(p) && (p[1] & 0x17) == 2; }

bool is_mmt_repair(const unsigned char* p) { return is_mmt(p) && (p[0] & 0x18) == 0x10; }

bool is_dtls(const unsigned char* p) { return (p[0] & 0xFC) == 0x14; }

}  // namespace PAYLOAD_TYPES
