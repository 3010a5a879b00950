#pragma once

#include <cstdint>

// Type numbers of the control messages (the type field of message_header
// and reply_header). Names in capitals are the ones log lines use; the
// others are named by their role. The older messages below 200 belong to the
// stream sources, which build and read them inline.
enum message_type : uint32_t {
  // older protocol
  V2_KEEP_ALIVE = 100,
  V2_PULL_SOURCE = 101,
  V2_STOP = 103,
  V2_SOURCE_INFO = 106,
  V2_REPULL_SOURCE = 110,
  V2_CONFIG_MULTICAST = 115,
  V2_STOP_MULTICAST = 118,
  V2_MIGRATE_REQUEST = 124,
  // current protocol
  V2_KEEP_ALIVE_2 = 200,        // keep-alive with receive statistics
  V2_PUSH = 202,                // first message of a pushing peer; push reply
  V2_P2P_TARGET = 203,
  V2_SOURCE_UPDATE = 204,       // stream information update
  V2_SEEK = 205,                // seek request; seek reply
  V2_DISCONNECT = 206,          // disconnect with reason
  V2_BITRATE = 207,             // bitrate request
  V2_STOP_ON_DROP = 208,
  V2_FILE_INFO_UPDATE = 209,
  V2_PULL_SOURCE_2 = 210,       // pull request; pull reply
  V2_CHANGE_SOURCE_2 = 211,
  V2_KEY_EXCHANGE = 212,        // key exchange request and reply
  V2_BONDED_PUSH = 217,         // first message of a bonded push
  V2_BONDED_LINK = 218,         // a further path of a bonded push
  V2_P2P_KEEP_ALIVE = 220,
  V2_P2P_FAILED = 221,          // peer-to-peer delivery brought nothing
  V2_P2P_PING = 222,
  V2_MULTIPLEX_ADD = 231,
  V2_BONDED_KEEP_ALIVE = 233,   // keep-alive of a bonded link
  V2_LAST_PACKET = 240,
  V2_CONFIG_MULTICAST_NEW = 242,
  V2_CLIENT_LIMIT_UPDATE = 243, // limit value
  V2_CUSTOM_MESSAGE = 270,      // application payload
  V2_REFLECTOR_CONFIG = 703,    // refused by the client
};
