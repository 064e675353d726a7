// What a parsed request head means: the Host value, the form of the target, how the
// body is framed, whether the connection stays open, the fields as handlers see them.
// Pure code over the tokeniser's output (request_parser.h).
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

#include "http/header_map.h"
#include "http/request_parser.h"

namespace orvane {

enum class BodyFraming : std::uint8_t {
  none,     // no body
  length,   // Content-Length bytes
  chunked,  // chunked transfer coding
};

// RFC 9112 3.2: the four forms of request-target.
enum class TargetForm : std::uint8_t { origin, absolute, authority, asterisk };

struct RequestHead {
  std::string method;
  std::string target;
  std::string path;   // percent escapes untouched; empty for the authority and asterisk forms
  std::string query;  // after '?', without it
  bool hasQuery = false;
  std::string host;  // the absolute-form (or CONNECT) authority, else the Host field
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderMap header;  // every field but Host and the framing fields that were consumed

  TargetForm targetForm = TargetForm::origin;
  BodyFraming body = BodyFraming::none;
  std::uint64_t contentLength = 0;  // for BodyFraming::length
  bool closeAfter = false;          // close the connection after the answer
  bool http10KeepAlive = false;     // an HTTP/1.0 client asked to keep the connection
  bool expectContinue = false;      // answer 100 Continue when the body is first read
  bool expectationFailed = false;   // an expectation we cannot meet: answer 417

  bool atLeastHttp11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

// Interprets a head that RequestHeadParser accepted. The error is one of badRequest,
// missingHost, duplicateHost, badContentLength and unsupportedTransferEncoding.
boost::system::result<RequestHead> interpretRequestHead(const RequestLine& line, FieldLines fields);

// Content-Length = 1*DIGIT (RFC 9110 8.6), as a value that fits in 63 bits.
bool parseContentLength(std::string_view text, std::uint64_t& out);

// Whether the comma-separated lists in `values` hold `token`, compared without regard to
// letter case (RFC 9110 5.6.1).
bool hasToken(const HeaderMap::Values* values, std::string_view token);

}  // namespace orvane
