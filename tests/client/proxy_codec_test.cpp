// The proxy codecs as data: proxy URLs in, routes out; CONNECT and SOCKS5 bytes in, bytes
// and verdicts out. Every byte stream is replayed whole and split at each position, as
// reads may cut it.
#include "client/proxy_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "client/proxy_env.h"
#include "client/url.h"
#include "support/hex.h"

namespace orvane {
namespace {

using Kind = ProxyRoute::Kind;

using test::hex;

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

// Calls `replay(first, rest)` for `in` cut at every position, 0 and in.size() included.
void forEverySplit(std::string_view in,
                   const std::function<void(std::string_view, std::string_view)>& replay) {
  for (std::size_t at = 0; at <= in.size(); ++at) replay(in.substr(0, at), in.substr(at));
}

// ---------------------------------------------------------------------------------------
// Routes

TEST(ProxyRoute, ParsesProxyUrls) {
  struct Case {
    const char* name;
    const char* url;
    Kind kind;
    const char* host;
    std::uint16_t port;
    const char* user = "";
    const char* password = "";
  };
  const Case cases[] = {
      {"empty means direct", "", Kind::none, "", 0},
      {"http with port", "http://proxy.internal:3128", Kind::http, "proxy.internal", 3128},
      {"no scheme is http", "proxy.internal:3128", Kind::http, "proxy.internal", 3128},
      {"http default port", "http://proxy.internal", Kind::http, "proxy.internal", 1080},
      {"no scheme, no port", "proxy.internal", Kind::http, "proxy.internal", 1080},
      {"https default port", "https://proxy.internal", Kind::https, "proxy.internal", 443},
      {"socks5 default port", "socks5://10.0.0.1", Kind::socks5, "10.0.0.1", 1080},
      {"socks5h", "socks5h://proxy.internal:1081", Kind::socks5h, "proxy.internal", 1081},
      {"IPv6 literal", "socks5h://[FD00::1]:1081", Kind::socks5h, "fd00::1", 1081},
      {"case folded", "HTTP://Proxy.Internal:8080", Kind::http, "proxy.internal", 8080},
      {"path ignored", "http://proxy.internal:3128/", Kind::http, "proxy.internal", 3128},
      {"largest port", "http://p:65535", Kind::http, "p", 65535},
      {"credentials", "http://user:secret@proxy:3128", Kind::http, "proxy", 3128, "user", "secret"},
      {"credentials decoded", "http://us%40er:p%3As%25s@proxy", Kind::http, "proxy", 1080, "us@er", "p:s%s"},
      {"user only", "http://user@proxy", Kind::http, "proxy", 1080, "user", ""},
      {"password only", "http://:secret@proxy", Kind::http, "proxy", 1080, "", "secret"},
      {"credentials, no scheme", "user:secret@proxy:3128", Kind::http, "proxy", 3128, "user", "secret"},
  };
  for (const Case& c : cases) {
    auto route = parseProxyRoute(c.url);
    ASSERT_TRUE(route) << c.name;
    EXPECT_EQ(route->kind, c.kind) << c.name;
    EXPECT_EQ(route->host, c.host) << c.name;
    EXPECT_EQ(route->port, c.port) << c.name;
    EXPECT_EQ(route->user, c.user) << c.name;
    EXPECT_EQ(route->password, c.password) << c.name;
  }
}

TEST(ProxyRoute, RejectsBadUrls) {
  const char* cases[] = {
      "ftp://proxy.internal",  // unsupported scheme
      "socks4://proxy.internal",
      "http://proxy:0",      // no port 0
      "http://proxy:65536",  // over 16 bits
      "http://proxy:http",   // not a number (and not "http://" before a host "http")
      "socks5h:proxy:1080",  // no "//"
      "http://[::1",         // no closing bracket
      "http://",             // no host
      "http://[]:3128",
      "http://[v1.x]:3128",  // IPvFuture
      "http://pro xy",       // not a host byte
      "http://user:p%zz@proxy",
  };
  for (const char* url : cases) {
    auto route = parseProxyRoute(url);
    ASSERT_FALSE(route) << url;
    EXPECT_EQ(route.error(), ProxyError::badProxyUrl) << url;
  }
}

// Whatever ProxySelector hands over reads back as the route its variable names.
TEST(ProxyRoute, ReadsWhatTheSelectorReturns) {
  struct Case {
    const char* variable;
    Kind kind;
    const char* host;
    std::uint16_t port;
    const char* user = "";
    const char* password = "";
  };
  const Case cases[] = {
      {"proxy.internal:3128", Kind::http, "proxy.internal", 3128},
      {"https://proxy.internal", Kind::https, "proxy.internal", 443},
      {"socks5://proxy.internal:1080", Kind::socks5h, "proxy.internal", 1080},  // names resolved by the proxy
      {"socks5h://u%3A1:p%40ss@[::2]:9", Kind::socks5h, "::2", 9, "u:1", "p@ss"},
  };
  auto target = parseUrl("https://endpoint.test/api");
  ASSERT_TRUE(target);
  for (const Case& c : cases) {
    ProxyEnv env;
    env.httpsProxy = c.variable;
    auto url = ProxySelector(env).proxyFor(*target);
    ASSERT_TRUE(url) << c.variable;
    auto route = parseProxyRoute(*url);
    ASSERT_TRUE(route) << c.variable << " -> " << *url;
    EXPECT_EQ(route->kind, c.kind) << *url;
    EXPECT_EQ(route->host, c.host) << *url;
    EXPECT_EQ(route->port, c.port) << *url;
    EXPECT_EQ(route->user, c.user) << *url;
    EXPECT_EQ(route->password, c.password) << *url;
  }
}

TEST(ProxyRoute, BasicAuthorization) {
  struct Case {
    std::string user;
    std::string password;
    const char* expected;
  } cases[] = {
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 7617 section 2
      {"a", "", "Basic YTo="},                                           // one byte of padding left
      {"ab", "", "Basic YWI6"},                                          // none
      {"", "", "Basic Og=="},
      {"\xff\xfe", "", "Basic //46"},  // bytes over 0x7f
  };
  for (const Case& c : cases) EXPECT_EQ(basicProxyAuthorization(c.user, c.password), c.expected) << c.user;
}

// ---------------------------------------------------------------------------------------
// CONNECT

TEST(ConnectRequest, Bytes) {
  ProxyRoute plain;
  plain.kind = Kind::http;
  ProxyRoute withCredentials = plain;
  withCredentials.user = "Aladdin";
  withCredentials.password = "open sesame";
  struct Case {
    const char* name;
    const char* host;
    std::uint16_t port;
    const ProxyRoute& route;
    const char* expected;
  } cases[] = {
      {"name", "endpoint.test", 443, plain,
       "CONNECT endpoint.test:443 HTTP/1.1\r\nHost: endpoint.test:443\r\n\r\n"},
      {"IPv4", "10.0.0.1", 8443, plain, "CONNECT 10.0.0.1:8443 HTTP/1.1\r\nHost: 10.0.0.1:8443\r\n\r\n"},
      {"IPv6 gets brackets", "2001:db8::1", 443, plain,
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {"IPv6 keeps its brackets", "[2001:db8::1]", 443, plain,
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {"credentials", "endpoint.test", 443, withCredentials,
       "CONNECT endpoint.test:443 HTTP/1.1\r\nHost: endpoint.test:443\r\n"
       "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    writeConnectRequest(out, c.host, c.port, c.route);
    EXPECT_EQ(out, std::string("kept:") + c.expected) << c.name;
  }
}

void expectSameReply(const ConnectReply& got, const ConnectReply& want, const std::string& where) {
  EXPECT_EQ(got.status, want.status) << where;
  EXPECT_EQ(got.statusCode, want.statusCode) << where;
  EXPECT_EQ(got.consumed, want.consumed) << where;
  EXPECT_EQ(got.error, want.error) << where;
}

TEST(ConnectReply, Verdicts) {
  using S = ConnectReply::Status;
  constexpr std::size_t kWhole = std::string::npos;
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string refused =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
      "Content-Length: 5\r\n\r\n";
  // A head of exactly the largest size read: a status line, one long field, the blank line.
  std::string atLimit = "HTTP/1.1 200 OK\r\nX-Fill: ";
  atLimit += std::string(kMaxConnectReplyHead - atLimit.size() - 4, 'a') + "\r\n\r\n";
  std::string overLimit = atLimit;
  overLimit.insert(overLimit.size() - 4, "a");

  struct Case {
    const char* name;
    std::string in;
    S status;
    int statusCode = 0;
    std::size_t consumed = 0;  // kWhole: the whole input
    std::optional<ProxyError> error = std::nullopt;
  } cases[] = {
      {"200", established, S::established, 200, kWhole},
      {"HTTP/1.0 and fields", "HTTP/1.0 200 OK\r\nProxy-Agent: p\r\n\r\n", S::established, 200, kWhole},
      {"framing fields ignored", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       S::established, 200, kWhole},
      {"bare LF", "HTTP/1.1 204 Tunnel\n\n", S::established, 204, kWhole},
      {"interim heads skipped", interim + "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + established,
       S::established, 200, kWhole},
      {"five interim heads", interim + interim + interim + interim + interim + established, S::established,
       200, kWhole},
      {"six interim heads", interim + interim + interim + interim + interim + interim + established,
       S::malformed, 0, 0, ProxyError::tooManyInterim},
      {"head at the limit", atLimit, S::established, 200, kWhole},
      {"407", refused, S::refused, 407, kWhole, ProxyError::connectRefused},
      {"refusal's body not read", refused + "denied", S::refused, 407, refused.size(),
       ProxyError::connectRefused},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\n\r\n", S::refused, 101, kWhole,
       ProxyError::connectRefused},
      {"bytes after 200", established + "\x16\x03\x01", S::extraBytes, 200, established.size(),
       ProxyError::extraBytes},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", S::malformed, 0, 0, ProxyError::malformedReply},
      {"a SOCKS5 answer", hex("05 00"), S::malformed, 0, 0, ProxyError::malformedReply},
      {"bad status code", "HTTP/1.1 2OO OK\r\n\r\n", S::malformed, 0, 0, ProxyError::malformedReply},
      {"field without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", S::malformed, 0, 0,
       ProxyError::malformedReply},
      {"head over the limit", overLimit, S::tooLarge, 0, 0, ProxyError::replyTooLarge},
      {"unfinished", "HTTP/1.1 200 OK\r\nProxy-Agent: p\r\n", S::needMore},
      {"nothing yet", "", S::needMore},
  };
  for (const Case& c : cases) {
    ConnectReply want;
    want.status = c.status;
    want.statusCode = c.statusCode;
    want.consumed = c.consumed == kWhole ? c.in.size() : c.consumed;
    if (c.error) want.error = make_error_code(*c.error);
    expectSameReply(parseConnectReply(c.in), want, c.name);

    // The parser reads everything received so far: a prefix either needs more or already
    // reaches the whole input's verdict (a 2xx head that the whole input overruns aside).
    forEverySplit(c.in, [&](std::string_view first, std::string_view) {
      ConnectReply early = parseConnectReply(first);
      if (early.status == S::needMore) return;
      ConnectReply expected = want;
      if (want.status == S::extraBytes && early.status == S::established) {
        expected.status = S::established;
        expected.error = {};
      }
      expectSameReply(early, expected, std::string(c.name) + " cut at " + std::to_string(first.size()));
    });
  }
}

// ---------------------------------------------------------------------------------------
// SOCKS5

struct Transcript {
  std::string sent;  // every byte the handshake asked to send
  Socks5Handshake::Status status = Socks5Handshake::Status::needMore;
  boost::system::error_code error;
  std::string left;  // bytes received and not consumed
};

// Runs a handshake against a proxy whose bytes arrive in `pieces`, as a connection would:
// each piece appended to what is left unconsumed, fed until the machine needs more.
Transcript talk(Socks5Handshake& socks, std::initializer_list<std::string_view> pieces) {
  Transcript t;
  auto step = socks.start(t.sent);
  t.status = step.status;
  t.error = step.error;
  if (step.status == Socks5Handshake::Status::failed) return t;
  EXPECT_EQ(step.status, Socks5Handshake::Status::send);
  bool finished = false;
  for (std::string_view piece : pieces) {
    t.left += piece;
    while (!finished) {
      step = socks.feed(t.left, t.sent);
      EXPECT_LE(step.consumed, t.left.size());
      t.left.erase(0, step.consumed);
      t.status = step.status;
      t.error = step.error;
      if (step.status == Socks5Handshake::Status::needMore) {
        EXPECT_TRUE(t.left.empty()) << "needs more with bytes left unconsumed";
        break;
      }
      finished = step.status != Socks5Handshake::Status::send;
    }
  }
  return t;
}

TEST(Socks5Handshake, Exchanges) {
  using S = Socks5Handshake::Status;
  const std::string boundV4 = "01 7f 00 00 01 c3 50";  // ATYP, 127.0.0.1, port 50000
  const std::string longName(255, 'n');
  const std::string longUser(255, 'u');
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::string user;
    std::string password;
    std::string proxySays;  // every byte from the proxy, in order
    std::string sent;       // every byte we send, in order
    S status;
    std::optional<ProxyError> error = std::nullopt;
    std::string left = {};  // with done: the tunnel's first bytes
  } cases[] = {
      {"IPv4 target, no credentials", "10.1.2.3", 443, "", "", hex("05 00  05 00 00" + boundV4),
       hex("05 01 00  05 01 00 01 0a 01 02 03 01 bb"), S::done},
      {"IPv6 target", "2001:db8::1", 443, "", "",
       hex("05 00  05 00 00 04 00000000000000000000000000000001 01 bb"),
       hex("05 01 00  05 01 00 04 20010db8000000000000000000000001 01 bb"), S::done},
      {"IPv6 target in brackets", "[::1]", 80, "", "", hex("05 00  05 00 00" + boundV4),
       hex("05 01 00  05 01 00 04 00000000000000000000000000000001 00 50"), S::done},
      {"name target, bound to a name", "endpoint.test", 8443, "", "",
       hex("05 00  05 00 00 03 05") + "proxy" + hex("1f 90"),
       hex("05 01 00  05 01 00 03 0d") + "endpoint.test" + hex("20 fb"), S::done},
      {"longest name", longName, 1, "", "", hex("05 00  05 00 00" + boundV4),
       hex("05 01 00  05 01 00 03 ff") + longName + hex("00 01"), S::done},
      {"user name and password", "endpoint.test", 443, "user", "secret",
       hex("05 02  01 00  05 00 00" + boundV4),
       hex("05 02 00 02  01 04") + "user" + hex("06") + "secret" + hex("05 01 00 03 0d") + "endpoint.test" +
           hex("01 bb"),
       S::done},
      {"longest credentials", "10.1.2.3", 443, longUser, longUser, hex("05 02  01 00  05 00 00" + boundV4),
       hex("05 02 00 02  01 ff") + longUser + hex("ff") + longUser + hex("05 01 00 01 0a 01 02 03 01 bb"),
       S::done},
      {"credentials offered, none asked", "10.1.2.3", 443, "user", "secret", hex("05 00  05 00 00" + boundV4),
       hex("05 02 00 02  05 01 00 01 0a 01 02 03 01 bb"), S::done},
      {"auth answer with version 5", "10.1.2.3", 443, "u", "p", hex("05 02  05 00  05 00 00" + boundV4),
       hex("05 02 00 02  01 01 75 01 70  05 01 00 01 0a 01 02 03 01 bb"), S::done},
      {"tunnel bytes after the reply", "10.1.2.3", 80, "", "", hex("05 00  05 00 00" + boundV4) + "HTTP/1.1",
       hex("05 01 00  05 01 00 01 0a 01 02 03 00 50"), S::done, std::nullopt, "HTTP/1.1"},
      {"reply cut short", "10.1.2.3", 80, "", "", hex("05 00  05 00 00 01 7f 00"),
       hex("05 01 00  05 01 00 01 0a 01 02 03 00 50"), S::needMore},

      // Failures found before anything is sent.
      {"name too long", longName + "n", 443, "", "", "", "", S::failed, ProxyError::socksNameLength},
      {"empty name", "", 443, "", "", "", "", S::failed, ProxyError::socksNameLength},
      {"user name too long", "10.1.2.3", 443, longUser + "u", "p", "", "", S::failed,
       ProxyError::socksCredentialsLength},
      {"password too long", "10.1.2.3", 443, "u", longUser + "p", "", "", S::failed,
       ProxyError::socksCredentialsLength},
      {"password missing", "10.1.2.3", 443, "u", "", "", "", S::failed, ProxyError::socksCredentialsLength},

      // Failures in the proxy's answers.
      {"no acceptable method", "10.1.2.3", 443, "u", "p", hex("05 ff"), hex("05 02 00 02"), S::failed,
       ProxyError::socksNoAcceptableMethod},
      {"method not offered", "10.1.2.3", 443, "", "", hex("05 02"), hex("05 01 00"), S::failed,
       ProxyError::socksUnexpectedMethod},
      {"GSSAPI chosen", "10.1.2.3", 443, "u", "p", hex("05 01"), hex("05 02 00 02"), S::failed,
       ProxyError::socksUnexpectedMethod},
      {"SOCKS4 answer", "10.1.2.3", 443, "", "", hex("00 5a"), hex("05 01 00"), S::failed,
       ProxyError::socksBadVersion},
      {"HTTP proxy's answer", "10.1.2.3", 443, "", "", "HTTP/1.1 400", hex("05 01 00"), S::failed,
       ProxyError::socksBadVersion},
      {"credentials rejected", "10.1.2.3", 443, "u", "p", hex("05 02  01 01"),
       hex("05 02 00 02  01 01 75 01 70"), S::failed, ProxyError::socksAuthFailed},
      {"reply version", "10.1.2.3", 443, "", "", hex("05 00  04 00 00" + boundV4),
       hex("05 01 00  05 01 00 01 0a 01 02 03 01 bb"), S::failed, ProxyError::socksBadVersion},
      {"unknown address type", "10.1.2.3", 443, "", "", hex("05 00  05 00 00 02 7f 00 00 01 c3 50"),
       hex("05 01 00  05 01 00 01 0a 01 02 03 01 bb"), S::failed, ProxyError::socksMalformedReply},
  };
  for (const Case& c : cases) {
    auto check = [&](const Transcript& t, const std::string& where) {
      EXPECT_EQ(printable(t.sent), printable(c.sent)) << where;
      EXPECT_EQ(t.status, c.status) << where;
      EXPECT_EQ(t.error, c.error ? make_error_code(*c.error) : boost::system::error_code{})
          << where << ": " << t.error.message();
      if (c.status == S::done) {
        EXPECT_EQ(t.left, c.left) << where;
      }
    };
    Socks5Handshake whole(c.host, c.port, c.user, c.password);
    check(talk(whole, {c.proxySays}), c.name);
    forEverySplit(c.proxySays, [&](std::string_view first, std::string_view rest) {
      Socks5Handshake split(c.host, c.port, c.user, c.password);
      check(talk(split, {first, rest}), std::string(c.name) + " cut at " + std::to_string(first.size()));
    });
  }
}

TEST(Socks5Handshake, ReplyCodes) {
  struct Case {
    std::uint8_t rep;
    ProxyError error;
  } cases[] = {
      {0x01, ProxyError::socksGeneralFailure},      {0x02, ProxyError::socksNotAllowed},
      {0x03, ProxyError::socksNetworkUnreachable},  {0x04, ProxyError::socksHostUnreachable},
      {0x05, ProxyError::socksConnectionRefused},   {0x06, ProxyError::socksTtlExpired},
      {0x07, ProxyError::socksCommandNotSupported}, {0x08, ProxyError::socksAddressTypeNotSupported},
      {0x09, ProxyError::socksUnknownFailure},      {0xff, ProxyError::socksUnknownFailure},
  };
  for (const Case& c : cases) {
    // A failing reply is final after its first four bytes: a proxy may close without the address.
    const std::string proxySays = hex("05 00  05") + static_cast<char>(c.rep) + hex("00 01");
    forEverySplit(proxySays, [&](std::string_view first, std::string_view rest) {
      Socks5Handshake socks("endpoint.test", 443);
      Transcript t = talk(socks, {first, rest});
      EXPECT_EQ(t.status, Socks5Handshake::Status::failed) << int{c.rep};
      EXPECT_EQ(t.error, make_error_code(c.error)) << int{c.rep} << " cut at " << first.size();
      EXPECT_EQ(socks.replyCode(), c.rep);
    });
    EXPECT_FALSE(make_error_code(c.error).message().empty());
  }
}

}  // namespace
}  // namespace orvane
