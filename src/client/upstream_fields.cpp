#include "client/upstream_fields.h"

#include <algorithm>
#include <array>

namespace orvane {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTchar(c); });
}

bool isSafeValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

bool isSensitiveField(std::string_view canonicalName) {
  static constexpr std::array<std::string_view, 5> kSensitive = {
      "Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-Rollbar-Access-Token"};
  return std::find(kSensitive.begin(), kSensitive.end(), canonicalName) != kSensitive.end();
}

UpstreamFields upstreamFields(const HeaderMap& fields, const HopFieldOptions& options) {
  UpstreamFields out;
  HeaderMap send = fields;
  for (std::string_view name : {"Content-Length", "Transfer-Encoding", "Host", "Trailer"}) send.erase(name);
  if (!options.sensitiveAllowed) {
    for (std::string_view name :
         {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-Rollbar-Access-Token"}) {
      send.erase(name);
    }
  }
  if (const auto* agent = send.find("User-Agent")) {
    std::string first = agent->empty() ? std::string() : agent->front();
    if (first.empty()) {
      send.erase("User-Agent");
    } else {
      send.set("User-Agent", std::move(first));
    }
  } else {
    out.defaultUserAgent = true;
  }
  if (!send.has("Accept-Encoding") && !send.has("Range") && options.method != "HEAD") {
    send.set("Accept-Encoding", "gzip");
    out.gzipRequested = true;
  }
  if (options.referer && !send.has("Referer")) send.set("Referer", *options.referer);

  for (const auto& [name, values] : send) {
    if (!isToken(name)) continue;
    for (const auto& value : values) {
      if (isSafeValue(value)) out.fields.emplace_back(name, value);
    }
  }
  return out;
}

bool refusedOnHttp2(const HeaderMap& fields) {
  if (const auto* upgrade = fields.find("Upgrade")) {
    for (const auto& value : *upgrade) {
      if (!value.empty()) return true;
    }
  }
  if (const auto* connection = fields.find("Connection")) {
    if (connection->size() > 1) return true;
    for (const auto& value : *connection) {
      if (!equalsIgnoreCase(value, "close") && !equalsIgnoreCase(value, "keep-alive")) return true;
    }
  }
  return false;
}

}  // namespace orvane
