/*
 * A most-significant-bit-first bit reader over borrowed bytes. When it crosses into a new byte it
 * skips an emulation-prevention 0x03 that follows two zero bytes. frame_type scans for 00 00 01
 * start codes, hands each SEI NAL to parse_sei, and decodes first_mb_in_slice and slice_type of
 * the first slice NAL. Reads past the end pin the reader there and yield all ones, so truncated
 * data ends in false rather than out-of-range reads. The constructor ignores its config and
 * time_stamp arguments, so parse_sei does nothing until init supplies them.
 */
#include "core/flow/h264_parser.h"

h264_parser::h264_parser(const unsigned char* d, int len, PARSER_COMMON::H264Config*, MPEG_time_stamp*)
    : data(d), length(d ? len : 0) {}

void h264_parser::init(const unsigned char* d, int len, PARSER_COMMON::H264Config* c, MPEG_time_stamp* ts) {
  data = d;
  // A negative length becomes 0, so every end check stops reading at once.
  length = d && len > 0 ? len : 0;
  config = c;
  time_stamp = ts;
  seek(0, 7);
}

int h264_parser::read_bit() {
  if (static_cast<int64_t>(byte_pos) >= length) return -1;
  const int bit = (data[byte_pos] >> bit_pos) & 1;
  if (--bit_pos < 0) {
    bit_pos = 7;
    // Example: for bytes 00 00 03 01, stepping past byte 1 lands on the 03 after two zeros, so it
    // is skipped and the next bit comes from 01.
    ++byte_pos;
    // emulation_prevention_three_byte after two zero bytes
    if (byte_pos >= 2 && static_cast<int64_t>(byte_pos) < length && data[byte_pos] == 0x03 &&
        data[byte_pos - 1] == 0 && data[byte_pos - 2] == 0)
      ++byte_pos;
  }
  return bit;
}

void h264_parser::skip_byte() {
  // From bit 7 the eight bits lie in this byte; from a lower bit some lie in
  // the next one too.
  const bool spans = bit_pos != 7;
  if (static_cast<int64_t>(byte_pos) < length) {
    ++byte_pos;
    if (byte_pos >= 2 && static_cast<int64_t>(byte_pos) < length && data[byte_pos] == 0x03 &&
        data[byte_pos - 1] == 0 &&
        data[byte_pos - 2] == 0)
      ++byte_pos;
    // On success bit_pos is left as it was, keeping the same bit offset one byte further on. A
    // read that needs a byte which is not there is pinned to the end, just as read_bits does on
    // overrun.
    if (!spans || static_cast<int64_t>(byte_pos) < length) return;
  }
  byte_pos = static_cast<uint32_t>(length);
  bit_pos = 7;
  overrun_ = true;
}

uint32_t h264_parser::read_bits(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const int bit = read_bit();
    if (bit < 0) {
      // The reader is parked at the end so any later read fails at once. The result is n ones; for
      // example, n = 4 gives 15. n ≥ 32 is handled apart because 1u << 32 is undefined.
      byte_pos = static_cast<uint32_t>(length);
      bit_pos = 7;
      overrun_ = true;
      return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
    }
    v = (v << 1) | static_cast<uint32_t>(bit);
  }
  return v;
}

// Counts leading zeros, then reads that many bits, giving 2^zeros − 1 + bits. For example, 00101
// has 2 zeros and bits 01, so 3 + 1 = 4. More than 31 zeros gives 0xFFFFFFFF.
uint32_t h264_parser::exp_golomb_code() {
  int zeros = 0;
  for (;;) {
    const int bit = read_bit();
    if (bit < 0) return 0xFFFFFFFFu;
    if (bit == 1) break;
    if (++zeros > 31) return 0xFFFFFFFFu;
  }
  if (zeros == 0) return 0;
  uint32_t v = 0;
  for (int i = 0; i < zeros; ++i) {
    const int bit = read_bit();
    if (bit < 0) return 0xFFFFFFFFu;
    v = (v << 1) | static_cast<uint32_t>(bit);
  }
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + v);
}

bool h264_parser::frame_type(e_frame_type& type) {
  type = e_frame_type::unknown;
  seek(0, 7);
  // Stopping at length − 4 keeps data[s + 3] in range.
  for (int s = 0; s < length - 3; ++s) {
    if (data[s] != 0 || data[s + 1] != 0 || data[s + 2] != 1) continue;
    const int header = data[s + 3];
    const int nal = header & 0x0F;
    if (nal == 6) {
      seek(static_cast<uint32_t>(s + 4), 7);
      parse_sei();
      // The scan goes on from the next byte, so the slice that follows the SEI still decides the
      // type.
      continue;
    }
    if (nal != 1 && nal != 2 && nal != 5) continue;
    seek(static_cast<uint32_t>(s + 4), 7);
    exp_golomb_code();  // first_mb_in_slice
    const uint32_t slice_type = exp_golomb_code();
    // Values 5 to 9 repeat 0 to 4 for pictures whose slices all share one type; for example, 7 is
    // I, or IDR in a NAL of type 5. SP, SI and the 0xFFFFFFFF of truncated data end the scan with
    // false.
    switch (slice_type) {
      case 0:
      case 5:
        type = e_frame_type::P;
        return true;
      case 1:
      case 6:
        type = e_frame_type::B;
        return true;
      case 2:
      case 7:
        type = nal == 5 ? e_frame_type::IDR : e_frame_type::I;
        return true;
      default:  // SP, SI, or not a slice type
        return false;
    }
  }
  return false;
}

void h264_parser::parse_sei() {
  if (!config || !time_stamp) return;
  // Each message's type and size are sums of bytes, where 255 means another byte follows; for
  // example, FF 05 gives 260.
  while (static_cast<int64_t>(byte_pos) < length) {
    uint32_t payload_type = 0;
    uint32_t b;
    do {
      b = read_bits(8);
      payload_type += b;
    } while (b == 255 && static_cast<int64_t>(byte_pos) < length);
    uint32_t payload_size = 0;
    do {
      b = read_bits(8);
      payload_size += b;
    } while (b == 255 && static_cast<int64_t>(byte_pos) < length);
    if (static_cast<int64_t>(byte_pos) >= length) return;

    if (payload_type != 1) {
      // Other messages are skipped byte by byte while at least five bytes remain. A 0x80 followed
      // by a 00 00 01 start code ends this NAL.
      for (uint32_t i = 0; i < payload_size && length - static_cast<int64_t>(byte_pos) >= 5; ++i) skip_byte();
      if (length - static_cast<int64_t>(byte_pos) < 5) return;
      const uint8_t* n = data + byte_pos;
      if (n[0] == 0x80 && n[1] == 0 && n[2] == 0 && n[3] == 1) return;
      continue;
    }

    if (config->hrd_present) {
      if (config->cpb_removal_delay_length) read_bits(config->cpb_removal_delay_length);
      if (config->dpb_output_delay_length) read_bits(config->dpb_output_delay_length);
    }
    if (!config->pic_struct_present) continue;
    const uint32_t pic_struct = read_bits(4);
    // The number of clock timestamps follows from pic_struct: 0 to 2 give one; 3, 4 and 7 give
    // two; any other value gives three.
    int clock_timestamps = 3;
    if (pic_struct <= 2)
      clock_timestamps = 1;
    else if (pic_struct <= 4 || pic_struct == 7)
      clock_timestamps = 2;
    bool found = false;
    // Reading stops at the first set clock_timestamp_flag; only that timestamp is decoded.
    for (int i = 0; i < clock_timestamps && !found; ++i) found = read_bits(1) == 1;
    if (!found) continue;

    read_bits(8);  // ct_type, nuit_field_based_flag, counting_type
    const uint32_t full_timestamp_flag = read_bits(1);
    read_bits(2);  // discontinuity_flag, cnt_dropped_flag
    auto field = [this](int bits) {
      // A read that runs out of data stores -1.
      overrun_ = false;
      const uint32_t v = read_bits(bits);
      return overrun_ ? -1 : static_cast<int>(v);
    };
    time_stamp->frames = field(8);
    if (full_timestamp_flag == 1) {
      time_stamp->seconds = field(6);
      time_stamp->minutes = field(6);
      time_stamp->hours = field(5);
    } else if (read_bits(1) == 1) {
      time_stamp->seconds = field(6);
      if (read_bits(1) == 1) {
        time_stamp->minutes = field(6);
        if (read_bits(1) == 1) time_stamp->hours = field(5);
      }
    }
    if (config->time_offset_length > 0) read_bits(config->time_offset_length);
    // Only the first picture-timing message is read; anything after it in the NAL is left unread.
    return;
  }
}
