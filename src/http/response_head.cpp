#include "http/response_head.h"

#include <limits>

#include "http/request_head.h"
#include "http/sniff.h"
#include "http/status_text.h"

namespace orvane {
namespace {

// A Content-Length that the handler set (the upstream's, for a relayed answer): every
// value the same run of digits. Anything else is dropped and the server frames the body.
bool declaredLength(const HeaderMap::Values& values, std::uint64_t& out) {
  std::uint64_t value = 0;
  const std::string& first = values.front();
  if (first.empty()) return false;
  for (char c : first) {
    if (c < '0' || c > '9') return false;
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  for (const std::string& v : values) {
    if (v != first) return false;
  }
  out = value;
  return true;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTchar(c)) return false;
  }
  return true;
}

void appendValue(std::string& out, std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
}

}  // namespace

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

ResponsePlan buildResponseHead(const ResponseHeadInput& in, HeaderMap& fields, std::string& out) {
  ResponsePlan plan;
  const bool bodyAllowed = bodyAllowedForStatus(in.status);
  // The server owns the transfer coding; a handler's own would contradict the framing.
  fields.erase("Transfer-Encoding");

  if (!bodyAllowed) {
    // RFC 9110 8.6, 15.4.5: no Content-Length in 1xx and 204; a 304 names no length or
    // type of a body it does not carry.
    fields.erase("Content-Length");
    if (in.status == 304) fields.erase("Content-Type");
  } else {
    std::uint64_t length = 0;
    const HeaderMap::Values* cl = fields.find("Content-Length");
    if (cl != nullptr && declaredLength(*cl, length)) {
      // A declared length is sent on and holds.
      if (cl->size() > 1) fields.set("Content-Length", std::to_string(length));
      plan.body = ResponseBody::length;
      plan.contentLength = length;
    } else {
      if (cl != nullptr) fields.erase("Content-Length");
      if (in.bodyComplete) {
        // The whole body is in hand. A HEAD handler that wrote nothing says nothing
        // about the length of the body a GET would get.
        if (!in.headRequest || !in.heldBody.empty()) {
          fields.set("Content-Length", std::to_string(in.heldBody.size()));
        }
        plan.body = ResponseBody::length;
        plan.contentLength = in.heldBody.size();
      } else if (in.headRequest) {
        plan.body = ResponseBody::none;
      } else if (in.requestAtLeast11) {
        fields.set("Transfer-Encoding", "chunked");
        plan.body = ResponseBody::chunked;
      } else {
        plan.body = ResponseBody::untilClose;
      }
    }
    if (!fields.has("Content-Type") && !fields.has("Content-Encoding") && !in.heldBody.empty()) {
      fields.set("Content-Type", std::string(sniffContentType(in.heldBody)));
    }
  }
  if (in.headRequest || !bodyAllowed) {
    plan.body = ResponseBody::none;
    plan.contentLength = 0;
  }
  if (!fields.has("Date")) fields.set("Date", std::string(in.date));

  // RFC 9112 9.6: a server that closes says so in the answer ("close" on HTTP/1.1; an
  // HTTP/1.0 client expects the close unless told "keep-alive").
  const bool handlerCloses = hasToken(fields.find("Connection"), "close");
  plan.closeAfter = in.closeAfter || handlerCloses || plan.body == ResponseBody::untilClose;
  if (plan.closeAfter && !handlerCloses) {
    fields.erase("Connection");
    if (in.requestAtLeast11) fields.set("Connection", "close");
  } else if (!plan.closeAfter && !in.requestAtLeast11 && in.http10KeepAlive && !fields.has("Connection")) {
    fields.set("Connection", "keep-alive");
  }

  out.append("HTTP/1.1 ");
  out.append(std::to_string(in.status));
  out.push_back(' ');
  out.append(statusLineReason(in.status));
  out.append("\r\n");
  for (const auto& [name, values] : fields) {
    if (!validName(name)) continue;
    for (const std::string& value : values) {
      out.append(name);
      out.append(": ");
      appendValue(out, value);
      out.append("\r\n");
    }
  }
  out.append("\r\n");
  return plan;
}

}  // namespace orvane
