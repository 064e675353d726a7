// The header fields sent upstream, built from the request's field map for one hop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/field_list.h"
#include "http/header_map.h"

namespace orvane {

// The product token sent when the request has no User-Agent field; the protocol version
// follows it ("orvane-http-client/1.1", "orvane-http-client/2.0").
inline constexpr std::string_view kDefaultUserAgentToken = "orvane-http-client/";

struct UpstreamFields {
  // (name, value) in ascending name order, one entry per value.
  FieldList fields;
  bool gzipRequested = false;     // we added "Accept-Encoding: gzip" and decode the answer
  bool defaultUserAgent = false;  // no User-Agent field: the transport adds the default token
};

struct HopFieldOptions {
  std::string_view method;
  // false once the chain has left the endpoint's host and its subdomains: credentials and
  // cookies are no longer sent.
  bool sensitiveAllowed = true;
  // A Referer for a redirected request that the client did not set one for.
  std::optional<std::string> referer;
};

// Rules:
//  - Content-Length, Transfer-Encoding, Host and Trailer are never written from the map:
//    the transport writes the real length of the body and the endpoint's host.
//  - User-Agent: the first value only; an empty first value sends none.
//  - Accept-Encoding: gzip is added when the map has no Accept-Encoding and no Range and
//    the method is not HEAD.
//  - A field whose name is not an RFC 9110 token, or whose value holds CR, LF or NUL, is
//    left out: it would change the framing of the request.
UpstreamFields upstreamFields(const HeaderMap& fields, const HopFieldOptions& options);

// The fields that are dropped once a redirect chain leaves the endpoint's host.
bool isSensitiveField(std::string_view canonicalName);

// Whether the fields cannot be carried over HTTP/2 (RFC 9113 8.2.2 forbids
// connection-specific fields): an Upgrade field with a non-empty value, or a Connection
// field with more than one value or a value other than "close" / "keep-alive" (any case).
bool refusedOnHttp2(const HeaderMap& fields);

}  // namespace orvane
