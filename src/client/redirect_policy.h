// The redirect rules of the outbound client, as pure decisions over URLs and statuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/url.h"

namespace orvane {

// The most requests in one chain; a redirect in answer to the last one fails the exchange.
inline constexpr int kMaxRequestsPerChain = 10;

// 301, 302, 303, 307 and 308 are followed when they carry a Location.
bool isFollowedRedirect(int status);

struct RedirectMethod {
  std::string method;
  bool keepBody = false;
};

// 301/302/303: GET and HEAD keep their method, every other method becomes GET without a
// body. 307/308: the same method and the same body (RFC 9110 15.4.8, 15.4.9).
RedirectMethod redirectMethod(int status, std::string_view method);

// Whether `host` is `origin` or a name below it (both as comparableHost gives them).
// An IP address only matches itself.
bool isSameOrSubdomain(std::string_view host, std::string_view origin);

// Whether a redirect with `status` may take the chain on to `nextHost`. A 307 or 308
// sends the body again, and the body of a relayed item carries the access key: with a
// body, it goes only to the endpoint's host and the names below it. Every other case is
// followed (credential fields are a matter of upstreamFields).
bool mayFollowRedirect(int status, bool hasBody, std::string_view nextHost, std::string_view endpointHost);

// The Referer of a redirected request: the previous URL without user information and
// fragment; none on a step from https to http (RFC 9110 10.1.3).
std::optional<std::string> redirectReferer(const Url& previous, const Url& next);

}  // namespace orvane
