// One received MMT signalling message, offered to every reader: the message
// header, the package access table search with the MP table behind it, the
// MP table, asset and descriptor readers on the raw bytes, the measurement
// configuration and the AL-FEC message.
#include <cstddef>
#include <cstdint>

#include "core/network/MMT_signalling_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  const int n = static_cast<int>(size);
  volatile uint64_t sink = 0;
  sink = sink + static_cast<unsigned>(MMT_message_header::get_message_id(data, size) +
                                      MMT_message_header::get_version(data, size));

  for (int id : {0x20, 0x11, data && size > 8 ? data[8] : 0}) {
    int length = 0;
    const unsigned char* table = PA_message_low_delay::find_table(data, n, id, &length);
    if (table) {
      MP_table_pelk mp(table, length);
      for (const asset_data& a : mp.assets())
        for (const auto& ts : a.mpu_timestamps()) sink = sink + ts->entries().size();
    }
  }

  MP_table_pelk mp(data, n);
  sink = sink + mp.assets().size() + mp.descriptors().size();
  asset_data asset(data, n);
  sink = sink + asset.locations().size();
  MPU_timestamp_descriptor ts(data, n);
  sink = sink + ts.entries().size();
  MMT_general_location_info location(data, n);
  sink = sink + static_cast<unsigned>(location.get_size());

  unsigned period = 0, first = 0, second = 0;
  sink = sink + static_cast<unsigned>(
                    MC_message::get_measurement_period_mode(data, size, period, first, second));
  sink = sink + AL_FEC_message(data, size).get_length();
  return 0;
}
