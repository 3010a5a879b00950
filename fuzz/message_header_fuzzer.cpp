// Both control-message header readers over any received bytes.
#include <cstdint>
#include <cstdlib>

#include "core/network/message_header.h"
#include "core/network/reply_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  message_header h(data, size);
  reply_header r(data, size);
  if (h.covered(size) > size || r.covered(size) > size) std::abort();
  return 0;
}
