#include "client/proxy_codec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "client/answer_head.h"
#include "client/url.h"
#include "http/ascii.h"

namespace orvane {
namespace {

const char* proxyErrorMessage(ProxyError e) {
  switch (e) {
    case ProxyError::badProxyUrl: return "invalid proxy URL";
    case ProxyError::connectRefused: return "proxy refused the CONNECT request";
    case ProxyError::malformedReply: return "malformed proxy response to CONNECT";
    case ProxyError::tooManyInterim: return "too many 1xx responses from the proxy";
    case ProxyError::replyTooLarge: return "proxy response header too large";
    case ProxyError::extraBytes: return "proxy sent data after its CONNECT response";
    case ProxyError::socksCredentialsLength: return "SOCKS5 user name or password empty or over 255 bytes";
    case ProxyError::socksNameLength: return "SOCKS5 target host name empty or over 255 bytes";
    case ProxyError::socksBadVersion: return "SOCKS5 proxy answered with a wrong version";
    case ProxyError::socksNoAcceptableMethod: return "SOCKS5 proxy accepts none of the offered methods";
    case ProxyError::socksUnexpectedMethod: return "SOCKS5 proxy chose a method that was not offered";
    case ProxyError::socksAuthFailed: return "SOCKS5 proxy rejected the user name and password";
    case ProxyError::socksMalformedReply: return "malformed SOCKS5 reply";
    case ProxyError::socksGeneralFailure: return "SOCKS5: general SOCKS server failure";
    case ProxyError::socksNotAllowed: return "SOCKS5: connection not allowed by ruleset";
    case ProxyError::socksNetworkUnreachable: return "SOCKS5: network unreachable";
    case ProxyError::socksHostUnreachable: return "SOCKS5: host unreachable";
    case ProxyError::socksConnectionRefused: return "SOCKS5: connection refused";
    case ProxyError::socksTtlExpired: return "SOCKS5: TTL expired";
    case ProxyError::socksCommandNotSupported: return "SOCKS5: command not supported";
    case ProxyError::socksAddressTypeNotSupported: return "SOCKS5: address type not supported";
    case ProxyError::socksUnknownFailure: return "SOCKS5: unknown reply code";
    case ProxyError::closedEarly: return "proxy closed the connection during the handshake";
  }
  return nullptr;
}

// The URL parser has checked that each '%' starts pct-encoded = "%" HEXDIG HEXDIG.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 && hexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// RFC 4648 section 4, with padding.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes of input need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Each byte goes through unsigned char first: where char is signed, a byte from 0x80 up would
    // be sign-extended, spill over its neighbours' bits and push the index past the alphabet.
    auto group = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                 static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(kAlphabet[group >> 6 & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  // One byte left over fills two characters and two are left, two fill three: "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  if (std::size_t left = in.size() - i; left > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (left == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(left == 2 ? kAlphabet[group >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The 4 or 16 bytes of an IPv4 or IPv6 literal (an IPv6 one with or without brackets).
std::optional<std::string> ipBytes(std::string_view host, int family) {
  if (family == AF_INET6 && host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char text[INET6_ADDRSTRLEN] = {};
  // inet_pton needs a terminated string, which a string_view does not promise. Keeping the text
  // shorter than the zeroed buffer leaves at least one zero behind it.
  if (host.size() >= sizeof text) return std::nullopt;
  std::memcpy(text, host.data(), host.size());
  unsigned char bytes[16];
  if (inet_pton(family, text, bytes) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes), family == AF_INET ? 4 : 16);
}

// Whether an unfinished line can still become a status line ("HTTP/" ...).
bool mayBeStatusLine(std::string_view partial) {
  constexpr std::string_view kHttpName = "HTTP/";
  // Compares only as much as has arrived: an empty text, "HT" and "HTTP/1.1 2" all pass, while a
  // first byte of 0x05 fails at once.
  return kHttpName.starts_with(partial.substr(0, kHttpName.size()));
}

}  // namespace

const boost::system::error_category& proxyErrorCategory() {
  static const EnumErrorCategory<ProxyError> category("orvane.proxy", proxyErrorMessage,
                                                      "unknown proxy error");
  return category;
}

// Maps the failure codes of RFC 1928. Zero means success there and feed() handles it before
// calling, since here it would come out as an unknown failure.
ProxyError socksReplyError(std::uint8_t rep) {
  switch (rep) {
    case 1: return ProxyError::socksGeneralFailure;
    case 2: return ProxyError::socksNotAllowed;
    case 3: return ProxyError::socksNetworkUnreachable;
    case 4: return ProxyError::socksHostUnreachable;
    case 5: return ProxyError::socksConnectionRefused;
    case 6: return ProxyError::socksTtlExpired;
    case 7: return ProxyError::socksCommandNotSupported;
    case 8: return ProxyError::socksAddressTypeNotSupported;
    default: return ProxyError::socksUnknownFailure;
  }
}

// ---------------------------------------------------------------------------------------
// Route

boost::system::result<ProxyRoute> parseProxyRoute(std::string_view proxyUrl) {
  // An empty URL is not an error; it yields a default-constructed route.
  if (proxyUrl.empty()) return ProxyRoute{};
  const auto bad = make_error_code(ProxyError::badProxyUrl);
  // Without "://" the text is an HTTP proxy's authority: "proxy.internal:3128" would
  // otherwise read as the scheme "proxy.internal".
  auto parsed = proxyUrl.find("://") == std::string_view::npos ? parseUrl("http://" + std::string(proxyUrl))
                                                               : parseUrl(proxyUrl);
  if (!parsed || !parsed->hasAuthority) return bad;
  const Url& url = *parsed;

  ProxyRoute route;
  if (url.scheme == "http") {
    route.kind = ProxyRoute::Kind::http;
  } else if (url.scheme == "https") {
    route.kind = ProxyRoute::Kind::https;
  } else if (url.scheme == "socks5") {
    route.kind = ProxyRoute::Kind::socks5;
  } else if (url.scheme == "socks5h") {
    route.kind = ProxyRoute::Kind::socks5h;
  } else {
    return bad;
  }
  route.host = comparableHost(url);
  // Brackets hold an IPv6 literal; curl takes no other (RFC 3986's IPvFuture) either.
  if (route.host.empty() || (url.host.starts_with('[') && route.host.find(':') == std::string::npos))
    return bad;
  if (url.port.empty()) {
    // Plain http shares the default of the SOCKS kinds, so "proxy.internal" without a port means
    // 1080, not 80.
    route.port = route.kind == ProxyRoute::Kind::https ? 443 : 1080;
  } else {
    unsigned port = urlPort(url);
    if (port == 0) return bad;  // "0", or over 65535
    route.port = static_cast<std::uint16_t>(port);
  }
  if (url.hasUserinfo) {
    // userinfo = user [ ":" password ], each percent-encoded where needed
    std::string_view userinfo = url.userinfo;
    // The split is at the first colon and comes before decoding: "user:a:b" has the password
    // "a:b", and a colon written as %3A stays part of the user name. With no colon, substr takes
    // the whole text as the user.
    auto colon = userinfo.find(':');
    route.user = percentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) route.password = percentDecode(userinfo.substr(colon + 1));
  }
  return route;
}

// Gives the field value without the field name. The colon is there even when the password is
// empty; "user" and "pw" give "Basic dXNlcjpwdw==".
std::string basicProxyAuthorization(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user).append(1, ':').append(password);
  return "Basic " + base64(pair);
}

// ---------------------------------------------------------------------------------------
// CONNECT

void writeConnectRequest(std::string& out, std::string_view host, std::uint16_t port,
                         const ProxyRoute& route) {
  // request-target = authority-form = uri-host ":" port (RFC 9112 3.2.3); Host carries the same.
  std::string authority;
  // A colon within the host marks an IPv6 literal, whose own colons would run into the port's:
  // "::1" with port 443 becomes "[::1]:443".
  bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (bracket) authority += '[';
  authority += host;
  if (bracket) authority += ']';
  authority += ':';
  authority += std::to_string(port);

  out += "CONNECT ";
  out += authority;
  out += " HTTP/1.1\r\nHost: ";
  out += authority;
  out += "\r\n";
  if (route.hasCredentials()) {
    out += "Proxy-Authorization: ";
    out += basicProxyAuthorization(route.user, route.password);
    out += "\r\n";
  }
  out += "\r\n";
}

// Call again with everything received so far, not just the new bytes, because the reader starts
// afresh each time. "HTTP/1.1 200 OK" and an empty line, both ended by CRLF, make 19 bytes:
// consumed becomes 19, and a 20th byte would turn success into extraBytes.
ConnectReply parseConnectReply(std::string_view in) {
  ConnectReply reply;
  // Returns a copy of the reply as filled in up to then, so a status code or length set earlier
  // survives the failure.
  auto fail = [&](ConnectReply::Status status, ProxyError e) {
    reply.status = status;
    reply.error = make_error_code(e);
    return reply;
  };
  // Nothing past the cap is looked at, so a call costs at most kMaxConnectReplyHead bytes of scanning.
  const std::string_view window = in.substr(0, kMaxConnectReplyHead);
  AnswerHeadReader reader;
  bool atHeadStart = true;  // the next line is a status line
  std::size_t pos = 0;
  for (;;) {
    auto lf = window.find('\n', pos);
    if (lf == std::string_view::npos) {
      // A status line that cannot come is told early: a SOCKS proxy or a TLS server on
      // the proxy's port would otherwise hold the dial until its deadline.
      if (atHeadStart && !mayBeStatusLine(window.substr(pos))) {
        return fail(ConnectReply::Status::malformed, ProxyError::malformedReply);
      }
      // Tests the full input, as the window can never exceed the cap. A head of exactly the cap's
      // size can still be accepted; an unfinished one fails once a further byte is there.
      if (in.size() > kMaxConnectReplyHead)
        return fail(ConnectReply::Status::tooLarge, ProxyError::replyTooLarge);
      return reply;
    }
    AnswerHeadReader::Step step = reader.line(window.substr(pos, lf + 1 - pos));
    pos = lf + 1;
    switch (step) {
      case AnswerHeadReader::Step::more: atHeadStart = false; break;
      // A 1xx head is not the answer to CONNECT, so the loop goes on to the next head, which has
      // to open with a status line again.
      case AnswerHeadReader::Step::interimEnd: atHeadStart = true; break;
      case AnswerHeadReader::Step::tooManyInterim:
        return fail(ConnectReply::Status::malformed, ProxyError::tooManyInterim);
      case AnswerHeadReader::Step::malformed:
        return fail(ConnectReply::Status::malformed, ProxyError::malformedReply);
      case AnswerHeadReader::Step::finalEnd:
        // Both are set before the range check, so that a refusal such as 407 also tells its code
        // and where its head ended.
        reply.statusCode = reader.status();
        reply.consumed = pos;
        if (reply.statusCode < 200 || reply.statusCode > 299) {
          return fail(ConnectReply::Status::refused, ProxyError::connectRefused);
        }
        // Compares with the whole input rather than the window, so bytes beyond the cap count too.
        if (pos < in.size()) return fail(ConnectReply::Status::extraBytes, ProxyError::extraBytes);
        reply.status = ConnectReply::Status::established;
        return reply;
    }
  }
}

// ---------------------------------------------------------------------------------------
// SOCKS5

namespace {
constexpr unsigned char kVersion = 0x05;
constexpr unsigned char kNoAuthentication = 0x00;
constexpr unsigned char kUserPassword = 0x02;
constexpr unsigned char kNoAcceptableMethods = 0xff;
constexpr unsigned char kConnect = 0x01;
constexpr unsigned char kIpv4 = 0x01;
constexpr unsigned char kDomainName = 0x03;
constexpr unsigned char kIpv6 = 0x04;
}  // namespace

Socks5Handshake::Socks5Handshake(std::string host, std::uint16_t port, std::string user, std::string password)
    : host_(std::move(host)), port_(port), user_(std::move(user)), password_(std::move(password)) {}

// The failure sticks: later calls to feed() return the same error and consume nothing.
Socks5Handshake::Step Socks5Handshake::fail(std::size_t consumed, ProxyError e) {
  state_ = State::failed;
  error_ = make_error_code(e);
  return {consumed, Status::failed, error_};
}

// Builds the request and the login message in advance but puts only the greeting in out. A name or
// credential of unusable length is thus found before anything is sent, and out is then left
// untouched.
Socks5Handshake::Step Socks5Handshake::start(std::string& out) {
  if (state_ != State::idle) throw std::logic_error("Socks5Handshake::start called twice");
  // Either part is enough, so a user name without a password is reported as an error below instead
  // of quietly going on without a login.
  const bool withCredentials = !user_.empty() || !password_.empty();

  // +----+-----+-------+------+----------+----------+
  // |VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
  // +----+-----+-------+------+----------+----------+
  request_ = {static_cast<char>(kVersion), static_cast<char>(kConnect), 0};
  // Literals are tried before names, so an address travels as raw bytes and the proxy has no name
  // to look up. An empty host is no literal and ends in the length error.
  if (auto v4 = ipBytes(host_, AF_INET)) {
    request_ += static_cast<char>(kIpv4);
    request_ += *v4;
  } else if (auto v6 = ipBytes(host_, AF_INET6)) {
    request_ += static_cast<char>(kIpv6);
    request_ += *v6;
  } else {
    if (host_.empty() || host_.size() > 255) return fail(0, ProxyError::socksNameLength);
    request_ += static_cast<char>(kDomainName);
    request_ += static_cast<char>(host_.size());
    request_ += host_;
  }
  // The port goes high byte first: 8080 is 0x1F90 and is sent as 1F 90.
  request_ += static_cast<char>(port_ >> 8);
  request_ += static_cast<char>(port_ & 0xff);

  if (withCredentials) {
    // RFC 1929: VER(1) ULEN UNAME PLEN PASSWD, each field 1 to 255 bytes.
    if (user_.empty() || user_.size() > 255 || password_.empty() || password_.size() > 255) {
      request_.clear();
      return fail(0, ProxyError::socksCredentialsLength);
    }
    // User "ab" with password "xyz" makes 8 bytes: 01 02 a b 03 x y z.
    auth_ = {1, static_cast<char>(user_.size())};
    auth_ += user_;
    auth_ += static_cast<char>(password_.size());
    auth_ += password_;
  }

  // VER NMETHODS METHODS
  out += static_cast<char>(kVersion);
  // With credentials both methods are offered and the proxy picks, so the greeting is 05 02 00 02;
  // without them it is 05 01 00.
  if (withCredentials) {
    out += '\x02';
    out += static_cast<char>(kNoAuthentication);
    out += static_cast<char>(kUserPassword);
  } else {
    out += '\x01';
    out += static_cast<char>(kNoAuthentication);
  }
  state_ = State::methodAnswer;
  need_ = 2;
  have_ = 0;
  return {0, Status::send, {}};
}

// Input may be cut anywhere, as a partial message is kept for the next call. It returns as soon as
// there is something to send, possibly with input left over, which the caller must pass in again.
// On success it stops right after the reply, so what follows is not consumed.
Socks5Handshake::Step Socks5Handshake::feed(std::string_view in, std::string& out) {
  if (state_ == State::idle) throw std::logic_error("Socks5Handshake::feed before start");
  std::size_t used = 0;
  for (;;) {
    if (state_ == State::done) return {used, Status::done, {}};
    if (state_ == State::failed) return {used, Status::failed, error_};

    // Gather the current message, or skip the reply's address.
    std::size_t take = std::min(need_ - have_, in.size() - used);
    // The address in the reply is only counted, not stored, as nothing here uses it; with a domain
    // name it can take 255 + 2 = 257 bytes.
    if (state_ != State::replyAddress) std::memcpy(message_ + have_, in.data() + used, take);
    have_ += take;
    used += take;
    if (have_ < need_) return {used, Status::needMore, {}};
    // Reset only once the message is complete, so that the next one is gathered from the start of
    // message_.
    have_ = 0;

    switch (state_) {
      case State::methodAnswer: {
        // VER METHOD
        if (message_[0] != kVersion) return fail(used, ProxyError::socksBadVersion);
        unsigned char method = message_[1];
        if (method == kNoAcceptableMethods) return fail(used, ProxyError::socksNoAcceptableMethod);
        // A filled auth_ shows that this method was offered; a proxy choosing it uninvited ends in
        // socksUnexpectedMethod below. If the proxy picks no authentication, the login is never
        // sent.
        if (method == kUserPassword && !auth_.empty()) {
          out += auth_;
          state_ = State::authAnswer;
          need_ = 2;
          return {used, Status::send, {}};
        }
        if (method != kNoAuthentication) return fail(used, ProxyError::socksUnexpectedMethod);
        out += request_;
        state_ = State::replyHead;
        need_ = 4;
        return {used, Status::send, {}};
      }
      case State::authAnswer:
        // VER STATUS: X'00' is success. Servers disagree on VER (X'01' or X'05'), so it is not checked.
        if (message_[1] != 0) return fail(used, ProxyError::socksAuthFailed);
        out += request_;
        state_ = State::replyHead;
        need_ = 4;
        return {used, Status::send, {}};
      case State::replyHead:
        // VER REP RSV ATYP; a failure is final whatever follows, so the address is not awaited.
        if (message_[0] != kVersion) return fail(used, ProxyError::socksBadVersion);
        replyCode_ = message_[1];
        if (replyCode_ != 0) return fail(used, socksReplyError(replyCode_));
        // The address type decides how much is still to come, with two bytes for the port: an IPv4
        // reply is 4 + 6 = 10 bytes in all.
        switch (message_[3]) {
          case kIpv4:
            state_ = State::replyAddress;
            need_ = 4 + 2;
            break;
          case kIpv6:
            state_ = State::replyAddress;
            need_ = 16 + 2;
            break;
          case kDomainName:
            state_ = State::replyNameSize;
            need_ = 1;
            break;
          default: return fail(used, ProxyError::socksMalformedReply);
        }
        break;
      case State::replyNameSize:
        state_ = State::replyAddress;
        // The name's length byte plus the port: 14 gives 16, and 0 leaves just the port's 2 bytes.
        need_ = message_[0] + 2u;
        break;
      // The loop's next pass reports done within the same call, without waiting for another byte.
      case State::replyAddress: state_ = State::done; break;
      case State::idle:
      case State::done:
      case State::failed: break;  // handled above
    }
  }
}

}  // namespace orvane
