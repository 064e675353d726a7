// Cross-origin access for browser pages (the Fetch standard's CORS protocol): which
// origins may call us, and the fields that answer a preflight or let a page read an
// answer. Pure: the handler asks, then writes what it is told.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header_map.h"

namespace orvane {

// The origins allowed to call us from a browser: every origin ("*"), a list of exact
// origins, or none (the default: no request is treated as cross-origin).
class CorsPolicy {
 public:
  // Reads a comma-separated list of origins ("https://app.example.com,http://127.0.0.1:8080")
  // or "*" alone. Blanks around entries are ignored; scheme and host are compared in lower
  // case and a default port (80 for http, 443 for https) is dropped, as browsers write an
  // origin. A value of nothing but blanks allows no origin. On failure, the reason as text.
  static boost::system::result<CorsPolicy, std::string> parse(std::string_view value);

  bool enabled() const { return any_ || !origins_.empty(); }
  // Whether `origin`, an Origin field's value as the browser sent it, may call us.
  bool allows(std::string_view origin) const;
  bool allowsAny() const { return any_; }
  const std::vector<std::string>& origins() const { return origins_; }

 private:
  bool any_ = false;
  std::vector<std::string> origins_;  // serialised as a browser sends them
};

// What to do with one request under a policy.
struct CorsVerdict {
  enum class Kind {
    plain,      // no policy, or no Origin field: served as if CORS did not exist
    preflight,  // an allowed preflight: answer 204 with `fields`, nothing else
    refused,    // a disallowed origin or a malformed preflight: refuse, add `fields`
    allowed,    // an allowed request: serve it, add `fields` to whatever answers it
  };
  Kind kind = Kind::plain;
  std::vector<std::pair<std::string, std::string>> fields;
};

// How long a browser may keep a preflight's answer (Chromium keeps one at most 2 hours).
inline constexpr std::string_view kCorsMaxAge = "7200";

// Judges a request by its method and fields. A preflight is an OPTIONS request with
// Origin and Access-Control-Request-Method. Its method must be a token and its
// Access-Control-Request-Headers a list of tokens; both are echoed back, since we take any
// method and pass on any field. An allowed request gets Access-Control-Allow-Origin (the
// origin, or "*" under "*"), Vary: Origin and, when `exposed` is not empty,
// Access-Control-Expose-Headers with `exposed`. A refusal gets only Vary: Origin. More
// than one Origin value is refused.
CorsVerdict judgeCors(const CorsPolicy& policy, std::string_view method, const HeaderMap& header,
                      std::string_view exposed);

}  // namespace orvane
