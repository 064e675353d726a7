// The pure rules of the outbound client, as tables: URL parsing and resolution, proxy
// selection, the upstream field list, answer heads.
#include <gtest/gtest.h>

#include "client/answer_head.h"
#include "client/client_error.h"
#include "client/proxy_env.h"
#include "client/redirect_policy.h"
#include "client/upstream_fields.h"
#include "client/url.h"

#include <map>

namespace orvane {
namespace {

// Relative references and the empty string must parse too: a reference goes through this same
// parser before resolveReference joins it to a base, so rejecting "?q" here would break
// resolution.
TEST(UrlParse, AcceptsAndRejects) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.rollbar.com/api/1/item/", true},
      {"http://user:pw@h:8080/p?q=1#f", true},
      {"http://[::1]:8080/", true},
      {"http://h:/", true},              // empty port
      {"http://bücher.example/", true},  // internationalised name
      {"/relative/path", true},
      {"?q", true},
      {"", true},
      {"http://h/a b", true},    // taken as written, encoded when sent
      {"http://h/\x01", false},  // control byte
      {"http://h/\x7f", false},
      {"http://h/%zz", false},  // bad escape in the path
      {"http://h/%4", false},
      {"http://h/#%zz", false},
      {"http://h/?%zz", true},  // the query is taken as written
      {"http://h:port/", false},
      {"http://h:80x/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://ex ample/", false},
      {"http://a{b/", false},
      {":nope", false},  // missing scheme
      {"a:b/c", true},   // scheme "a"
      {"1a:b", false},   // not a scheme, and a colon in the first segment
      {"./1a:b", true},
  };
  // Looks only at whether a value came back, not at how the text was split; the parts are checked
  // in the next test. EXPECT rather than ASSERT lets the remaining rows run after a failure.
  for (const auto& c : cases) EXPECT_EQ(parseUrl(c.text).has_value(), c.ok) << c.text;
}

// One URL carries all the parts at once, in mixed case and with a trailing dot on the host, to
// show which parts are normalised while parsing and which keep their spelling.
TEST(UrlParse, Parts) {
  auto u = parseUrl("HTTPS://User:Pw@Api.Example.COM.:8443/p/a?x=1&y#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "User:Pw");
  EXPECT_EQ(u->host, "Api.Example.COM.");
  // The scheme is lowered when parsed, but the host keeps its case and final dot. Code that
  // compares hosts has to go through comparableHost, which lowers the name and drops that dot;
  // comparing `host` directly would treat "Api.Example.COM." and "api.example.com" as different.
  EXPECT_EQ(comparableHost(*u), "api.example.com");
  EXPECT_EQ(u->port, "8443");
  // `port` is the text from the URL, while urlPort gives the number and falls back to the scheme's
  // default when the URL names none, as the last two checks show.
  EXPECT_EQ(urlPort(*u), 8443u);
  EXPECT_EQ(u->path, "/p/a");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  // The fragment is gone in both forms, as it never goes on the wire. The request form still holds
  // the userinfo; the referer form leaves it out so that credentials are not passed on to the next
  // host.
  EXPECT_EQ(requestUrl(*u), "https://User:Pw@Api.Example.COM.:8443/p/a?x=1&y");
  EXPECT_EQ(refererUrl(*u), "https://Api.Example.COM.:8443/p/a?x=1&y");
  // An empty path becomes "/", since a request line needs one.
  EXPECT_EQ(requestUrl(*parseUrl("http://h")), "http://h/");
  // Encoding happens when the URL is written, not when it is parsed. It works on bytes: é is two
  // bytes in UTF-8 and comes out as %C3%A9.
  EXPECT_EQ(requestUrl(*parseUrl("http://h/a b?c d|\"é")), "http://h/a%20b?c%20d%7C%22%C3%A9");
  // The brackets belong to URL syntax and are stripped, which leaves the bare address text that
  // host comparisons work on.
  EXPECT_EQ(comparableHost(*parseUrl("http://[::1]:9/")), "::1");
  EXPECT_EQ(urlPort(*parseUrl("http://h/")), 80u);
  EXPECT_EQ(urlPort(*parseUrl("https://h/")), 443u);
}

TEST(UrlResolve, Rfc3986Examples) {
  // RFC 3986 5.4.1 and 5.4.2, base "http://a/b/c/d;p?q".
  const std::map<std::string, std::string> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},  // strict: a reference with a scheme is taken whole
      {"HTTPS://Other/x", "https://Other/x"},
      {"http:/..//evil/x", "http:/.//evil/x"},  // no authority: the path must not become one
  };
  // Merging drops the base's last segment "d;p" and appends the reference: "../g" becomes
  // /b/c/../g and then /b/g. The base query "q" survives only when the reference has neither a
  // path nor a query, as with "" and "#s"; "?y" keeps the path but replaces the query.
  auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  for (const auto& [ref, expected] : cases) {
    auto r = parseUrl(ref);
    ASSERT_TRUE(r) << ref;
    // Surplus ".." segments stop at the root: "../../../g" climbs past /b/c/ and still gives /g.
    // Dots inside a query are left alone, as "g?y/./x" shows.
    EXPECT_EQ(requestUrl(resolveReference(*base, *r)), expected) << ref;
  }
}

// The variables come from a map in each row rather than from the process, so the proxy settings of
// the machine running the tests cannot change the outcome.
TEST(ProxySelection, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    std::string expected;  // "" direct, "!" error
  };
  const Case cases[] = {
      {"nothing set", {}, "https://api.rollbar.com/", ""},
      {"https proxy for https",
       {{"HTTPS_PROXY", "http://p:3128"}},
       "https://api.rollbar.com/",
       "http://p:3128"},
      {"https proxy not for http", {{"HTTPS_PROXY", "http://p:3128"}}, "http://api.rollbar.com/", ""},
      {"http proxy for http", {{"HTTP_PROXY", "http://p:1"}}, "http://e.com/", "http://p:1"},
      {"upper case first",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://e.com/",
       "http://up:1"},
      {"empty upper case falls to lower",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
       "https://e.com/",
       "http://low:1"},
      {"scheme added", {{"HTTPS_PROXY", "p.internal:3128"}}, "https://e.com/", "http://p.internal:3128"},
      {"https proxy", {{"HTTPS_PROXY", "https://p:443"}}, "https://e.com/", "https://p:443"},
      {"socks5 resolves remotely",
       {{"HTTPS_PROXY", "socks5://p:1080"}},
       "https://e.com/",
       "socks5h://p:1080"},
      {"credentials kept", {{"HTTPS_PROXY", "http://u:p@p:1"}}, "https://e.com/", "http://u:p@p:1"},
      {"unsupported scheme", {{"HTTPS_PROXY", "ftp://p:1"}}, "https://e.com/", "!"},
      {"localhost never", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8443/", ""},
      {"LOCALHOST never", {{"HTTPS_PROXY", "http://p:1"}}, "https://LocalHost/", ""},
      {"127.0.0.0/8 never", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.1.2.3/", ""},
      {"::1 never", {{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]/", ""},
      {"localhost.example is proxied",
       {{"HTTPS_PROXY", "http://p:1"}},
       "https://localhost.example/",
       "http://p:1"},
      {"NO_PROXY *", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://e.com/", ""},
      {"NO_PROXY host", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "e.com"}}, "https://e.com/", ""},
      {"NO_PROXY covers subdomains",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "e.com"}},
       "https://a.b.e.com/",
       ""},
      {"NO_PROXY leading dot optional",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".e.com"}},
       "https://e.com/",
       ""},
      {"NO_PROXY *.", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.e.com"}}, "https://x.e.com/", ""},
      {"NO_PROXY suffix is not a label",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "e.com"}},
       "https://note.com/",
       "http://p:1"},
      {"NO_PROXY list with blanks and case",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " a.org , E.COM "}},
       "https://api.e.com/",
       ""},
      {"NO_PROXY port match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "e.com:443"}},
       "https://e.com/",
       ""},
      {"NO_PROXY port mismatch",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "e.com:8443"}},
       "https://e.com/",
       "http://p:1"},
      {"NO_PROXY ip", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.3/", ""},
      {"NO_PROXY cidr",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.9.9.9:99/",
       ""},
      {"NO_PROXY cidr miss",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.0.0.1/",
       "http://p:1"},
      {"NO_PROXY v6", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}}, "https://[fd12::1]/", ""},
      {"NO_PROXY v6 with port",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[fd00::1]:443"}},
       "https://[fd00::1]/",
       ""},
      {"NO_PROXY lower case", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "e.com"}}, "https://e.com/", ""},
      {"CGI refuses HTTP_PROXY",
       {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
       "http://e.com/",
       "!"},
      {"CGI refuses even for localhost",
       {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
       "http://localhost/",
       "!"},
      {"CGI keeps HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
       "https://e.com/",
       "http://p:1"},
      {"CGI without proxy", {{"REQUEST_METHOD", "POST"}}, "http://e.com/", ""},
      {"empty REQUEST_METHOD is not CGI",
       {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", ""}},
       "http://e.com/",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    // Mimics getenv: null for an unset variable, a pointer to "" for one set to nothing. The rows
    // with an empty HTTPS_PROXY or REQUEST_METHOD need that difference. The pointers refer into
    // the row's own map, which outlives the call.
    auto env = ProxyEnv::read([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ProxySelector selector(env);
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url) << c.name;
    auto proxy = selector.proxyFor(*url);
    if (c.expected == "!") {
      EXPECT_FALSE(proxy) << c.name;
    } else {
      // ASSERT, because the next line dereferences the result. The message is built only on
      // failure, so error() is not called on a result that holds a value.
      ASSERT_TRUE(proxy) << c.name << ": " << proxy.error().message();
      EXPECT_EQ(*proxy, c.expected) << c.name;
    }
  }
}

TEST(UpstreamFields, NamesAndValues) {
  HeaderMap h;
  h.add("content-length", "999");
  h.add("Transfer-Encoding", "chunked");
  h.add("Host", "x");
  h.add("Trailer", "y");
  h.add("X-B", "2");
  h.add("X-A", "");
  h.add("Authorization", "Bearer k");
  h.add("X-Bad", "a\r\nInjected: yes");
  h.add("Bad Name", "v");
  // No referer is passed here, and the second value is true, with which Authorization stays in the
  // list; the call further down passes false and loses it.
  auto out = upstreamFields(h, {"POST", true, std::nullopt});
  // Comparing the whole list also catches extra fields. Framing fields and Host given by the
  // caller are left out, as are a value with a line break and a name with a space, while the empty
  // X-A stays. The order is by name, not by insertion: X-A precedes X-B although it was added
  // later.
  EXPECT_EQ(
      out.fields,
      (FieldList{{"Accept-Encoding", "gzip"}, {"Authorization", "Bearer k"}, {"X-A", ""}, {"X-B", "2"}}));
  // True because the caller set no Accept-Encoding and gzip was added for it. finalFields takes
  // the same fact to decide whether the answer is to be decoded.
  EXPECT_TRUE(out.gzipRequested);
  EXPECT_TRUE(out.defaultUserAgent);

  HeaderMap cross;
  for (const char* n : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-Rollbar-Access-Token"}) {
    cross.add(n, "secret");
  }
  cross.add("Accept", "*/*");
  cross.add("User-Agent", "a");
  cross.add("User-Agent", "b");
  auto hop = upstreamFields(cross, {"GET", false, std::string("https://prev/")});
  // The five credential fields are gone and the ordinary ones remain. Of the two User-Agent values
  // only the first is sent.
  EXPECT_EQ(hop.fields, (FieldList{{"Accept", "*/*"},
                                   {"Accept-Encoding", "gzip"},
                                   {"Referer", "https://prev/"},
                                   {"User-Agent", "a"}}));
  EXPECT_FALSE(hop.defaultUserAgent);
}

// Connection may be absent or hold exactly one value, "close" or "keep-alive" in any case. Upgrade
// may be absent or empty.
TEST(UpstreamFields, RefusedOnHttp2) {
  auto refused = [](std::vector<std::pair<std::string, std::string>> fields) {
    HeaderMap h;
    for (auto& [n, v] : fields) h.add(n, v);
    return refusedOnHttp2(h);
  };
  EXPECT_FALSE(refused({}));
  EXPECT_FALSE(refused({{"Connection", "close"}}));
  EXPECT_FALSE(refused({{"Connection", "KEEP-ALIVE"}}));
  EXPECT_FALSE(refused({{"Upgrade", ""}, {"Keep-Alive", "5"}}));
  // The value is compared whole, not split at the comma, so two tokens that would each pass alone
  // are refused together.
  EXPECT_TRUE(refused({{"Connection", "close, keep-alive"}}));
  EXPECT_TRUE(refused({{"Connection", "close"}, {"Connection", "keep-alive"}}));
  // An empty Connection is refused, unlike an empty Upgrade: being present with an unlisted value
  // is enough.
  EXPECT_TRUE(refused({{"Connection", ""}}));
  EXPECT_TRUE(refused({{"Upgrade", "h2c"}}));
}

TEST(AnswerHead, InterimFinalAndMalformed) {
  // One reader takes an interim head and then the final one, since both arrive on the same
  // exchange. The blank line ends a head, and the status decides which end is reported.
  AnswerHeadReader r;
  using S = AnswerHeadReader::Step;
  EXPECT_EQ(r.line("HTTP/1.1 100 Continue\r\n"), S::more);
  EXPECT_EQ(r.line("\r\n"), S::interimEnd);
  EXPECT_EQ(r.line("HTTP/2 200 \r\n"), S::more);
  EXPECT_EQ(r.line("x-a: 1\r\n"), S::more);
  EXPECT_EQ(r.line("X-A:2\r\n"), S::more);
  EXPECT_EQ(r.line("content-type:  text/plain  \r\n"), S::more);
  EXPECT_EQ(r.line("\r\n"), S::finalEnd);
  EXPECT_EQ(r.status(), 200);
  // Names match in any case, and repeated fields collect their values in order of arrival.
  EXPECT_EQ(*r.fields().find("X-A"), (HeaderMap::Values{"1", "2"}));
  EXPECT_EQ(r.fields().first("Content-Type"), "text/plain");

  // Five interim heads are accepted and the sixth is refused at its blank line, so an endpoint
  // cannot keep an exchange waiting with an endless run of them.
  AnswerHeadReader six;
  for (int i = 0; i < 5; ++i) {
    six.line("HTTP/1.1 103 Early Hints\r\n");
    EXPECT_EQ(six.line("\r\n"), S::interimEnd);
  }
  six.line("HTTP/1.1 103 Early Hints\r\n");
  EXPECT_EQ(six.line("\r\n"), S::tooManyInterim);

  // A new reader for each string, so that it is read as the first line of a head. The status must
  // have exactly three digits: "20" and "2000" both fail.
  for (const char* bad : {"HTTP/1.1 20 OK\r\n", "HTTP/1.1 2000 x\r\n", "ICY 200 OK\r\n", "garbage\r\n"}) {
    AnswerHeadReader m;
    EXPECT_EQ(m.line(bad), S::malformed) << bad;
  }
  AnswerHeadReader noColon;
  noColon.line("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(noColon.line("no colon here\r\n"), S::malformed);
}

// Decoding needs both conditions: gzip was requested on the caller's behalf and the answer uses
// it. Content-Length then goes along with Content-Encoding, because 5 counts the compressed bytes
// and would be wrong for the decoded body.
TEST(AnswerHead, FinalFields) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> in;
    bool gzipRequested;
    // Only presence is checked, not values, and a field named in neither list goes unchecked, so a
    // new row should name all its input fields in one list or the other.
    std::vector<std::string> kept;
    std::vector<std::string> dropped;
    bool decode;
  };
  const Case cases[] = {
      {"plain",
       {{"Content-Length", "5"}, {"Content-Encoding", "gzip"}},
       false,
       {"Content-Length", "Content-Encoding"},
       {},
       false},
      {"gzip we asked for",
       {{"Content-Length", "5"}, {"Content-Encoding", "GZIP"}},
       true,
       {},
       {"Content-Length", "Content-Encoding"},
       true},
      {"other coding",
       {{"Content-Length", "5"}, {"Content-Encoding", "br"}},
       true,
       {"Content-Length", "Content-Encoding"},
       {},
       false},
      {"chunked",
       {{"Transfer-Encoding", "Chunked"}, {"Content-Length", "5"}, {"Trailer", "X"}},
       false,
       {},
       {"Transfer-Encoding", "Content-Length", "Trailer"},
       false},
      {"other transfer coding",
       {{"Transfer-Encoding", "identity"}, {"Content-Length", "5"}},
       false,
       {"Content-Length"},
       {"Transfer-Encoding"},
       false},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    for (auto& [n, v] : c.in) h.add(n, v);
    auto out = finalFields(h, c.gzipRequested);
    for (const auto& n : c.kept) EXPECT_TRUE(out.fields.has(n)) << c.name << " " << n;
    for (const auto& n : c.dropped) EXPECT_FALSE(out.fields.has(n)) << c.name << " " << n;
    EXPECT_EQ(out.decodeGzip, c.decode) << c.name;
  }
}

TEST(RedirectPolicy, HostsAndReferer) {
  EXPECT_TRUE(isSameOrSubdomain("api.rollbar.com", "api.rollbar.com"));
  EXPECT_TRUE(isSameOrSubdomain("eu.api.rollbar.com", "api.rollbar.com"));
  EXPECT_FALSE(isSameOrSubdomain("rollbar.com", "api.rollbar.com"));
  EXPECT_FALSE(isSameOrSubdomain("evilapi.rollbar.com", "api.rollbar.com"));
  EXPECT_FALSE(isSameOrSubdomain("1.10.0.0.1", "10.0.0.1"));
  EXPECT_FALSE(isSameOrSubdomain("x.::1", "::1"));
  auto https = *parseUrl("https://u:p@a/x?q#f");
  auto http = *parseUrl("http://b/");
  // The first argument is the URL being left, the second the one being requested. Going from https
  // to http yields no referer, so the address of an encrypted page is not sent in the clear.
  EXPECT_EQ(redirectReferer(https, https), "https://a/x?q");
  EXPECT_EQ(redirectReferer(http, https), "http://b/");
  EXPECT_FALSE(redirectReferer(https, http));
}

// 307 and 308 repeat the request with its body, so with a body they are followed only to the
// endpoint's host or below it. After 301, 302 and 303 the body is not sent again, and without one
// there is nothing to hold back, so any host will do.
TEST(RedirectPolicy, BodyGoesAgainOnlyToTheEndpointsHosts) {
  struct Case {
    const char* name;
    int status;
    bool hasBody;
    // A bare host, not a URL; it is compared with the endpoint's host, the last argument of the
    // call below.
    const char* next;
    bool followed;
  };
  const Case cases[] = {
      {"307 with a body to the same host", 307, true, "api.rollbar.com", true},
      {"308 with a body to a subdomain", 308, true, "eu.api.rollbar.com", true},
      {"307 with a body to another host", 307, true, "evil.example", false},
      {"308 with a body to the parent domain", 308, true, "rollbar.com", false},
      {"307 with a body to a name that only ends alike", 307, true, "evilapi.rollbar.com", false},
      {"307 with a body to an address", 307, true, "127.0.0.1", false},
      {"307 without a body to another host", 307, false, "evil.example", true},
      {"301 with a body to another host (the body is dropped)", 301, true, "evil.example", true},
      {"302 with a body to another host", 302, true, "evil.example", true},
      {"303 with a body to another host", 303, true, "evil.example", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mayFollowRedirect(c.status, c.hasBody, c.next, "api.rollbar.com"), c.followed) << c.name;
  // Being on the same machine is not enough: loopback addresses, like others, have to be equal.
  EXPECT_FALSE(mayFollowRedirect(308, true, "127.0.0.2", "127.0.0.1")) << "another loopback address";
  EXPECT_TRUE(mayFollowRedirect(308, true, "127.0.0.1", "127.0.0.1"));
}

}  // namespace
}  // namespace orvane
