#pragma once

#include <cstdint>

// The application type word of the pull and push messages and their
// replies: 2560 plus the system's application byte (2566 from this system),
// split by readers into its low 8 bits and the bits above them.
struct application_type {
  // What this system sends: 2560 + PELK_APPLICATION_TYPE.
  static uint32_t word();
  static application_type split(uint32_t word);

  uint8_t type = 0;     // the low 8 bits: the application type
  uint32_t family = 0;  // the bits above them: 10 from this system
};
