// Each error enum reaches its own category: the name and messages that logs show, the
// text of a number outside the enum, and codes that compare by category as well as number.
#include <gtest/gtest.h>

#include <boost/system/errc.hpp>

#include "client/client_error.h"
#include "client/h2_session.h"
#include "client/proxy_codec.h"
#include "http/http_error.h"
#include "relay/payload.h"

namespace orvane {
namespace {

static_assert(!boost::system::is_error_code_enum<int>::value);
static_assert(!boost::system::is_error_code_enum<boost::system::errc::errc_t>::value);

TEST(EnumErrorCategory, EachEnumHasItsNameAndMessages) {
  struct Case {
    const char* name;
    boost::system::error_code ec;  // converted from the enum value
    boost::system::error_code made;
    const boost::system::error_category& category;
    const char* categoryName;
    const char* message;
    const char* unknown;  // the text of a number that is none of the enum's values
  };
  const Case cases[] = {
      {"client", ClientError::headTooLarge, make_error_code(ClientError::headTooLarge), clientErrorCategory(),
       "orvane.client", "response header over 10 MiB", "unknown client error"},
      {"HTTP/2", H2Error::refused, make_error_code(H2Error::refused), h2ErrorCategory(), "orvane.h2",
       "HTTP/2 stream refused by the peer", "unknown HTTP/2 error"},
      {"proxy", ProxyError::socksTtlExpired, make_error_code(ProxyError::socksTtlExpired),
       proxyErrorCategory(), "orvane.proxy", "SOCKS5: TTL expired", "unknown proxy error"},
      {"server", HttpError::bodyClosed, make_error_code(HttpError::bodyClosed), httpErrorCategory(),
       "orvane.http", "request body read after the answer began", "unknown HTTP error"},
      {"payload", PayloadError::encoding, make_error_code(PayloadError::encoding), payloadErrorCategory(),
       "payload", "the rewritten payload could not be written", "unknown payload error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ec, c.made);
    EXPECT_EQ(&c.ec.category(), &c.category);
    EXPECT_STREQ(c.ec.category().name(), c.categoryName);
    EXPECT_EQ(c.ec.message(), c.message);
    EXPECT_TRUE(c.ec.failed());
    EXPECT_EQ(boost::system::error_code(0, c.category).message(), c.unknown);
    EXPECT_EQ(boost::system::error_code(1000, c.category).message(), c.unknown);
    EXPECT_EQ(boost::system::error_code(-1, c.category).message(), c.unknown);
  }
}

TEST(EnumErrorCategory, EqualNumbersOfTwoEnumsDiffer) {
  // Every enum starts at 1.
  const boost::system::error_code first[] = {ClientError::badUrl, H2Error::protocol, ProxyError::badProxyUrl,
                                             HttpError::badRequest, PayloadError::decoding};
  for (const auto& a : first) {
    for (const auto& b : first) {
      EXPECT_EQ(a.value(), b.value());
      EXPECT_EQ(a == b, &a.category() == &b.category()) << a.category().name() << " " << b.category().name();
    }
  }
}

}  // namespace
}  // namespace orvane
