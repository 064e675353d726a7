// URL references as the outbound client reads them: the configured endpoint, a
// redirect's Location, a proxy setting. Parsing follows RFC 3986 with the leniencies that
// HTTP clients commonly allow (a space or a non-ASCII byte in a path is taken as written
// and percent-encoded when the URL is sent).
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace orvane {

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string userinfo;  // as written, without the '@'
  std::string host;      // as written; an IPv6 literal keeps its brackets
  std::string port;      // digits only; may be empty
  std::string path;      // as written (percent escapes untouched)
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  bool isAbsolute() const { return !scheme.empty(); }
};

// Parses a URI reference (absolute or relative). Fails on:
//  - a control byte (0x00-0x1F, 0x7F) anywhere;
//  - a reference that starts with ':' (a missing scheme);
//  - a relative path whose first segment holds ':' (RFC 3986 4.2: it would read as a scheme);
//  - a port that is not made of digits;
//  - a host byte outside RFC 3986 reg-name / IP-literal characters (non-ASCII bytes allowed for
//    internationalised names), an IP literal without its closing ']';
//  - a '%' not followed by two hexadecimal digits in the user information, host, path or fragment.
// The query is taken as written.
boost::system::result<Url> parseUrl(std::string_view text);

// The target of `ref` against `base` (RFC 3986 5.2.2, strict: a reference with a scheme
// is taken whole), dot segments removed (5.2.4).
Url resolveReference(const Url& base, const Url& ref);

// The URL in the form handed to the transport: no fragment; the path "/" when there is an
// authority but no path, and "/." before a path that starts with "//" when there is none;
// bytes that may not stand raw in a URI (space, non-ASCII, '"', '<', '>', '\', '^', '`',
// '{', '|', '}') percent-encoded in path and query.
std::string requestUrl(const Url& url);

// The URL for a Referer field (RFC 9110 10.1.3): without user information and fragment.
std::string refererUrl(const Url& url);

// The host for comparisons and proxy decisions: lower case, an IPv6 literal without its
// brackets, and no trailing dot.
std::string comparableHost(const Url& url);

// The port as a number: the one written, else the scheme's default (80, 443); 0 when
// neither is known.
unsigned urlPort(const Url& url);

}  // namespace orvane
