// Which proxy an outbound request goes through, from the standard environment variables.
//
// Variables, each looked up in upper case first, then in lower case; the first non-empty
// value counts: HTTPS_PROXY (https targets), HTTP_PROXY (http targets), NO_PROXY.
// A proxy value without "scheme://" is read as "http://value". Schemes: http, https,
// socks5 (names resolved by the proxy, as socks5h), socks5h; any other fails the exchange.
//
// NO_PROXY: a comma-separated list; blanks around entries are ignored, letter case too.
//  - "*" alone: no target goes through a proxy.
//  - "example.com", ".example.com" or "*.example.com": the host example.com and every
//    name below it (the leading "." or "*." is optional and changes nothing).
//  - "10.1.2.3", "::1": that IP address (given as an IP literal in the URL).
//  - "10.0.0.0/8", "fd00::/8": every IP address in that range.
//  - Any of the above but "*" and ranges with ":port" ("[::1]:8080" for IPv6): only that port
//    (the URL's port, or 80 / 443 by scheme).
// Never through a proxy, whatever the variables say: "localhost" and loopback addresses
// (127.0.0.0/8, ::1).
// When REQUEST_METHOD is set and not empty (a CGI environment, where HTTP_PROXY may come
// from a client's "Proxy:" field), every plain-http exchange with an HTTP proxy set fails.
#pragma once

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/url.h"

namespace orvane {

struct ProxyEnv {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;
  bool cgi = false;

  // Reads the variables through `getenv` (a stand-in for ::getenv in tests).
  static ProxyEnv read(const std::function<const char*(const char*)>& getenv);
};

class ProxySelector {
 public:
  explicit ProxySelector(const ProxyEnv& env);

  // The proxy URL for a request to `target` (scheme://[user:password@]host:port), the empty text
  // for a direct connection, or ClientError::proxyRefused / ClientError::badProxy.
  boost::system::result<std::string> proxyFor(const Url& target) const;

 private:
  struct Rule {
    enum Kind { domain, address, range } kind = domain;
    std::string name;                   // domain: lower case, no leading "." / "*."
    std::array<std::uint8_t, 16> ip{};  // address, range: IPv4 as ::ffff:a.b.c.d
    unsigned prefixBits = 0;            // range
    unsigned port = 0;                  // 0: any port
  };
  bool direct(const Url& target) const;

  std::string httpsProxy_;
  std::string httpProxy_;
  bool cgi_ = false;
  bool all_ = false;
  std::vector<Rule> rules_;
};

}  // namespace orvane
