// The version, FEC and QoS settings block readers. The first byte stands for
// the enclosing message's declared length, which may be longer than the bytes.
#include <cstdint>

#include "core/network/fec_info.h"
#include "core/network/qos_settings_block.h"
#include "core/network/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t declared = data[0];
  const uint8_t* block = data + 1;
  const size_t covered = declared < size - 1 ? declared : size - 1;
  version_info v;
  v.debuffer(block, covered);
  fec_info f;
  f.debuffer(block, covered);
  qos_settings_block q;
  q.debuffer(block, covered);
  return 0;
}
