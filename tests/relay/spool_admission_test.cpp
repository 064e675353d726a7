// Which outcomes of an exchange send an item to the spool, and the uuid that decides the
// uncertain ones.
#include "relay/spool_admission.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "client/client_error.h"
#include "client/h2_session.h"
#include "client/proxy_codec.h"

namespace orvane {
namespace {

// The server errors are told apart one by one, not as a range: 500, 502 and 504 leave it open
// whether the item was taken, 503 joins 429 as not taken, while 501 and 507 count as answers like
// the 2xx, 3xx and other 4xx rows. A new rule for 5xx as a whole would break this table.
TEST(SpoolAdmission, AnswersByStatus) {
  struct Case {
    int status;
    Taken want;
  } cases[] = {{200, Taken::answered}, {202, Taken::answered}, {301, Taken::answered}, {400, Taken::answered},
               {401, Taken::answered}, {403, Taken::answered}, {413, Taken::answered}, {422, Taken::answered},
               {429, Taken::notTaken}, {503, Taken::notTaken}, {500, Taken::perhaps},  {502, Taken::perhaps},
               {504, Taken::perhaps},  {501, Taken::answered}, {507, Taken::answered}};
  // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it; the status
  // printed tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(takenByStatus(c.status), c.want) << c.status;
}

// Sorts errors by how far the exchange can have got. Failures of the lookup, the connection, the
// proxy's CONNECT or the TLS handshake come before the request, so the item was not taken; a
// timeout, a reset or a cut while waiting for the answer leaves it open. Errors in the request's
// own terms, such as a bad URL, count as answered and so are never spooled.
TEST(SpoolAdmission, FailuresByWhenTheyHappened) {
  namespace error = boost::asio::error;
  struct Case {
    const char* name;
    boost::system::error_code ec;
    Taken want;
  } cases[] = {
      {"name not found", error::host_not_found, Taken::notTaken},
      {"lookup to try again", error::host_not_found_try_again, Taken::notTaken},
      {"connection refused", error::connection_refused, Taken::notTaken},
      {"network unreachable", error::network_unreachable, Taken::notTaken},
      {"certificate not trusted", {336134278, error::get_ssl_category()}, Taken::notTaken},
      {"CONNECT refused by the proxy", make_error_code(ProxyError::connectRefused), Taken::notTaken},
      {"30 s to connect", make_error_code(ClientError::connectTimeout), Taken::notTaken},
      {"10 s TLS handshake", make_error_code(ClientError::tlsTimeout), Taken::notTaken},
      {"stream refused", make_error_code(H2Error::refused), Taken::notTaken},
      {"connection going away", make_error_code(H2Error::goingAway), Taken::notTaken},
      {"60 s answer head", make_error_code(ClientError::headerTimeout), Taken::perhaps},
      {"closed before the answer ended", make_error_code(ClientError::peerClosed), Taken::perhaps},
      {"reset by the peer", error::connection_reset, Taken::perhaps},
      {"end of stream", error::eof, Taken::perhaps},
      {"TLS stream cut", boost::asio::ssl::error::stream_truncated, Taken::perhaps},
      {"stream reset", make_error_code(H2Error::reset), Taken::perhaps},
      {"malformed answer", make_error_code(ClientError::malformedAnswer), Taken::perhaps},
      {"not an http URL", make_error_code(ClientError::badUrl), Taken::answered},
      {"ten redirects", make_error_code(ClientError::tooManyRedirects), Taken::answered},
      {"fields HTTP/2 refuses", make_error_code(ClientError::h2ConnectionField), Taken::answered},
  };
  // Called without the second argument, which must then act as if request bytes may have left:
  // connection_reset gives perhaps here and notTaken in the next test, where false is passed.
  for (const auto& c : cases) EXPECT_EQ(takenByFailure(c.ec), c.want) << c.name;
}

// The same errors as above once it is known that nothing was written. Only the uncertain ones
// change: a reset, a cut TLS stream and the header timeout go from perhaps to notTaken. A refused
// connection stays notTaken, and a bad URL or a refused field stays answered, because the flag
// must not turn those into items to spool.
TEST(SpoolAdmission, AFailureBeforeAnyByteOfTheRequestLeftWasNotTaken) {
  namespace error = boost::asio::error;
  struct Case {
    const char* name;
    boost::system::error_code ec;
    Taken want;
  } cases[] = {
      {"reset during the handshake", error::connection_reset, Taken::notTaken},
      {"TLS stream cut during the handshake", boost::asio::ssl::error::stream_truncated, Taken::notTaken},
      {"60 s answer head, nothing written", make_error_code(ClientError::headerTimeout), Taken::notTaken},
      {"connection refused", error::connection_refused, Taken::notTaken},
      {"not an http URL", make_error_code(ClientError::badUrl), Taken::answered},
      {"fields HTTP/2 refuses", make_error_code(ClientError::h2ConnectionField), Taken::answered},
  };
  // The false says that no byte of the request had left when the error came.
  for (const auto& c : cases) EXPECT_EQ(takenByFailure(c.ec, false), c.want) << c.name;
}

// The second argument says whether the item has a uuid. It matters for perhaps alone: notTaken
// spools either way, and an answered item stays out even with a uuid.
TEST(SpoolAdmission, UncertainOutcomesSpoolOnlyWithAUuid) {
  EXPECT_TRUE(spools(Taken::notTaken, false));
  EXPECT_TRUE(spools(Taken::notTaken, true));
  EXPECT_TRUE(spools(Taken::perhaps, true));
  EXPECT_FALSE(spools(Taken::perhaps, false));
  EXPECT_FALSE(spools(Taken::answered, true));
}

TEST(ItemUuid, TheDataMembersUuidAsAString) {
  // A missing, empty or wrongly typed uuid gives nullopt in every case, so the caller has one test
  // for an item without a usable uuid.
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", R"({"data":{"uuid":"d4c7a6b2-0000-4000-8000-000000000001"}})",
       "d4c7a6b2-0000-4000-8000-000000000001"},
      {"among other members", R"({"access_token":"x","data":{"body":{},"uuid":"u1","level":"error"}})", "u1"},
      {"escapes decoded", R"({"data":{"uuid":"a\"b\u0041<"}})", "a\"bA<"},
      {"a name written with an escape", R"({"d\u0061ta":{"\u0075uid":"u2"}})", "u2"},
      {"the last of equal names", R"({"data":{"uuid":"first","uuid":"second"}})", "second"},
      {"no uuid", R"({"data":{"body":{}}})", std::nullopt},
      {"empty uuid", R"({"data":{"uuid":""}})", std::nullopt},
      {"a number", R"({"data":{"uuid":12}})", std::nullopt},
      {"null", R"({"data":{"uuid":null}})", std::nullopt},
      {"data not an object", R"({"data":"uuid"})", std::nullopt},
      {"uuid at the top level only", R"({"uuid":"u3","data":{}})", std::nullopt},
      {"deeper uuid only", R"({"data":{"body":{"uuid":"u4"}}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(itemUuid(c.body), c.want) << c.name;
}

}  // namespace
}  // namespace orvane
