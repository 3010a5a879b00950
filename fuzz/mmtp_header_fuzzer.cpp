// One received MMTP packet: the header readers, the payload header that its
// type announces, and the FEC tail with and without the long form.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/buffer_ptr.h"
#include "core/network/MMTP_v1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Summing every reader's result into a volatile keeps those reads from being dropped as unused.
  volatile uint64_t sink = 0;
  sink = sink + MMTP_v1::ver1(data, size) + MMTP_v1::get_timestamp(data, size) +
         MMTP_v1::get_sequence(data, size) + MMTP_v1::compare_packet_id(data, size, 0x1234) +
         static_cast<unsigned>(MMTP_v1::get_RAP(data, size) + MMTP_v1::get_FEC_type(data, size) +
                               MMTP_v1::get_flow_label(data, size) +
                               MMTP_v1::get_retransmitted_flag(data, size) +
                               MMTP_v1::get_payloadheader2_flag(data, size));

  // A negative header size means the header could not be read, so no payload reader runs; the
  // payload header size is only summed below.
  const int header = MMTP_v1::get_size(data, size);
  const int payload_header = MMTP_v1::get_payload_size(data, size);
  if (header >= 0) {
    const unsigned char* p = data + header;
    // The payload starts where the header ends; with 30 bytes and a 14-byte header, the payload
    // readers see 16 bytes.
    const size_t rest = size - static_cast<size_t>(header);
    // The announced type picks one payload reader: 0 MPU, 1 GFD, 2 signalling, 3 FEC; any other
    // type reads no payload.
    switch (MMTP_v1::get_type(data, size)) {
      case 0: {
        MMTP_payload_MPU mpu(p, rest);
        sink = sink + mpu.get_MPU_sequence_number();
        // The data unit header sits 8 bytes into an MPU payload, so it is read only when the MPU
        // payload is valid and those 8 bytes exist.
        if (mpu.valid() && rest >= 8) {
          DU_Header_timed du(p + 8, rest - 8);
          sink = sink + du.get_sample_number();
        }
        break;
      }
      case 1:
        sink = sink + MMTP_payload_GFD::get_B(p, rest);
        break;
      case 2:
        sink = sink +
               static_cast<unsigned>(MMTP_payload_signalling::get_fragmentation_indicator(p, rest) +
                                     MMTP_payload_signalling::get_fragment_counter(p, rest));
        break;
      case 3:
        // The same FEC payload is read with the flag false and then true, so both layouts run over
        // the same bytes.
        sink = sink + MMTP_payload_FEC(p, rest, false).get_SS_Start() +
               MMTP_payload_FEC(p, rest, true).get_RS_ID();
        break;
      default:
        break;
    }
  }
  sink = sink + static_cast<unsigned>(payload_header);

  // The FEC tail on an exactly sized buffer: cut, read, cut again.
  for (bool long_tail : {false, true}) {
    buffer_ptr buf(new buffer_impl(static_cast<unsigned>(size)));
    if (size) std::memcpy(buf.data(), data, size);
    buf.set_payload_size(static_cast<unsigned>(size));
    // The SS_ID is read before the cut and again after it, so the second read meets a payload
    // already shortened by one tail.
    sink = sink + MMTP_v1::get_FEC_SS_ID(buf, long_tail);
    MMTP_v1::remove_FEC_tail(buf, long_tail);
    sink = sink + MMTP_v1::get_FEC_SS_ID(buf, long_tail) +
           MMTP_v1::get_packet_size_with_FEC(buf, long_tail);
    // A second cut on the shortened payload checks that cutting again stays inside the buffer.
    MMTP_v1::remove_FEC_tail(buf, long_tail);
  }
  return 0;
}
