/*
 * Splits a URL reference into parts, resolves one reference against another, and writes the result
 * back as text. parseUrl checks the parts but stores path, query and fragment as written;
 * percent-encoding waits until serialize, which requestUrl and refererUrl share. resolveReference
 * works on parsed parts alone, without reparsing. comparableHost and urlPort derive the values to
 * compare or connect with, and rely on checks that parseUrl has made. The functions share no
 * state.
 */
#include "client/url.h"

#include <boost/system/errc.hpp>

#include <cstddef>

#include "http/ascii.h"

namespace orvane {
namespace {

using boost::system::errc::invalid_argument;
using boost::system::errc::make_error_code;

bool isAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Every '%' starts pct-encoded = "%" HEXDIG HEXDIG.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3,
    // so it fails before reading past the end.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// reg-name = *( unreserved / pct-encoded / sub-delims ), plus bytes >= 0x80 for
// internationalised names that the resolver converts.
bool isHostByte(unsigned char c) {
  if (c >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '%':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

// userinfo = *( unreserved / pct-encoded / sub-delims / ":" )
bool isUserinfoByte(unsigned char c) {
  // '@' is allowed because parseAuthority splits at the last one, which leaves earlier ones in
  // this part. Bytes from 0x80 up, which a host may hold, are refused here.
  return c == ':' || c == '@' || (c < 0x80 && isHostByte(c));
}

bool parseAuthority(std::string_view authority, Url& url) {
  url.hasAuthority = true;
  // The last '@' ends the user information: "a@b@h" gives "a@b" and the host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.hasUserinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    for (unsigned char c : url.userinfo) {
      if (!isUserinfoByte(c)) return false;
    }
    if (!validEscapes(url.userinfo)) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because the colons inside an IPv6 literal would otherwise be taken
  // for the port separator.
  if (!authority.empty() && authority.front() == '[') {
    // IP-literal = "[" ( IPv6address / IPvFuture ) "]", then an optional ":" port.
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    for (unsigned char c : host.substr(1, host.size() - 2)) {
      if (!(isHex(c) || c == ':' || c == '.' || c == '%' || isAlpha(c) || isDigit(c) || c == '-' ||
            c == '_' || c == '~')) {
        return false;
      }
    }
  } else {
    // Splits at the last colon; an earlier one stays in the host and fails isHostByte, so "a:b:80"
    // is refused. "h:" passes with an empty port, which urlPort treats as none written.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (unsigned char c : host) {
      if (!isHostByte(c)) return false;
    }
    if (!validEscapes(host)) return false;
  }
  for (unsigned char c : port) {
    if (!isDigit(c)) return false;
  }
  url.host = std::string(host);
  url.port = std::string(port);
  return true;
}

// RFC 3986 5.2.4 remove_dot_segments.
std::string removeDotSegments(std::string_view in) {
  // Each round either shortens the input or moves one segment to the output, so the loop ends.
  // "/a/b/../c" first yields "/a/b"; then "/../c" becomes "/c" and "/b" is cut from the output,
  // giving "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Keeps the second slash, which starts the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last output segment together with its slash. With nothing left to drop the
      // output stays empty, so ".." cannot climb above the root.
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, so a segment moves with the slash before it and the one
      // after it stays in the input.
      std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// RFC 3986 5.2.3 merge.
std::string mergePaths(const Url& base, std::string_view refPath) {
  if (base.hasAuthority && base.path.empty()) return "/" + std::string(refPath);
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(refPath);
  // Replaces all after the base's last slash: "/a/b" with "c" gives "/a/c", while "/a/b/" gives
  // "/a/b/c".
  return base.path.substr(0, slash + 1) + std::string(refPath);
}

bool mustEncode(unsigned char c) {
  // '%' is not in this set, so escapes already written pass through and are not encoded twice.
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return true;
    default: return false;
  }
}

void appendEncoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (mustEncode(c)) {
      out.push_back('%');
      // High half first: a space, 0x20, becomes "%20" and 0xC3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string serialize(const Url& url, bool withUserinfo, bool withFragment) {
  std::string out;
  if (!url.scheme.empty()) {
    out += url.scheme;
    out += ':';
  }
  if (url.hasAuthority) {
    out += "//";
    if (withUserinfo && url.hasUserinfo) {
      out += url.userinfo;
      out += '@';
    }
    out += url.host;
    if (!url.port.empty()) {
      out += ':';
      out += url.port;
    }
    appendEncoded(out, url.path.empty() ? std::string_view("/") : std::string_view(url.path));
  } else {
    // Without an authority a path must not start with "//", or the text would read back
    // with its first segment as a host (dot-segment removal can leave "/..//h" as "//h").
    if (url.path.starts_with("//")) out += "/.";
    appendEncoded(out, url.path);
  }
  // Tests the flag, not the text, so a bare "?" with an empty query survives.
  if (url.hasQuery) {
    out += '?';
    appendEncoded(out, url.query);
  }
  if (withFragment && url.hasFragment) {
    out += '#';
    appendEncoded(out, url.fragment);
  }
  return out;
}

}  // namespace

boost::system::result<Url> parseUrl(std::string_view text) {
  const auto bad = make_error_code(invalid_argument);
  for (unsigned char c : text) {
    if (isControl(c)) return bad;
  }
  Url url;
  std::string_view rest = text;
  // The fragment goes first because it may hold ':', '?' and '/', which would mislead the splits
  // below.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    if (!validEscapes(url.fragment)) return bad;
    rest = rest.substr(0, hash);
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    // The first byte that cannot belong to a scheme ends the search, so the colon in "a/b:c" is
    // not seen. "example.com:80" does read as the scheme "example.com" with the path "80".
    if (isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return bad;  // missing scheme
      url.scheme = asciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // The query is cut before the authority is looked for, so a '/' or '@' inside it cannot move the
  // end of the host: "//h?x/y" has the host "h".
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!parseAuthority(authority, url)) return bad;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (url.scheme.empty()) {
    // RFC 3986 4.2: a relative path's first segment cannot hold a colon.
    auto firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) return bad;
  }
  if (!validEscapes(rest)) return bad;
  url.path = std::string(rest);
  return url;
}

Url resolveReference(const Url& base, const Url& ref) {
  Url target;
  // The reference is taken whole even when its scheme equals the base's.
  if (!ref.scheme.empty()) {
    target = ref;
    target.path = removeDotSegments(ref.path);
    return target;
  }
  if (ref.hasAuthority) {
    target = ref;
    target.path = removeDotSegments(ref.path);
  } else {
    target = base;
    target.hasFragment = false;
    target.fragment.clear();
    if (ref.path.empty()) {
      if (ref.hasQuery) {
        target.hasQuery = true;
        target.query = ref.query;
      }
    } else {
      target.path = removeDotSegments(ref.path.front() == '/' ? ref.path : mergePaths(base, ref.path));
      // Once the reference has a path, the base's query is dropped even if the reference has none:
      // "c" against "/a/b?x=1" gives "/a/c".
      target.hasQuery = ref.hasQuery;
      target.query = ref.query;
    }
  }
  // Reached only by references without a scheme, "//host/path" included, which therefore take the
  // base's.
  target.scheme = base.scheme;
  target.hasFragment = ref.hasFragment;
  target.fragment = ref.fragment;
  return target;
}

std::string requestUrl(const Url& url) {
  // User information stays in this form, so the text can hold credentials; refererUrl leaves it
  // out.
  return serialize(url, true, false);
}

std::string refererUrl(const Url& url) {
  return serialize(url, false, false);
}

std::string comparableHost(const Url& url) {
  std::string host = asciiLower(url.host);
  // Returns before the trailing dots are stripped, which applies to names only: "[::1]" gives
  // "::1" and "Example.COM." gives "example.com".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

unsigned urlPort(const Url& url) {
  if (!url.port.empty()) {
    unsigned long value = 0;
    for (char c : url.port) {
      // Needs a port of digits only, as parseUrl ensures. Testing the range after each digit keeps
      // the value from overflowing however long the text is: "70000" returns 0 at its fifth digit.
      // A written port 0 gives 0 as well, the same as an unknown one.
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return 0;
    }
    return static_cast<unsigned>(value);
  }
  // Matches lower case only, the form in which parseUrl stores the scheme.
  if (url.scheme == "http") return 80;
  if (url.scheme == "https") return 443;
  return 0;
}

}  // namespace orvane
