/*
 * Builds the outgoing application type word and splits a received word back into its two parts.
 */
#include "core/network/application_type.h"

#include "core/common/version.h"

uint32_t application_type::word() { return 2560u + PELK_APPLICATION_TYPE; }

application_type application_type::split(uint32_t word) {
  application_type t;
  // Example: 2566 gives type 6 (2566 & 0xFF) and family 10 (2566 >> 8).
  t.type = static_cast<uint8_t>(word & 0xFF);
  t.family = word >> 8;
  return t;
}
