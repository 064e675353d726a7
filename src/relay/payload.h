// The item payload as it goes upstream: the client's top-level object with the member
// `access_token` set to the relay's key, written in one canonical compact form.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

#include "error/enum_category.h"

namespace orvane {

struct Request;

// Why rewritePayload gave no payload. The relay answers the two differently (400 and
// 500) and shows nothing else of them.
enum class PayloadError {
  decoding = 1,  // the body is not exactly one JSON text whose value is an object
  encoding,      // the rewritten object could not be written
};

const boost::system::error_category& payloadErrorCategory();
inline const boost::system::error_category& errorCategoryOf(PayloadError) {
  return payloadErrorCategory();
}

// The access key that relayed payloads carry: the configured `rollbar_key`. Nothing of
// the request is read.
std::string getAccessToken(const Request& r);

// Reads `body` as one JSON object (the whole body is validated before anything is
// decoded), sets its member `access_token` to `token` (replacing the client's, however
// its name was written) and writes the object again: members in ascending unsigned
// byte order of their decoded names, the last of equal names winning, names written
// anew as JSON strings, values as the client wrote them minus white space between
// tokens, with `<` `>` `&` U+2028 U+2029 escaped, no white space between tokens.
// The body `null`, like every other top-level value that is not an object, is a
// decoding failure.
boost::system::result<std::string> rewritePayload(std::string_view body, std::string_view token);

}  // namespace orvane
