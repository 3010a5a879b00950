#pragma once

#include <cstdint>

namespace platform {

// Status codes of the video platform calls. The values are the ones callers
// compare against (a submission to an invalidated session answers
// invalid_session), so they keep the platform's numbers.
namespace video_status {
constexpr int32_t ok = 0;
constexpr int32_t format_invalid_parameter = -12710;  // parameter sets unusable
constexpr int32_t parameter_error = -12902;           // a null or malformed argument
constexpr int32_t invalid_session = -12903;           // the session was invalidated
constexpr int32_t codec_not_found = -12906;           // no decoder for the codec
constexpr int32_t bad_data = -12909;                  // the access unit could not be decoded
constexpr int32_t malfunction = -12911;               // the decoder failed internally
}  // namespace video_status

}  // namespace platform
