// Which outcomes of an item's exchange mean that the service did not take it, and so send
// the item to the spool instead of giving its client the failure.
#pragma once

#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

enum class Taken {
  answered,  // the service answered it (or the failure is the item's own): relayed as it is
  notTaken,  // certainly not taken: no connection (lookup, TCP, proxy, TLS), a refused stream, 429, 503
  perhaps,   // possibly taken: 500, 502, 504, no answer in time, the connection lost after the request
};

// For a final answer's status.
Taken takenByStatus(int status);
// For an exchange that ended without a final answer. A failure that could have come after
// the request went out (a reset, a cut TLS stream) was certainly not taken when the
// transport knows that no byte of the request left (SendReport).
Taken takenByFailure(const boost::system::error_code& ec, bool requestMayHaveLeft = true);

// Whether an item with that outcome goes to the spool: always when it was not taken; when it
// perhaps was, only if the item carries data.uuid, since the service discards a second copy
// of a uuid it has seen.
inline bool spools(Taken t, bool hasUuid) {
  return t == Taken::notTaken || (t == Taken::perhaps && hasUuid);
}

// The item's data.uuid when it is a non-empty string, decoded; std::nullopt otherwise.
// `body` is a valid JSON object (the payload passed rewriting).
std::optional<std::string> itemUuid(std::string_view body);

}  // namespace orvane
