#include "core/common/version.h"

namespace {
// The texts keep the product's historical platform suffix: peers and log
// readers match on it.
const char kVersion[] = "1.11.0.30334 OS X 64-bit";
const char kFileVersion[] = "tarn_ver:1.11.0.30334 OS X 64-bit";
}  // namespace

const char* g_version = kVersion;
const char* g_file_version = kFileVersion;
const unsigned char PELK_APPLICATION_TYPE = 6;

const char* GetVersionString() { return g_version; }
const char* GetFileVersionString() { return g_file_version; }
int GetMajor() { return 1; }
int GetMinor() { return 11; }
int GetMinorMinor() { return 0; }
int GetBuild() { return 30334; }
