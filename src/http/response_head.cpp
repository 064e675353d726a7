#include "http/response_head.h"

#include <array>
#include <charconv>
#include <utility>

#include "http/ascii.h"
#include "http/request_head.h"
#include "http/sniff.h"
#include "http/status_text.h"

namespace orvane {
namespace {

// A Content-Length that the handler set (the upstream's, for a relayed answer): every
// value the same run of digits. Anything else is dropped and the server frames the body.
bool declaredLength(const HeaderMap::Values& values, std::uint64_t& out) {
  const std::string& first = values.front();
  for (const std::string& v : values) {
    if (v != first) return false;
  }
  return parseContentLength(first, out);
}

void appendValue(std::string& out, std::string_view value) {
  value = trimOws(value);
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

ResponsePlan buildResponseHead(const ResponseHeadInput& in, const HeaderMap& fields, std::string& out) {
  // The handler's fields that framing depends on, found in one pass (the map's names are
  // canonical, so they compare as they stand).
  const HeaderMap::Values* contentLength = nullptr;
  const HeaderMap::Values* connection = nullptr;
  bool haveType = false, haveEncoding = false, haveDate = false;
  for (const auto& [name, values] : fields) {
    if (name == "Content-Length") {
      contentLength = &values;
    } else if (name == "Connection") {
      connection = &values;
    } else if (name == "Content-Type") {
      haveType = true;
    } else if (name == "Content-Encoding") {
      haveEncoding = true;
    } else if (name == "Date") {
      haveDate = true;
    }
  }

  // What the server adds is kept beside the handler's fields, and what it drops is
  // skipped; both are merged in name order while the head is written.
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  std::array<Field, 5> added;
  std::size_t addedCount = 0;
  auto add = [&](std::string_view name, std::string_view value) { added[addedCount++] = {name, value}; };
  char lengthText[24];
  auto lengthField = [&](std::uint64_t n) {
    auto [end, ec] = std::to_chars(lengthText, lengthText + sizeof lengthText, n);
    add("Content-Length", std::string_view(lengthText, static_cast<std::size_t>(end - lengthText)));
  };
  // The server owns the transfer coding; a handler's own would contradict the framing.
  bool dropLength = false, dropType = false, dropConnection = false;

  ResponsePlan plan;
  const bool bodyAllowed = bodyAllowedForStatus(in.status);
  if (!bodyAllowed) {
    // RFC 9110 8.6, 15.4.5: no Content-Length in 1xx and 204; a 304 names no length or
    // type of a body it does not carry.
    dropLength = true;
    dropType = in.status == 304;
  } else {
    std::uint64_t length = 0;
    if (contentLength != nullptr && declaredLength(*contentLength, length)) {
      // A declared length is sent on and holds (once, when it was repeated).
      if (contentLength->size() > 1) {
        dropLength = true;
        lengthField(length);
      }
      plan.body = ResponseBody::length;
      plan.contentLength = length;
    } else {
      dropLength = contentLength != nullptr;
      if (in.bodyComplete) {
        // The whole body is in hand. A HEAD handler that wrote nothing says nothing
        // about the length of the body a GET would get.
        if (!in.headRequest || !in.heldBody.empty()) lengthField(in.heldBody.size());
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
    if (!haveType && !haveEncoding && !in.heldBody.empty())
      add("Content-Type", sniffContentType(in.heldBody));
  }
  if (in.headRequest || !bodyAllowed) {
    plan.body = ResponseBody::none;
    plan.contentLength = 0;
  }
  if (!haveDate) add("Date", in.date);

  // RFC 9112 9.6: a server that closes says so in the answer ("close" on HTTP/1.1; an
  // HTTP/1.0 client expects the close unless told "keep-alive").
  const bool handlerCloses = hasToken(connection, "close");
  plan.closeAfter = in.closeAfter || handlerCloses || plan.body == ResponseBody::untilClose;
  if (plan.closeAfter && !handlerCloses) {
    dropConnection = true;
    if (in.requestAtLeast11) add("Connection", "close");
  } else if (!plan.closeAfter && !in.requestAtLeast11 && in.http10KeepAlive && connection == nullptr) {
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
  char statusDigits[8];
  auto [statusEnd, statusEc] = std::to_chars(statusDigits, statusDigits + sizeof statusDigits, in.status);
  out.append(statusDigits, statusEnd);
  out.push_back(' ');
  if (std::string_view reason = statusText(in.status); !reason.empty()) {
    out.append(reason);
  } else {
    out.append("status code ").append(statusDigits, statusEnd);
  }
  out.append("\r\n");
  std::size_t next = 0;
  for (const auto& [name, values] : fields) {
    for (; next < addedCount && added[next].name < name; ++next)
      writeLine(added[next].name, added[next].value);
    if (!isToken(name) || name == "Transfer-Encoding") continue;
    if ((dropLength && name == "Content-Length") || (dropType && name == "Content-Type") ||
        (dropConnection && name == "Connection")) {
      continue;
    }
    for (const std::string& value : values) writeLine(name, value);
  }
  for (; next < addedCount; ++next) writeLine(added[next].name, added[next].value);
  out.append("\r\n");
  return plan;
}

}  // namespace orvane
