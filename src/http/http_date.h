// The HTTP date form (RFC 9110 5.6.7, IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace orvane {

std::string formatHttpDate(std::time_t t);

// The current time in that form, formatted at most once per second and thread.
std::string_view currentHttpDate();

}  // namespace orvane
