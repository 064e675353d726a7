// The access key read from a file, as secret stores (systemd credentials, container
// secrets) hand it over.
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <string>

namespace orvane {

// A key file is small: anything larger is not one.
inline constexpr std::size_t kMaxKeyFile = 64 * 1024;

// The key in the file at `path`: its content without the trailing line ends (LF or CR LF).
// Fails, with a message naming the file, when it cannot be read, is larger than
// kMaxKeyFile, holds no key, or holds a control character (a key is one line of text, and
// it goes into a header field).
boost::system::result<std::string, std::string> readKeyFile(const std::string& path);

}  // namespace orvane
