/*
 * Splits a listen address at its last colon and checks only brackets and colons; the port text
 * passes through unexamined, even when empty.
 */
#include "http/listen_address.h"

namespace orvane {

boost::system::result<ListenAddress, std::string> splitListenAddress(std::string_view address) {
  using Result = boost::system::result<ListenAddress, std::string>;
  auto failure = [&](std::string_view why) {
    return Result(boost::system::in_place_error,
                  std::string("address ").append(address).append(": ").append(why));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failure("missing port in address");
  ListenAddress out;
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // "[::1]" without a port also fails here: its last colon leaves "[:" as the host. A lone "["
    // fails too, so the subtraction below cannot wrap.
    if (host.back() != ']') return failure("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return failure("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return failure("unexpected '[' or ']' in address");
  }
  out.host = host;
  out.port = address.substr(colon + 1);
  return out;
}

}  // namespace orvane
