/*
 * Decides whether a request goes direct or through a proxy, from a snapshot of environment
 * variables. The no-proxy list is parsed once, at construction, into rules that are only read
 * afterwards, while a proxy's own URL is checked at the moment a request needs it. Each lookup
 * picks a setting by the target's scheme, tests the target against the rules, then normalises the
 * setting. Addresses are held as 16 bytes whatever their family, so one comparison serves both
 * IPv4 and IPv6.
 */
#include "client/proxy_env.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "client/client_error.h"
#include "http/ascii.h"

namespace orvane {
namespace {

using Ip = std::array<std::uint8_t, 16>;

// Returns a copy, so the result doesn't depend on the environment staying unchanged.
std::string firstNonEmpty(const std::function<const char*(const char*)>& getenv, const char* upper,
                          const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// An IPv4 or IPv6 literal (no brackets) as 16 bytes, IPv4 mapped into IPv6.
std::optional<Ip> parseIp(std::string_view text) {
  // Leaves room for the terminator that inet_pton needs: at most 45 characters go into the 46
  // zeroed bytes.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  Ip ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const Ip& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const Ip& ip) {
  if (isV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool inRange(const Ip& ip, const Ip& net, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    // The cast keeps the low byte: for take = 4, 0xff00 >> 4 is 0xff0, which becomes 0xf0, the top
    // four bits.
    std::uint8_t mask = static_cast<std::uint8_t>(0xff00u >> take);
    if ((ip[i] & mask) != (net[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::optional<unsigned> parsePort(std::string_view s) {
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  // Zero is refused below because a rule's port 0 means any port.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return value;
}

// The proxy setting as a full proxy URL, or badProxy.
boost::system::result<std::string> normaliseProxy(const std::string& value) {
  if (value.empty()) return std::string{};
  auto parsed = parseUrl(value);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    // "proxy.internal:3128" reads as scheme "proxy.internal": take it as an http proxy.
    parsed = parseUrl("http://" + value);
  }
  if (!parsed || parsed->host.empty()) return make_error_code(ClientError::badProxy);
  Url url = *parsed;
  if (url.scheme == "socks5") url.scheme = "socks5h";
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "socks5h") {
    return make_error_code(ClientError::badProxy);
  }
  // Only the scheme, credentials, host and port matter for a proxy, so whatever follows them in
  // the setting is dropped, a final slash included.
  url.path.clear();
  url.hasQuery = false;
  url.hasFragment = false;
  std::string text = requestUrl(url);
  if (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

ProxyEnv ProxyEnv::read(const std::function<const char*(const char*)>& getenv) {
  ProxyEnv env;
  env.httpsProxy = firstNonEmpty(getenv, "HTTPS_PROXY", "https_proxy");
  env.httpProxy = firstNonEmpty(getenv, "HTTP_PROXY", "http_proxy");
  env.noProxy = firstNonEmpty(getenv, "NO_PROXY", "no_proxy");
  const char* method = getenv("REQUEST_METHOD");
  env.cgi = method != nullptr && *method != '\0';
  return env;
}

// An entry that cannot be parsed is skipped by itself; the entries around it still count.
ProxySelector::ProxySelector(const ProxyEnv& env)
    : httpsProxy_(env.httpsProxy), httpProxy_(env.httpProxy), cgi_(env.cgi) {
  std::string_view list = env.noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = asciiLower(trimOws(list.substr(0, comma)));
    // Without a comma the rest becomes empty, which ends the loop after this entry.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      continue;
    }
    Rule rule;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(entry.substr(0, slash));
      auto bits = parsePort(entry.substr(slash + 1));  // small decimal number
      std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      // parsePort refuses 0, yet "/0" is a valid length that covers a whole address family.
      if (bitsText == "0") bits = 0u;
      if (!net || !bits) continue;
      unsigned max = isV4(*net) ? 32 : 128;
      if (*bits > max) continue;
      rule.kind = Rule::range;
      rule.ip = *net;
      rule.prefixBits = isV4(*net) ? *bits + 96 : *bits;
      rules_.push_back(rule);
      continue;
    }
    std::string_view hostPart = entry;
    if (entry.front() == '[') {
      // "[v6]" or "[v6]:port"
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      hostPart = std::string_view(entry).substr(1, close - 1);
      std::string_view rest = std::string_view(entry).substr(close + 1);
      if (!rest.empty()) {
        auto port = rest.front() == ':' ? parsePort(rest.substr(1)) : std::nullopt;
        if (!port) continue;
        rule.port = *port;
      }
    } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      // one colon: "host:port" ("::1" and other IPv6 literals have more)
      auto port = parsePort(std::string_view(entry).substr(colon + 1));
      if (!port) continue;
      rule.port = *port;
      hostPart = std::string_view(entry).substr(0, colon);
    }
    if (auto ip = parseIp(hostPart)) {
      rule.kind = Rule::address;
      rule.ip = *ip;
    } else {
      if (hostPart.starts_with("*.")) hostPart.remove_prefix(2);
      while (hostPart.starts_with('.')) hostPart.remove_prefix(1);
      while (hostPart.ends_with('.')) hostPart.remove_suffix(1);
      // An entry made only of dots has no name left to match.
      if (hostPart.empty()) continue;
      rule.kind = Rule::domain;
      rule.name = std::string(hostPart);
    }
    rules_.push_back(rule);
  }
}

bool ProxySelector::direct(const Url& target) const {
  std::string host = comparableHost(target);
  if (host == "localhost") return true;
  auto ip = parseIp(host);
  if (ip && isLoopback(*ip)) return true;
  if (all_) return true;
  unsigned port = urlPort(target);
  for (const Rule& rule : rules_) {
    // A rule without a port applies to every port.
    if (rule.port != 0 && rule.port != port) continue;
    switch (rule.kind) {
      case Rule::domain:
        if (!ip && (host == rule.name || (host.size() > rule.name.size() && host.ends_with(rule.name) &&
                                          host[host.size() - rule.name.size() - 1] == '.'))) {
          return true;
        }
        break;
      case Rule::address:
        if (ip && *ip == rule.ip) return true;
        break;
      case Rule::range:
        if (ip && inRange(*ip, rule.ip, rule.prefixBits)) return true;
        break;
    }
  }
  return false;
}

boost::system::result<std::string> ProxySelector::proxyFor(const Url& target) const {
  const std::string* setting = nullptr;
  if (target.scheme == "https") {
    setting = &httpsProxy_;
  } else if (target.scheme == "http") {
    setting = &httpProxy_;
    // Tested before direct(), so under CGI even a target that the rules exempt is refused.
    if (!setting->empty() && cgi_) return make_error_code(ClientError::proxyRefused);
  }
  // Schemes other than http and https leave the setting null and go direct. A malformed proxy
  // value causes an error only for targets that would use it.
  if (setting == nullptr || setting->empty() || direct(target)) return std::string{};
  return normaliseProxy(*setting);
}

}  // namespace orvane
