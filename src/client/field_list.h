// The header fields of an outbound request as they are written: (name, value) pairs in
// order, one per field line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane {

using FieldList = std::vector<std::pair<std::string, std::string>>;

}  // namespace orvane
