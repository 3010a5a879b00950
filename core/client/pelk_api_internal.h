#pragma once

#include <cstdint>

#include "core/client/pelk.h"

// Steps behind the exported connect calls; not exported from the library.

// Hands the channel list (names and bitrates, in order) to the connection
// object. PELK_NOT_INITIALIZED, PELK_BUSY unless disconnected,
// PELK_INVALID_PARAMETER for missing names, PELK_FAILED when refused.
int pelk_configure_channel(void* handle, char** names, const uint64_t* bitrates, int count, bool adaptive);

// The blocking connect to stream_index of the channel list: waits up to 5.5 s
// for the outcome. PELK_OK, PELK_TIMEOUT, PELK_FAILED, PELK_NOT_INITIALIZED,
// PELK_INVALID_PARAMETER, PELK_BUSY.
int pelk_connect_impl(void* handle, const char* host, uint16_t port, int stream_index, bool pull_flag,
                      PELK_CALLBACKS callbacks, bool skip_certificate_check);
