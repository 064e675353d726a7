// The outbound HTTP client that handlers use. Client objects share their thread's transport
// (connection pool, HTTP/2 sessions; see client/transport.h) and the process's proxy
// settings; making one per request costs next to nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace orvane {

struct OutboundRequest {
  std::string method;                       // sent byte for byte
  std::string url;                          // absolute http or https URL
  HeaderMap header;                         // the fields to send (see the field rules in http_client.cpp)
  std::shared_ptr<const std::string> body;  // nullptr: no body; kept for re-sending on redirects
};

// The body of a final answer, streamed as it arrives.
class AnswerBody {
 public:
  virtual ~AnswerBody() = default;
  // The next piece of the body; an empty piece marks its end. An error means the body
  // broke off (or was closed).
  virtual boost::asio::awaitable<boost::system::result<std::string>> read() = 0;
  // What read() gives when that needs no wait; nullopt when it would wait.
  virtual std::optional<boost::system::result<std::string>> readNow() { return std::nullopt; }
  // True when the body is known to have ended with the pieces read so far: the next read()
  // would give the empty piece. False tells nothing.
  virtual bool ended() const = 0;
  // Ends the transfer if it still runs; safe to call more than once. The destructor closes too.
  virtual void close() = 0;
};

struct OutboundResponse {
  int status = 0;    // the final status code
  HeaderMap header;  // the answer's fields, less those the client consumed
  std::unique_ptr<AnswerBody> body;
};

struct ClientOptions {
  // A limit on everything up to the final answer's header, every redirect hop included;
  // zero means none. The body transfer never falls under it.
  std::chrono::milliseconds timeout{0};
  // false: the final answer's body is never read; its transfer is stopped at the header.
  bool readBody = true;
  // A bound on the wait for the final answer's header, counted like `timeout` (from the
  // start of send(), every hop included) but meant for exchanges without an overall
  // limit: an endpoint that takes the request and never answers fails the exchange
  // instead of holding it forever. Zero means none. The body transfer never falls under it.
  std::chrono::milliseconds headerTimeout{60000};
};

// What send() tells beside its result.
struct SendReport {
  // Whether any byte of the request may have reached a server (the endpoint, a proxy, a
  // redirect's target); false when the exchange failed before anything went out.
  bool requestMayHaveLeft = false;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {}) : options_(options) {}

  // One exchange: proxy, connection set-up or reuse, redirects, interim answers,
  // re-sending. Returns the final answer, or the failure that prevented one.
  boost::asio::awaitable<boost::system::result<OutboundResponse>> send(OutboundRequest req,
                                                                       SendReport* report = nullptr);

  // Whether a connection to where `url` would be sent (its proxy, TLS) can be made now;
  // nothing is sent on it. No error: it could.
  static boost::asio::awaitable<boost::system::error_code> probe(std::string_view url);

 private:
  ClientOptions options_;
};

// Whether `url` parses as a URL at all (any scheme, host or none). A request whose URL
// fails here cannot be built; one that passes may still fail in send().
bool isParsableUrl(std::string_view url);

}  // namespace orvane
