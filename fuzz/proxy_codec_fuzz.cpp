// The proxy codecs on a proxy's bytes, whole and cut where the fuzzer says.
// Input: one byte of mode, one byte N, N 16-bit cut positions, then the proxy's bytes.
// Mode & 3: 0 the answer to a CONNECT; 1 a SOCKS5 handshake without credentials; 2 with
// them; 3 a proxy URL (no cuts: it is read whole). (mode >> 2) % 3 picks the SOCKS5 target:
// an IPv4 literal, an IPv6 literal or a name.
// On every input: no crash or hang; the verdict does not depend on where the bytes were
// cut; CONNECT verdicts keep to their bounds; a SOCKS5 handshake that needs more has taken
// every byte, and one that is done leaves the tunnel's bytes untouched; a parsed route
// reads back from its own authority.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/proxy_codec.h"

namespace {

using namespace orvane;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkConnectReply(std::string_view in, const std::vector<std::size_t>& cuts) {
  using S = ConnectReply::Status;
  const ConnectReply whole = parseConnectReply(in);
  check(whole.consumed <= in.size() && whole.consumed <= kMaxConnectReplyHead);
  switch (whole.status) {
    case S::needMore: check(in.size() <= kMaxConnectReplyHead && !whole.error); break;
    case S::established:
      check(whole.statusCode >= 200 && whole.statusCode <= 299 && whole.consumed == in.size() &&
            !whole.error);
      break;
    case S::extraBytes:
      check(whole.statusCode >= 200 && whole.statusCode <= 299 && whole.consumed < in.size());
      check(whole.error == ProxyError::extraBytes);
      break;
    case S::refused:
      check(whole.statusCode >= 100 && (whole.statusCode < 200 || whole.statusCode > 299) &&
            whole.consumed > 0);
      check(whole.error == ProxyError::connectRefused);
      break;
    case S::malformed:
      check(whole.error == ProxyError::malformedReply || whole.error == ProxyError::tooManyInterim);
      break;
    case S::tooLarge:
      check(in.size() > kMaxConnectReplyHead && whole.error == ProxyError::replyTooLarge);
      break;
  }
  // What arrived so far either needs more or already reaches the whole input's verdict; a
  // 2xx head only turns into extraBytes once more bytes follow it.
  for (std::size_t cut : cuts) {
    const ConnectReply early = parseConnectReply(in.substr(0, cut));
    if (early.status == S::needMore) continue;
    if (early.status == S::established && whole.status == S::extraBytes) {
      check(early.consumed == whole.consumed && early.statusCode == whole.statusCode);
      continue;
    }
    check(early.status == whole.status && early.statusCode == whole.statusCode &&
          early.consumed == whole.consumed && early.error == whole.error);
  }
}

struct Transcript {
  std::string sent;
  Socks5Handshake::Status status = Socks5Handshake::Status::needMore;
  boost::system::error_code error;
  std::string left;
  std::uint8_t replyCode = 0;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

Transcript talk(const std::string& host, const std::string& user, std::string_view in,
                const std::vector<std::size_t>& cuts) {
  using S = Socks5Handshake::Status;
  Socks5Handshake socks(host, 443, user, user.empty() ? "" : "secret");
  Transcript t;
  auto step = socks.start(t.sent);
  check(step.status == S::send && !t.sent.empty());
  const std::string greeting = t.sent;
  std::size_t from = 0;
  bool finished = false;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(in.size());
  for (std::size_t to : ends) {
    t.left.append(in.substr(from, to - from));
    from = to;
    while (!finished) {
      step = socks.feed(t.left, t.sent);
      check(step.consumed <= t.left.size());
      t.left.erase(0, step.consumed);
      t.status = step.status;
      t.error = step.error;
      if (step.status == S::needMore) {
        check(t.left.empty() && !step.error);
        break;
      }
      finished = step.status != S::send;
    }
  }
  check(t.sent.starts_with(greeting));
  check((t.status == S::failed) == static_cast<bool>(t.error));
  if (t.status == S::done) check(in.ends_with(t.left));
  t.replyCode = socks.replyCode();
  return t;
}

void checkSocks5(std::uint8_t mode, std::string_view in, const std::vector<std::size_t>& cuts) {
  static const std::string kHosts[] = {"10.1.2.3", "2001:db8::1", "endpoint.test"};
  const std::string& host = kHosts[(mode >> 2) % 3];
  const std::string user = (mode & 3) == 2 ? "user" : "";
  check(talk(host, user, in, {}) == talk(host, user, in, cuts));
}

void checkRoute(std::string_view in) {
  auto route = parseProxyRoute(in);
  if (!route) {
    check(route.error() == ProxyError::badProxyUrl);
    return;
  }
  if (route->kind == ProxyRoute::Kind::none) {
    check(in.empty());
    return;
  }
  check(!route->host.empty() && route->port != 0);
  static const char* const kSchemes[] = {"", "http", "https", "socks5", "socks5h"};
  std::string again = kSchemes[static_cast<int>(route->kind)];
  again += "://";
  again += route->host.find(':') == std::string::npos ? route->host : "[" + route->host + "]";
  again += ":" + std::to_string(route->port);
  auto reread = parseProxyRoute(again);
  check(reread && reread->kind == route->kind && reread->host == route->host && reread->port == route->port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t count = data[1] % 8;
  if (size < 2 + 2 * count) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 2 + 2 * count), size - 2 - 2 * count);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = static_cast<std::size_t>(data[2 + 2 * i]) << 8 | data[3 + 2 * i];
    cuts.push_back(at % (in.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());

  switch (mode & 3) {
    case 0: checkConnectReply(in, cuts); break;
    case 1:
    case 2: checkSocks5(mode, in, cuts); break;
    case 3: checkRoute(in); break;
  }
  return 0;
}
