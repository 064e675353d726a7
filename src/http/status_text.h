// Reason phrases of HTTP status codes, as the server writes them in status lines and
// the health report shows them.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The phrase of `status`, or the empty text for a code that has none (306, 299, ...).
std::string_view statusText(int status);

// The text after the code in a status line: the phrase, or "status code N" for a code
// without one.
std::string statusLineReason(int status);

}  // namespace orvane
