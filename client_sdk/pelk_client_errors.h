#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

// The client's error domain, its exported names and the texts of its result
// codes. Constant data; any thread.

inline constexpr const char* pelkErrorDomain = "Connection Error";
inline constexpr const char* pelkErrorConnectionErrorKey = "pelkErrorConnectionErrorKey";
inline constexpr const char* pelkClientConnectionDidStartNotification = "pelkClientConnectionDidStartNotification";
inline constexpr const char* pelkClientConnectionDidEndNotification = "pelkClientConnectionDidEndNotification";
inline constexpr const char* pelkClientVideoParametersNotification = "pelkClientVideoParametersNotification";
inline constexpr const char* pelkClientAudioParametersNotification = "pelkClientAudioParametersNotification";
inline constexpr const char* pelkClientStreamSettingsNotification = "pelkClientStreamSettingsNotification";

// The library's version marker, ending in the build number.
inline constexpr const char* PelkClientSDKStaticVersionString = "@(#)PROGRAM:PelkClientSDK  PROJECT:PelkClientSDK-30334";
inline constexpr double PelkClientSDKStaticVersionNumber = 30334.0;

// The text of a public result code; empty for a code without one (0 too).
std::string pelk_result_text(int64_t code);
// An error in pelkErrorDomain with the code and its text as description.
platform::error_ref pelk_result_error(int64_t code);
