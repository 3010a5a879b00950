#pragma once

// Classifies a datagram by its first two bytes: native protocol packet (with
// its payload type), MMTP packet, or DTLS record sharing the socket. Stateless
// free functions; callers guarantee at least two readable bytes.
namespace PAYLOAD_TYPES {

// Tests on a native payload type (byte 1 & 0x7F).
bool is_arq(unsigned pt);     // 88, 113
bool is_new(unsigned pt);     // 101, 102, 112, 113: the newer header layout
bool is_bonded(unsigned pt);  // 101, 102

// Native when byte 1 has 0x40 or 0x04, or both 0x20 and 0x08.
bool is_native(const unsigned char* p);
unsigned payload_type(const unsigned char* p);  // byte 1 & 0x7F

bool is_mmt(const unsigned char* p);
bool is_data(const unsigned char* p);         // native 86, 101, 112
bool is_arq_respond(const unsigned char* p);  // native 88/113, or MMTP retransmitted
bool is_recovered(const unsigned char* p);    // native 42, or MMTP rebuilt mark
void set_mmt_recovered(unsigned char* p);     // byte 1 |= 0x08
bool is_mmt_data(const unsigned char* p);     // type bits 0, not retransmitted
bool is_mmt_message(const unsigned char* p);  // MMTP signalling
bool is_mmt_repair(const unsigned char* p);   // MMTP FEC parity
bool is_dtls(const unsigned char* p);         // byte 0 in 20..23

// MMTP retransmitted flag: byte 0 in 0x40..0x7F and bit 0x20 of byte 1.
bool mmt_retransmitted(const unsigned char* p);

}  // namespace PAYLOAD_TYPES
