#include "relay/spool_admission.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cstdint>

#include "client/client_error.h"
#include "client/h2_session.h"
#include "client/proxy_codec.h"
#include "json/object_scanner.h"
#include "json/string_decoder.h"

namespace orvane {

Taken takenByStatus(int status) {
  switch (status) {
    case 429:
    case 503: return Taken::notTaken;
    case 500:
    case 502:
    case 504: return Taken::perhaps;
    default: return Taken::answered;
  }
}

namespace {

Taken takenByError(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  const auto& category = ec.category();
  // Before any byte of the request could reach the service.
  if (category == error::get_netdb_category() || category == error::get_addrinfo_category() ||
      category == proxyErrorCategory()) {
    return Taken::notTaken;
  }
  // A handshake the service's side refused (an untrusted certificate among others). A TLS
  // stream cut short, though, may as well be an answer cut off after the request went out.
  if (category == error::get_ssl_category()) return Taken::notTaken;
  if (category == boost::asio::ssl::error::get_stream_category()) return Taken::perhaps;
  if (category == h2ErrorCategory()) {
    switch (static_cast<H2Error>(ec.value())) {
      case H2Error::refused:    // REFUSED_STREAM, or above a GOAWAY's last stream: not processed
      case H2Error::goingAway:  // no new stream was opened
      case H2Error::noStream: return Taken::notTaken;
      default: return Taken::perhaps;
    }
  }
  if (category == clientErrorCategory()) {
    switch (static_cast<ClientError>(ec.value())) {
      case ClientError::connectTimeout:
      case ClientError::tlsTimeout:
      case ClientError::badProxy:
      case ClientError::proxyRefused:
      case ClientError::transportFailure: return Taken::notTaken;
      case ClientError::timeout:
      case ClientError::headerTimeout:
      case ClientError::malformedAnswer:
      case ClientError::headTooLarge:
      case ClientError::tooManyInterim:
      case ClientError::peerClosed:
      case ClientError::noPingAnswer: return Taken::perhaps;
      // The endpoint's address, a redirect, or the item's own fields: the same again would
      // fail the same way.
      default: return Taken::answered;
    }
  }
  if (ec == error::connection_refused || ec == error::network_unreachable || ec == error::host_unreachable ||
      ec == error::network_down || ec == error::host_not_found) {
    return Taken::notTaken;
  }
  // A connection reset, closed or timed out: the request may have been written.
  return Taken::perhaps;
}

}  // namespace

Taken takenByFailure(const boost::system::error_code& ec, bool requestMayHaveLeft) {
  const Taken taken = takenByError(ec);
  return taken == Taken::perhaps && !requestMayHaveLeft ? Taken::notTaken : taken;
}

namespace {

// The last member named `name` (names compared decoded) of a valid JSON object.
std::optional<std::string_view> member(const ScannedObject<std::uint64_t>& object, std::string_view name) {
  std::optional<std::string_view> found;
  for (std::size_t i = 0; i < object.members.size(); ++i) {
    std::string_view raw = object.rawName(i);
    bool same = raw == name;
    if (!same && jsonStringNeedsDecoding(raw)) {
      std::string decoded;
      appendDecodedJsonString(decoded, raw);
      same = decoded == name;
    }
    if (same) found = object.value(i);
  }
  return found;
}

}  // namespace

std::optional<std::string> itemUuid(std::string_view body) {
  ScannedObject<std::uint64_t> top;
  if (!scanTopLevelObject(body, top)) return std::nullopt;
  auto data = member(top, "data");
  if (!data || data->empty() || data->front() != '{') return std::nullopt;
  ScannedObject<std::uint64_t> inner;
  if (!scanTopLevelObject(*data, inner)) return std::nullopt;
  auto uuid = member(inner, "uuid");
  if (!uuid || uuid->size() < 3 || uuid->front() != '"') return std::nullopt;
  std::string decoded;
  appendDecodedJsonString(decoded, uuid->substr(1, uuid->size() - 2));
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

}  // namespace orvane
