#pragma once

// The core's version, constants of the build: 1.11.0, build 30334.
const char* GetVersionString();      // "1.11.0.30334 OS X 64-bit"
const char* GetFileVersionString();  // "tarn_ver:" then the version text
int GetMajor();
int GetMinor();
int GetMinorMinor();
int GetBuild();

// Process-wide application byte, or-ed with 0xA00 into the application type.
extern const unsigned char PELK_APPLICATION_TYPE;
