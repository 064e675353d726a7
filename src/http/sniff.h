// Content-Type sniffing for answers that name no type of their own.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane {

// How many leading bytes of a body the sniffer looks at; later bytes are ignored.
inline constexpr std::size_t kSniffLength = 512;

// The media type of a body judged from its first bytes, following the WHATWG MIME
// Sniffing rules for identifying an unknown MIME type with scriptable types sniffed:
// HTML and XML markers (after leading white space), PDF and PostScript signatures,
// byte-order marks, then image, audio/video, font and archive signatures, and finally
// "text/plain; charset=utf-8" when no binary byte occurs, else
// "application/octet-stream". Text types carry a charset parameter, so a browser does
// not have to guess one. Only the first kSniffLength bytes of `data` count.
std::string_view sniffContentType(std::string_view data);

}  // namespace orvane
