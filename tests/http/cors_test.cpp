/*
 * Checks how a comma-separated origin list becomes a CorsPolicy and how such a policy then decides
 * a request, both by tables of rows. The parsing tests compare the normalised origins of accepted
 * values, and a fragment of the error for rejected ones. The judging test turns a row's name and
 * value pairs into a HeaderMap through fields(), hands it to judgeCors() with a policy, a method
 * and the exposed field list, and compares the kind of verdict and the answer fields with the row.
 * Rows share nothing but const policies.
 */
#include "http/cors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Origins come out in the order written, with blanks trimmed and empty entries skipped: the value
// ending in two commas yields two origins, not four. Normalising matters because a request's
// Origin is matched exactly later on, and browsers send it in lower case and without the scheme's
// default port. So :443 is dropped after https but kept after http.
TEST(CorsPolicyParse, AcceptedValues) {
  struct Case {
    const char* name;
    const char* value;
    // True only for the star, whose origin list is as empty as a blank value's; this flag tells
    // the two apart.
    bool any;
    std::vector<std::string> origins;
  } cases[] = {
      {"blank allows none", "  ", false, {}},
      {"star alone", " * ", true, {}},
      {"list with blanks and an empty entry",
       "https://a.example, http://127.0.0.1:8080,,",
       false,
       {"https://a.example", "http://127.0.0.1:8080"}},
      {"scheme and host lower-cased as browsers send them",
       "HTTPS://App.Example.COM",
       false,
       {"https://app.example.com"}},
      {"default ports dropped",
       "https://a.example:443,http://b.example:80",
       false,
       {"https://a.example", "http://b.example"}},
      {"other ports kept, also the other scheme's default",
       "https://a.example:80,http://b.example:443",
       false,
       {"https://a.example:80", "http://b.example:443"}},
      {"IPv6 literal",
       "http://[::1]:9000,http://[FE80::1]",
       false,
       {"http://[::1]:9000", "http://[fe80::1]"}},
  };
  for (const auto& c : cases) {
    auto policy = CorsPolicy::parse(c.value);
    // Ends the test on a failed parse, since the checks below dereference the result. The message,
    // and with it error(), is evaluated only when the assertion fails.
    ASSERT_TRUE(policy) << c.name << ": " << policy.error();
    EXPECT_EQ(policy->allowsAny(), c.any) << c.name;
    EXPECT_EQ(policy->origins(), c.origins) << c.name;
    // Derived rather than a column of its own: the star gives true || false, a listed origin false
    // || true, and a blank value false || false, which leaves CORS off.
    EXPECT_EQ(policy->enabled(), c.any || !c.origins.empty()) << c.name;
  }
}

// One bad entry fails the whole value, even beside a good one, as the last row shows. The rows
// also fix which complaint is given: port 65536 is out of range, while the six digits of 123456
// are reported as no number, like a colon with nothing after it.
TEST(CorsPolicyParse, MalformedValuesSayWhy) {
  struct Case {
    const char* value;
    const char* reason;  // a part of the message
  } cases[] = {
      {"app.example.com", "is not an origin"},
      {"null", "is not an origin"},
      {"ftp://a.example", "scheme must be http or https"},
      {"https://a.example/", "has a path"},
      {"https://a.example/app", "has a path"},
      {"https://a.example?x", "has a path"},
      {"https://user@a.example", "user name"},
      {"https://*.example.com", "name each origin exactly"},
      {"*,https://a.example", "* stands alone"},
      {"https://", "host is missing"},
      {"https://:8080", "host is missing"},
      {"https://bücher.example", "ASCII form"},
      {"https://a b.example", "only letters"},
      {"https://a.example:", "port must be a number"},
      {"https://a.example:8o", "port must be a number"},
      {"https://a.example:0", "between 1 and 65535"},
      {"https://a.example:65536", "between 1 and 65535"},
      {"https://a.example:123456", "port must be a number"},
      {"http://[::1", "closing ]"},
      {"http://[]", "not an IPv6 address"},
      {"http://[::1]x", "port must be a number"},
      {"https://good.example, bad", "\"bad\""},  // the message names the entry at fault
  };
  for (const auto& c : cases) {
    auto policy = CorsPolicy::parse(c.value);
    // error() is read below only once the parse is known to have failed; a value wrongly accepted
    // ends the test here.
    ASSERT_FALSE(policy) << c.value;
    // Looks for a fragment, so the wording around it can change without touching the table.
    EXPECT_NE(policy.error().find(c.reason), std::string::npos) << c.value << ": " << policy.error();
  }
}

// Uses add(), which keeps the values of a repeated name side by side. The rows with two Origin
// fields, two requested methods or a split header list depend on it; set() would leave just the
// last value.
HeaderMap fields(const Fields& list) {
  HeaderMap h;
  for (const auto& [name, value] : list) h.add(name, value);
  return h;
}

// Without a policy or without an Origin the verdict is plain and adds no fields, even for a
// preflight. Otherwise the answer carries Vary: Origin, and nothing else when refused, so that a
// cache does not serve one origin's response to another. OPTIONS counts as a preflight only when
// it carries Access-Control-Request-Method.
TEST(JudgeCors, Table) {
  const CorsPolicy one = *CorsPolicy::parse("https://app.example");
  const CorsPolicy any = *CorsPolicy::parse("*");
  // Default-constructed, it acts as CORS switched off: its rows expect no fields, not even Vary.
  const CorsPolicy none;
  // Appears unchanged in the allowed answers and not in the preflight ones, whose lists come from
  // the request.
  constexpr std::string_view exposed = "X-A, X-B";
  // Built from the constant, so the preflight rows follow it if it changes.
  const std::string maxAge(kCorsMaxAge);
  using K = CorsVerdict::Kind;

  struct Case {
    const char* name;
    // Refers to one of the three policies above, which therefore have to outlive the table.
    const CorsPolicy& policy;
    const char* method;
    Fields request;
    K kind;
    // Compared in order, so a row lists the fields in the sequence judgeCors() produces them.
    Fields answer;
  } cases[] = {
      {"no policy: an Origin changes nothing",
       none,
       "POST",
       {{"Origin", "https://app.example"}},
       K::plain,
       {}},
      {"no policy: a preflight changes nothing",
       none,
       "OPTIONS",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}},
       K::plain,
       {}},
      {"no Origin: a server-side client", one, "POST", {{"Content-Type", "application/json"}}, K::plain, {}},
      {"allowed origin posting",
       one,
       "POST",
       {{"Origin", "https://app.example"}},
       K::allowed,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://app.example"},
        {"Access-Control-Expose-Headers", "X-A, X-B"}}},
      {"any origin: the answer names none",
       any,
       "POST",
       {{"Origin", "http://127.0.0.1:3000"}},
       K::allowed,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Expose-Headers", "X-A, X-B"}}},
      {"any origin takes the opaque origin too",
       any,
       "POST",
       {{"Origin", "null"}},
       K::allowed,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Expose-Headers", "X-A, X-B"}}},
      {"other origin refused",
       one,
       "POST",
       {{"Origin", "https://evil.example"}},
       K::refused,
       {{"Vary", "Origin"}}},
      {"origins match exactly: another port",
       one,
       "POST",
       {{"Origin", "https://app.example:8443"}},
       K::refused,
       {{"Vary", "Origin"}}},
      {"origins match exactly: another scheme",
       one,
       "POST",
       {{"Origin", "http://app.example"}},
       K::refused,
       {{"Vary", "Origin"}}},
      {"origins match exactly: a trailing slash",
       one,
       "POST",
       {{"Origin", "https://app.example/"}},
       K::refused,
       {{"Vary", "Origin"}}},
      {"two Origin values",
       any,
       "POST",
       {{"Origin", "https://app.example"}, {"Origin", "https://app.example"}},
       K::refused,
       {{"Vary", "Origin"}}},
      {"preflight echoes the method and the field list",
       one,
       "OPTIONS",
       {{"Origin", "https://app.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type,x-rollbar-access-token"},
        {"Access-Control-Request-Headers", " signal ,, "}},
       K::preflight,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://app.example"},
        {"Access-Control-Allow-Methods", "POST"},
        {"Access-Control-Allow-Headers", "content-type, x-rollbar-access-token, signal"},
        {"Access-Control-Max-Age", maxAge}}},
      {"preflight without requested fields",
       any,
       "OPTIONS",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "PUT"}},
       K::preflight,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "PUT"},
        {"Access-Control-Max-Age", maxAge}}},
      {"preflight from another origin",
       one,
       "OPTIONS",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       K::refused,
       {{"Vary", "Origin"}}},
      {"preflight asking for a field name that is no token",
       one,
       "OPTIONS",
       {{"Origin", "https://app.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type, x y"}},
       K::refused,
       {{"Vary", "Origin"}}},
      {"preflight asking for a method that is no token",
       one,
       "OPTIONS",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "PO ST"}},
       K::refused,
       {{"Vary", "Origin"}}},
      {"preflight asking for two methods",
       one,
       "OPTIONS",
       {{"Origin", "https://app.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Method", "PUT"}},
       K::refused,
       {{"Vary", "Origin"}}},
      {"OPTIONS without a requested method is a request like any other",
       one,
       "OPTIONS",
       {{"Origin", "https://app.example"}},
       K::allowed,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://app.example"},
        {"Access-Control-Expose-Headers", "X-A, X-B"}}},
      {"a requested method on another method is no preflight",
       one,
       "POST",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}},
       K::allowed,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://app.example"},
        {"Access-Control-Expose-Headers", "X-A, X-B"}}},
  };
  for (const auto& c : cases) {
    // In the echo row the two requested header values, "content-type,x-rollbar-access-token" and "
    // signal ,, ", merge into "content-type, x-rollbar-access-token, signal". When none are
    // requested, Access-Control-Allow-Headers is left out. A method or field name that is no token
    // refuses the whole preflight, and a second Origin is refused even under the star policy.
    CorsVerdict v = judgeCors(c.policy, c.method, fields(c.request), exposed);
    // Both checks are non-fatal, so a wrong row does not keep later ones from reporting.
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.fields, c.answer) << c.name;
  }
}

}  // namespace
}  // namespace orvane
