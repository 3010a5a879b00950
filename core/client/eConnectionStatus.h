#pragma once

// The state of a client connection as it reports it upward; the C API's
// PELK_STATUS uses the same numbers.
enum eConnectionStatus {
  connection_disconnected = 0,   // reported by the connection object when its session has ended
  connection_connecting = 1,     // a connection attempt has started
  connection_connected = 2,      // the stream information has arrived
  connection_disconnecting = 3,  // the session is ending
};
