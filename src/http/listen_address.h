// The listen address "host:port" taken apart.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace orvane {

struct ListenAddress {
  std::string host;  // without brackets; empty: every local address
  std::string port;  // a number or a service name; empty: any free port
};

// Splits "host:port", "[v6]:port" or ":port". On failure, the reason as text, such as
// "address example.com: missing port in address".
boost::system::result<ListenAddress, std::string> splitListenAddress(std::string_view address);

}  // namespace orvane
