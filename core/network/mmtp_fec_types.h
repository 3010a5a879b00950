#pragma once

// MMTP header values that the FEC side reads (big-endian wire fields, header
// version 01). The full header reader and writer build on the same numbers.

// FEC type of an MMTP packet, bits 4..3 of header byte 0.
enum FEC_types : int {
  FEC_type_none = 0,    // no AL-FEC
  FEC_type_source = 1,  // source packet, SS_ID in a tail after the payload
  FEC_type_repair = 2,  // repair packet, FEC payload ID after the header
};

// Packet header: 14 bytes, 4 more with the counter flag (bit 5 of byte 0),
// then, with X (bit 2 of byte 0), an extension of 2 bytes type, u16 length n
// and n bytes.
constexpr int MMTP_header_size = 14;
constexpr int MMTP_counter_size = 4;
constexpr int MMTP_extension_header_size = 4;
constexpr unsigned char MMTP_version_mask = 0xC0;
constexpr unsigned char MMTP_version_01 = 0x40;
constexpr unsigned char MMTP_counter_flag = 0x20;
constexpr unsigned char MMTP_extension_flag = 0x04;

// Repair FEC payload ID (MMTP_payload_FEC): u32 SS_Start, u24 RSB_length,
// u24 RS_ID, u24 SSB_length; 17 bytes in the long form.
constexpr int MMTP_payload_FEC_size = 13;
constexpr int MMTP_payload_FEC_long_size = 17;
