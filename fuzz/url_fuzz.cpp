// URL handling of the endpoint setting and of redirect Locations: parsing, resolution,
// the form handed to the transport, and the proxy decision for the result. Input: base
// URL, a line feed, the Location, a line feed, a NO_PROXY list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/proxy_env.h"
#include "client/redirect_policy.h"
#include "client/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cut = [&in]() {
    auto lf = in.find('\n');
    std::string_view part = in.substr(0, lf);
    in = lf == std::string_view::npos ? std::string_view{} : in.substr(lf + 1);
    return part;
  };
  std::string_view baseText = cut();
  std::string_view refText = cut();
  std::string_view noProxy = in;

  auto base = orvane::parseUrl(baseText);
  if (!base) return 0;
  // What the transport gets for a parsed URL parses again, to the same host and scheme.
  std::string sent = orvane::requestUrl(*base);
  auto again = orvane::parseUrl(sent);
  if (base->hasAuthority && (!again || again->scheme != base->scheme || again->host != base->host))
    std::abort();

  auto ref = orvane::parseUrl(refText);
  if (!ref) return 0;
  orvane::Url next = orvane::resolveReference(*base, *ref);
  std::string nextText = orvane::requestUrl(next);
  if (base->isAbsolute() && base->hasAuthority && !orvane::parseUrl(nextText)) std::abort();
  (void)orvane::redirectReferer(*base, next);
  (void)orvane::isSameOrSubdomain(orvane::comparableHost(next), orvane::comparableHost(*base));

  orvane::ProxyEnv env;
  env.httpsProxy = "http://proxy.invalid:3128";
  env.httpProxy = std::string(refText);
  env.noProxy = std::string(noProxy);
  orvane::ProxySelector selector(env);
  (void)selector.proxyFor(next);
  return 0;
}
