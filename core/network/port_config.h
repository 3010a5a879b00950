#pragma once

#include <string>
#include <utility>

// One local UDP port for a network to open: the peer's address (numeric, or
// empty; it picks the family when no local address is given), the local
// port (0: the system chooses), the local address (numeric, "Localhost", or
// empty for any), the device name (only logged and reported) and the IP
// type-of-service byte. A plain record.
struct port_config {
  port_config(std::string remote, unsigned short port_, std::string local, std::string device_,
              unsigned char tos_)
      : remote_address(std::move(remote)),
        port(port_),
        local_address(std::move(local)),
        device(std::move(device_)),
        tos(tos_) {}

  std::string remote_address;
  unsigned short port = 0;
  std::string local_address;
  std::string device;
  unsigned char tos = 0;
};
