/*
 * Decides from status, method and hosts alone how a redirect is carried on. 307 and 308 are the
 * cases that keep the body in redirectMethod, and mayFollowRedirect limits the same two by host,
 * so both must change together.
 */
#include "client/redirect_policy.h"

namespace orvane {
namespace {

// Looks at characters only: "1.2" counts as an address too, and then needs an exact match.
bool looksLikeIp(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6 literal
  for (char c : host) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return !host.empty();
}

}  // namespace

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectMethod redirectMethod(int status, std::string_view method) {
  if (status == 307 || status == 308) return {std::string(method), true};
  if (method == "GET" || method == "HEAD") return {std::string(method), false};
  return {"GET", false};
}

bool isSameOrSubdomain(std::string_view host, std::string_view origin) {
  if (host == origin) return true;
  if (origin.empty() || looksLikeIp(host) || looksLikeIp(origin)) return false;
  // For origin "b.org", "a.b.org" has its dot at index 1 and passes; "ab.org" has 'a' at index 0
  // and fails.
  return host.size() > origin.size() && host.ends_with(origin) &&
         host[host.size() - origin.size() - 1] == '.';
}

bool mayFollowRedirect(int status, bool hasBody, std::string_view nextHost, std::string_view endpointHost) {
  if (!hasBody || (status != 307 && status != 308)) return true;
  return isSameOrSubdomain(nextHost, endpointHost);
}

std::optional<std::string> redirectReferer(const Url& previous, const Url& next) {
  if (previous.scheme == "https" && next.scheme == "http") return std::nullopt;
  return refererUrl(previous);
}

}  // namespace orvane
