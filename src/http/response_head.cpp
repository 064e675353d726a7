#include "http/response_head.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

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
  // The fields the server adds are kept beside the handler's, not inserted into them,
  // and merged in name order while the head is written.
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  std::array<Field, 5> added;
  std::size_t addedCount = 0;
  auto add = [&](std::string_view name, std::string_view value) { added[addedCount++] = {name, value}; };
  char lengthText[24];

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
          auto [end, ec] = std::to_chars(lengthText, lengthText + sizeof lengthText, in.heldBody.size());
          add("Content-Length", std::string_view(lengthText, static_cast<std::size_t>(end - lengthText)));
        }
        plan.body = ResponseBody::length;
        plan.contentLength = in.heldBody.size();
      } else if (in.headRequest) {
        plan.body = ResponseBody::none;
      } else if (in.requestAtLeast11) {
        add("Transfer-Encoding", "chunked");
        plan.body = ResponseBody::chunked;
      } else {
        plan.body = ResponseBody::untilClose;
      }
    }
    if (!fields.has("Content-Type") && !fields.has("Content-Encoding") && !in.heldBody.empty()) {
      add("Content-Type", sniffContentType(in.heldBody));
    }
  }
  if (in.headRequest || !bodyAllowed) {
    plan.body = ResponseBody::none;
    plan.contentLength = 0;
  }
  if (!fields.has("Date")) add("Date", in.date);

  // RFC 9112 9.6: a server that closes says so in the answer ("close" on HTTP/1.1; an
  // HTTP/1.0 client expects the close unless told "keep-alive").
  const bool handlerCloses = hasToken(fields.find("Connection"), "close");
  plan.closeAfter = in.closeAfter || handlerCloses || plan.body == ResponseBody::untilClose;
  if (plan.closeAfter && !handlerCloses) {
    fields.erase("Connection");
    if (in.requestAtLeast11) add("Connection", "close");
  } else if (!plan.closeAfter && !in.requestAtLeast11 && in.http10KeepAlive && !fields.has("Connection")) {
    add("Connection", "keep-alive");
  }

  // Insertion sort: there are five at most.
  for (std::size_t i = 1; i < addedCount; ++i) {
    for (std::size_t j = i; j > 0 && added[j].name < added[j - 1].name; --j)
      std::swap(added[j], added[j - 1]);
  }
  auto writeLine = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    appendValue(out, value);
    out.append("\r\n");
  };
  out.append("HTTP/1.1 ");
  char statusText[8];
  auto [statusEnd, statusEc] = std::to_chars(statusText, statusText + sizeof statusText, in.status);
  out.append(statusText, statusEnd);
  out.push_back(' ');
  out.append(statusLineReason(in.status));
  out.append("\r\n");
  std::size_t next = 0;
  for (const auto& [name, values] : fields) {
    for (; next < addedCount && added[next].name < name; ++next)
      writeLine(added[next].name, added[next].value);
    if (!validName(name)) continue;
    for (const std::string& value : values) writeLine(name, value);
  }
  for (; next < addedCount; ++next) writeLine(added[next].name, added[next].value);
  out.append("\r\n");
  return plan;
}

}  // namespace orvane
