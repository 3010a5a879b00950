#pragma once

namespace platform {

// Sends the messages of the media libraries (libavcodec, libswscale,
// libswresample) to our log instead of standard error: their errors and
// warnings at our warning level, the rest at debug, category 0. Installed
// once per process by the first decoder made; later calls do nothing.
void route_media_library_log();

}  // namespace platform
