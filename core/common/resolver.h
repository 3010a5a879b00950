#pragma once

#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace Utils {

// Turns a host text and a port into one UDP endpoint, synchronously on the
// calling thread: an address literal or "localhost" is first offered to the
// platform lookup, which may give an IPv6 form of it, then every name goes
// to the general resolver. Each call makes its own asio service and
// resolver, so calls on different threads are independent.
class resolver {
 public:
  // True with endpoint set (address and port) when host resolved; false
  // with error holding the resolver's error (clear for an empty answer),
  // and then endpoint's address is not meaningful.
  static bool resolve(const std::string& host, unsigned short port, boost::asio::ip::udp::endpoint& endpoint,
                      boost::system::error_code& error);
};

}  // namespace Utils
