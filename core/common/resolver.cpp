/*
 * Resolves a host text to one UDP endpoint: an address literal or localhost is parsed directly, an
 * IPv4 result is then offered to getaddrinfo and replaced by the first IPv6 answer it gives, and
 * otherwise the asio resolver runs synchronously and its first result is taken. The requested port
 * is applied to whichever endpoint is chosen.
 */
#include "core/common/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/common/logging.h"

namespace Utils {

namespace {

// The first IPv6 answer of the platform lookup for host, as text; empty when
// the lookup fails or gives none.
std::string platform_v6_text(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = 0;
  addrinfo* answers = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &answers) != 0) return std::string();
  std::string text;
  for (const addrinfo* a = answers; a; a = a->ai_next) {
    if (a->ai_family != AF_INET6 || !a->ai_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
    if (inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof(buf))) text = buf;
    // Stops at the first IPv6 answer even when inet_ntop fails on it, so later answers are never
    // tried.
    break;
  }
  freeaddrinfo(answers);
  return text;
}

template <class Protocol>
bool resolver_impl(const std::string& host, unsigned short port, typename Protocol::endpoint& endpoint,
                   boost::system::error_code& error) {
  namespace ip = boost::asio::ip;
  ip::address address;
  if (host == "localhost") {
    address = ip::make_address_v4("127.0.0.1");
    error.clear();
  } else {
    address = ip::make_address(host, error);
    // A host that is not a literal leaves error set, which skips the getaddrinfo step below; the
    // any address only fills the endpoint until the resolver answers.
    if (error) address = ip::address_v4::any();
  }
  endpoint = typename Protocol::endpoint(address, port);

  if (!error && address.is_v4()) {
    const std::string v6 = platform_v6_text(host);
    if (!v6.empty()) {
      boost::system::error_code parse_error;
      const ip::address_v6 a6 = ip::make_address_v6(v6, parse_error);
      if (!parse_error) {
        endpoint = typename Protocol::endpoint(a6, port);
        PELK_LOG(2, 0) << "resolver_impl - resolved v6 address " << a6.to_string();
        return true;
      }
      PELK_LOG(2, 0) << "resolver_impl - failed to resolve, trying boost resolver";
    }
  }

  boost::asio::io_context service;
  typename Protocol::resolver r(service);
  // No service is given, so the results carry port 0 and the requested port is set afterwards;
  // error is overwritten here with the resolver's own outcome.
  const auto results = r.resolve(host, std::string(), ip::resolver_base::flags(), error);
  if (!error && !results.empty()) {
    endpoint = results.begin()->endpoint();
    endpoint.port(port);
    for (const auto& entry : results) {
      const ip::address a = entry.endpoint().address();
      if (a.is_v4())
        PELK_LOG(2, 0) << "resolver_impl - resolved v4 address " << a.to_string();
      else
        PELK_LOG(2, 0) << "resolver_impl - resolved v6 address " << a.to_string();
    }
    return true;
  }
  // On failure the endpoint keeps the literal or placeholder address set above, with the requested
  // port.
  endpoint.port(port);
  return false;
}

}  // namespace

bool resolver::resolve(const std::string& host, unsigned short port, boost::asio::ip::udp::endpoint& endpoint,
                       boost::system::error_code& error) {
  return resolver_impl<boost::asio::ip::udp>(host, port, endpoint, error);
}

}  // namespace Utils
