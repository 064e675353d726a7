/*
 * Turns the operator's list of allowed origins into a policy and judges requests against it.
 * CorsPolicy::parse() rewrites each entry into the form a browser sends in Origin, so that
 * allows() can compare plain strings. judgeCors() sends nothing itself: it returns a kind
 * (refused, preflight or allowed) and the response fields that go with it. The configuration value
 * and the requested header names are split by the same list walker, which stops at the first bad
 * element.
 */
#include "http/cors.h"

#include <algorithm>
#include <cstddef>

#include "http/ascii.h"

namespace orvane {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' || c == '_';
}

// The dot admits an address with an IPv4 tail, such as ::ffff:192.0.2.1.
bool isIpv6Char(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Calls `each` with every element of the comma-separated lists in `values`, blanks
// around it trimmed and empty elements skipped (RFC 9110 5.6.1). Stops at the first
// element for which `each` returns false and returns false then.
template <typename Each>
bool forEachListElement(const HeaderMap::Values& values, Each each) {
  for (std::string_view rest : values) {
    for (;;) {
      // Without a comma, substr(0, npos) takes the whole remainder, which is the last element. "a,
      // ,b" yields a and b.
      std::size_t comma = rest.find(',');
      std::string_view item = trimOws(rest.substr(0, comma));
      if (!item.empty() && !each(item)) return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Also the result when there was no element at all.
  return true;
}

// Why a list entry is no origin, as text for the operator.
struct BadOrigin {
  // result::error() returns a default-made error when the result holds a value, so this
  // constructor has to exist.
  BadOrigin() = default;
  // `why` brings its own leading blank or colon, as it directly follows the quoted entry.
  BadOrigin(std::string_view entry, std::string_view why)
      : reason("\"" + std::string(entry) + "\"" + std::string(why)) {}
  std::string reason;
};

// An origin as a browser serialises it (RFC 6454 6.1): scheme "://" host [ ":" port ],
// scheme and host in lower case, no default port, nothing after the authority.
boost::system::result<std::string, BadOrigin> parseOrigin(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return BadOrigin(text, " is not an origin: write it as scheme://host or scheme://host:port");
  }
  std::string scheme = asciiLower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return BadOrigin(text, ": the scheme must be http or https");
  std::string_view authority = text.substr(sep + 3);
  if (authority.find_first_of("/?#") != std::string_view::npos) {
    return BadOrigin(text,
                     " has a path: an origin is only scheme://host or scheme://host:port, without a slash");
  }
  if (authority.find('@') != std::string_view::npos) return BadOrigin(text, ": an origin holds no user name");
  if (authority.find('*') != std::string_view::npos) {
    return BadOrigin(text, ": name each origin exactly, or allow every origin with * alone");
  }

  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return BadOrigin(text, ": the IPv6 address lacks its closing ]");
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
    // Size 2 is a bare "[]". The range leaves out both brackets, which stay part of `host`.
    if (host.size() == 2 || !std::all_of(host.begin() + 1, host.end() - 1, isIpv6Char)) {
      return BadOrigin(text, ": the host is not an IPv6 address");
    }
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty()) return BadOrigin(text, ": the host is missing");
    if (!std::all_of(host.begin(), host.end(), isHostNameChar)) {
      return BadOrigin(
          text,
          ": the host may hold only letters, digits, '-', '.' and '_' (write a name in its ASCII form)");
    }
  }

  std::string origin = scheme + "://" + asciiLower(host);
  if (rest.empty()) return origin;
  std::string_view port = rest.substr(1);
  // After a bracketed host `rest` may start with something else, as in "[::1]80". Five digits at
  // most keep `number` within 99999, so the sum below cannot overflow.
  if (!rest.starts_with(':') || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), isDigit)) {
    return BadOrigin(text, ": the port must be a number");
  }
  unsigned number = 0;
  for (char c : port) number = number * 10 + static_cast<unsigned>(c - '0');
  if (number == 0 || number > 65535) return BadOrigin(text, ": the port must lie between 1 and 65535");
  const unsigned defaultPort = scheme == "https" ? 443 : 80;
  if (number != defaultPort) origin += ":" + std::to_string(number);
  return origin;
}

}  // namespace

boost::system::result<CorsPolicy, std::string> CorsPolicy::parse(std::string_view value) {
  CorsPolicy policy;
  std::string failure;
  bool sawOther = false;
  // The return value is not needed: `failure` tells whether an entry was bad, and the first bad
  // one is reported.
  forEachListElement({std::string(value)}, [&](std::string_view entry) {
    if (entry == "*") {
      policy.any_ = true;
      return true;
    }
    sawOther = true;
    auto origin = parseOrigin(entry);
    if (!origin) {
      failure = origin.error().reason;
      return false;
    }
    policy.origins_.push_back(std::move(*origin));
    return true;
  });
  if (!failure.empty()) return failure;
  // Judged after the whole list, so the position of * does not matter. A repeated "*, *" passes.
  if (policy.any_ && sawOther)
    return std::string("* stands alone: it allows every origin, so list no others beside it");
  return policy;
}

// An exact comparison, case included. An Origin of "null" passes only under *, since parse()
// accepts no entry without a scheme.
bool CorsPolicy::allows(std::string_view origin) const {
  return any_ || std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

CorsVerdict judgeCors(const CorsPolicy& policy, std::string_view method, const HeaderMap& header,
                      std::string_view exposed) {
  CorsVerdict v;
  if (!policy.enabled()) return v;
  const HeaderMap::Values* origin = header.find("Origin");
  if (origin == nullptr) return v;

  // The answer depends on Origin whatever it is, so caches must key on it.
  v.fields.emplace_back("Vary", "Origin");
  // Repeated Origin fields are refused even under *. The size test also guards front().
  if (origin->size() != 1 || !policy.allows(origin->front())) {
    v.kind = CorsVerdict::Kind::refused;
    return v;
  }
  std::string allowOrigin = policy.allowsAny() ? "*" : origin->front();

  const HeaderMap::Values* requestMethod = header.find("Access-Control-Request-Method");
  // An OPTIONS request without Access-Control-Request-Method is no preflight and is judged like
  // other methods below.
  if (method == "OPTIONS" && requestMethod != nullptr) {
    // Access-Control-Request-Method = method; Access-Control-Request-Headers = #field-name
    std::string allowHeaders;
    // The method and header names are echoed into the answer, so each must be a token first.
    bool wellFormed = requestMethod->size() == 1 && isToken(requestMethod->front());
    if (const HeaderMap::Values* requested = header.find("Access-Control-Request-Headers");
        wellFormed && requested) {
      // Rebuilds the list over all fields of that name: "X-A,,X-B" becomes "X-A, X-B".
      wellFormed = forEachListElement(*requested, [&](std::string_view name) {
        if (!isToken(name)) return false;
        if (!allowHeaders.empty()) allowHeaders += ", ";
        allowHeaders += name;
        return true;
      });
    }
    // A refusal carries Vary alone, without any Access-Control field.
    if (!wellFormed) {
      v.kind = CorsVerdict::Kind::refused;
      return v;
    }
    v.kind = CorsVerdict::Kind::preflight;
    v.fields.emplace_back("Access-Control-Allow-Origin", std::move(allowOrigin));
    v.fields.emplace_back("Access-Control-Allow-Methods", requestMethod->front());
    if (!allowHeaders.empty()) v.fields.emplace_back("Access-Control-Allow-Headers", std::move(allowHeaders));
    v.fields.emplace_back("Access-Control-Max-Age", std::string(kCorsMaxAge));
    return v;
  }

  v.kind = CorsVerdict::Kind::allowed;
  v.fields.emplace_back("Access-Control-Allow-Origin", std::move(allowOrigin));
  if (!exposed.empty()) v.fields.emplace_back("Access-Control-Expose-Headers", std::string(exposed));
  return v;
}

}  // namespace orvane
