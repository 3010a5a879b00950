#pragma once

#include <cstddef>
#include <vector>

#include "core/network/push_messages.h"
#include "tools/feeder/push_feeder_config.h"

// The push message of one path as the feeder sends it: the push message
// (202 single, 217 the first path of a bonded push, 218 the others) filled
// from the configuration, followed by its stream description and live
// blocks. Stateless; any thread.
push_message feeder_push_message(const push_feeder_config& config, int type, size_t path,
                                 const std::vector<unsigned char>& public_key);
// The whole control message: the push message and its blocks; empty when
// it does not fit a datagram.
std::vector<unsigned char> feeder_push_request(const push_feeder_config& config, int type, size_t path,
                                               const std::vector<unsigned char>& public_key);
// The node name of a path: the configured one, "-path<n>" added after the first.
std::string feeder_path_node(const push_feeder_config& config, size_t path);
