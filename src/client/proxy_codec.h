// The proxy handshakes of the outbound client as pure code: a proxy URL read into a route,
// the CONNECT request and its answer (RFC 9110 9.3.6), and the SOCKS5 exchange (RFC 1928,
// with the user name / password method of RFC 1929). Bytes in, bytes out: the connection
// code moves them and owns every socket, buffer and deadline.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/enum_category.h"

namespace orvane {

enum class ProxyError {
  badProxyUrl = 1,  // the proxy URL does not parse, names no host, an unsupported scheme or a bad port
  // CONNECT
  connectRefused,  // the proxy answered CONNECT with a final status other than 2xx (407 included)
  malformedReply,  // the proxy's answer is no HTTP answer head
  tooManyInterim,  // a sixth interim (1xx) answer before the final one
  replyTooLarge,   // no complete answer head within kMaxConnectReplyHead bytes
  extraBytes,      // bytes after a 2xx answer, which the target cannot have sent yet
  // SOCKS5, found before anything is sent
  socksCredentialsLength,  // a user name or password empty or longer than 255 bytes
  socksNameLength,         // a target host name empty or longer than 255 bytes
  // SOCKS5, in the proxy's answers
  socksBadVersion,          // an answer with a version byte we do not speak
  socksNoAcceptableMethod,  // the proxy accepts none of the methods we offered (X'FF')
  socksUnexpectedMethod,    // the proxy chose a method we did not offer
  socksAuthFailed,          // the proxy rejected the user name and password
  socksMalformedReply,      // a reply with an unknown address type
  // SOCKS5 reply codes (REP) other than success, RFC 1928 section 6
  socksGeneralFailure,           // X'01'
  socksNotAllowed,               // X'02'
  socksNetworkUnreachable,       // X'03'
  socksHostUnreachable,          // X'04'
  socksConnectionRefused,        // X'05'
  socksTtlExpired,               // X'06'
  socksCommandNotSupported,      // X'07'
  socksAddressTypeNotSupported,  // X'08'
  socksUnknownFailure,           // X'09' to X'FF', unassigned
  // Either handshake
  closedEarly,  // the proxy closed the connection before its answer was complete
};

const boost::system::error_category& proxyErrorCategory();
inline const boost::system::error_category& errorCategoryOf(ProxyError) {
  return proxyErrorCategory();
}

// The error for a SOCKS5 reply code other than X'00'.
ProxyError socksReplyError(std::uint8_t rep);

// ---------------------------------------------------------------------------------------
// Route

struct ProxyRoute {
  enum class Kind {
    none,     // a direct connection
    http,     // an HTTP proxy reached over TCP
    https,    // an HTTP proxy reached over TLS
    socks5,   // SOCKS5, the client resolves the target's name
    socks5h,  // SOCKS5, the proxy resolves the target's name
  };
  Kind kind = Kind::none;
  std::string host;  // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded

  // Whether the proxy URL carried a user name or a password.
  bool hasCredentials() const { return !user.empty() || !password.empty(); }
  friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

// Reads a proxy URL as ProxySelector::proxyFor returns it ("scheme://[user[:password]@]host[:port]"),
// or as a proxy variable holds it: without "scheme://" it is an HTTP proxy. Schemes: http,
// https, socks5, socks5h. The port defaults to 443 for https and 1080 for the others, as
// curl's do. A path, query or fragment is ignored. The empty text is Kind::none. Fails with
// ProxyError::badProxyUrl.
boost::system::result<ProxyRoute> parseProxyRoute(std::string_view proxyUrl);

// "Basic " + base64(user ":" password) (RFC 7617), for a Proxy-Authorization field.
std::string basicProxyAuthorization(std::string_view user, std::string_view password);

// ---------------------------------------------------------------------------------------
// CONNECT

// The most bytes of answer heads (interim ones included) read for a CONNECT.
inline constexpr std::size_t kMaxConnectReplyHead = std::size_t{64} * 1024;

// Appends "CONNECT host:port HTTP/1.1", "Host: host:port" and, when the route has
// credentials, "Proxy-Authorization: Basic ...", then the blank line. `host` is as in a
// parsed URL; an IPv6 literal is written in brackets whether or not it came with them.
void writeConnectRequest(std::string& out, std::string_view host, std::uint16_t port,
                         const ProxyRoute& route);

struct ConnectReply {
  enum class Status {
    needMore,     // the final answer's head is not complete yet
    established,  // a 2xx head ending where the input ends: the tunnel is open
    refused,      // a final head with another status (in `statusCode`), 407 included
    malformed,    // bytes that are no answer head, or a sixth interim answer
    tooLarge,     // no final head within the first kMaxConnectReplyHead bytes
    extraBytes,   // a 2xx head followed by more bytes
  };
  Status status = Status::needMore;
  int statusCode = 0;        // the final answer's status: established, refused, extraBytes
  std::size_t consumed = 0;  // the length of the heads, interim ones included, once the final one ended
  boost::system::error_code error;  // a ProxyError for every status but needMore and established
};

// Reads the proxy's answer to a CONNECT from the start of `in`, everything received so
// far. Interim (1xx) heads are passed over. A 2xx head's Content-Length and
// Transfer-Encoding are ignored (RFC 9110 9.3.6); after any other final head the caller
// closes the connection, its content unread. Stateless: on needMore, call it again with
// the same bytes and what arrived since. A tunnel's first bytes come from the target's TLS
// server, which cannot speak before our ClientHello, so any byte after a 2xx head is a
// protocol error: extraBytes.
ConnectReply parseConnectReply(std::string_view in);

// ---------------------------------------------------------------------------------------
// SOCKS5

// The client side of a SOCKS5 CONNECT. With credentials the greeting offers "no
// authentication" and "user name / password"; without, only the former.
//
//   Socks5Handshake socks(host, port, route.user, route.password);
//   auto step = socks.start(out);  // send `out`
//   ... each time bytes arrive: step = socks.feed(received, out); drop step.consumed bytes;
//       on send, write `out` and feed the rest of the input (possibly none) again ...
//
// The machine keeps what it has read of an incomplete message, so the caller may drop
// every consumed byte. Bytes after the final reply are never consumed: they are the
// tunnel's.
class Socks5Handshake {
 public:
  enum class Status {
    needMore,  // every byte was taken; more are needed
    send,      // bytes were appended to `out`: write them, then feed the rest of the input
    done,      // the tunnel is open
    failed,    // see Step::error
  };
  struct Step {
    std::size_t consumed = 0;
    Status status = Status::needMore;
    boost::system::error_code error;
  };

  // `host`: an IPv4 literal, an IPv6 literal (with or without brackets) or a name the proxy
  // resolves. Credentials are used when `user` or `password` is not empty.
  Socks5Handshake(std::string host, std::uint16_t port, std::string user = {}, std::string password = {});

  // Checks the target and credentials (a failure sends nothing) and appends the greeting.
  Step start(std::string& out);
  // Takes what it can of `in`; appends the next message to `out` when one is due.
  Step feed(std::string_view in, std::string& out);

  // The reply code of the last reply read (0 once done).
  std::uint8_t replyCode() const { return replyCode_; }

 private:
  enum class State {
    idle,           // start() not called yet
    methodAnswer,   // VER METHOD: the method the proxy chose
    authAnswer,     // VER STATUS: the verdict on the user name and password
    replyHead,      // VER REP RSV ATYP of the reply to our request
    replyNameSize,  // the length byte of a domain name in the reply's BND.ADDR
    replyAddress,   // the rest of BND.ADDR and BND.PORT
    done,           // the tunnel is open
    failed,         // a failure was reported; nothing more is read
  };
  Step fail(std::size_t consumed, ProxyError e);

  std::string host_;
  std::uint16_t port_;
  std::string user_;
  std::string password_;
  std::string request_;  // the CONNECT request, made by start()
  std::string auth_;     // the user name / password message, made by start(); empty without credentials
  State state_ = State::idle;
  std::size_t need_ = 0;  // the current message's length (replyAddress: the bytes left to skip)
  std::size_t have_ = 0;  // the bytes of it read so far
  unsigned char message_[4] = {};
  std::uint8_t replyCode_ = 0;
  boost::system::error_code error_;
};

}  // namespace orvane
