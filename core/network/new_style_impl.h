#pragma once

// The native control-message records, by family.
#include "core/network/keepalive_messages.h"
#include "core/network/pull_messages.h"
#include "core/network/push_messages.h"
#include "core/network/stream_info_messages.h"
