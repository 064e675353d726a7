/*
 * Turns a request's field map into the list that goes on the wire, and tells whether such a map
 * can go over HTTP/2. upstreamFields walks the map once and merges in the fields it adds itself,
 * so the list needs no sort afterwards. refusedOnHttp2 stands apart: it reads the map, not the
 * built list.
 */
#include "client/upstream_fields.h"

#include <algorithm>
#include <array>

#include "http/ascii.h"

namespace orvane {

bool isSensitiveField(std::string_view canonicalName) {
  static constexpr std::array<std::string_view, 5> kSensitive = {
      "Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-Rollbar-Access-Token"};
  // Compares exact bytes, so the name must already be in the canonical case of the table: "cookie"
  // would not match.
  return std::find(kSensitive.begin(), kSensitive.end(), canonicalName) != kSensitive.end();
}

UpstreamFields upstreamFields(const HeaderMap& fields, const HopFieldOptions& options) {
  UpstreamFields out;
  // Fields we add, in name order, to be merged into the map's (already in name order).
  std::array<std::pair<std::string_view, std::string_view>, 2> added;
  std::size_t addedCount = 0;
  if (!fields.has("Accept-Encoding") && !fields.has("Range") && options.method != "HEAD") {
    added[addedCount++] = {"Accept-Encoding", "gzip"};
    out.gzipRequested = true;
  }
  if (options.referer && !fields.has("Referer")) added[addedCount++] = {"Referer", *options.referer};
  // Asks for presence, not content: an empty User-Agent field leaves this false, so neither the
  // field nor the default token is sent.
  out.defaultUserAgent = !fields.has("User-Agent");

  out.fields.reserve(fields.size() + addedCount);
  std::size_t next = 0;
  auto addUpTo = [&](std::string_view name) {
    while (next < addedCount && (name.empty() || added[next].first < name)) {
      out.fields.emplace_back(added[next].first, added[next].second);
      ++next;
    }
  };
  for (const auto& [name, values] : fields) {
    // Runs before the skips below, so an added field gets its place even when the map's own is
    // dropped: with "Accept" and "Host", Accept-Encoding goes out on reaching "Host".
    addUpTo(name);
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Host" || name == "Trailer")
      continue;
    if (!options.sensitiveAllowed && isSensitiveField(name)) continue;
    if (!isToken(name)) continue;
    if (name == "User-Agent") {
      // The first value only; an empty one sends none.
      if (!values.empty() && !values.front().empty() && isSafeFieldValue(values.front())) {
        out.fields.emplace_back(name, values.front());
      }
      continue;
    }
    for (const auto& value : values) {
      if (isSafeFieldValue(value)) out.fields.emplace_back(name, value);
    }
  }
  addUpTo({});
  return out;
}

bool refusedOnHttp2(const HeaderMap& fields) {
  if (const auto* upgrade = fields.find("Upgrade")) {
    for (const auto& value : *upgrade) {
      if (!value.empty()) return true;
    }
  }
  if (const auto* connection = fields.find("Connection")) {
    // Two values are refused even when both are "close".
    if (connection->size() > 1) return true;
    for (const auto& value : *connection) {
      if (!equalsIgnoreCase(value, "close") && !equalsIgnoreCase(value, "keep-alive")) return true;
    }
  }
  return false;
}

}  // namespace orvane
