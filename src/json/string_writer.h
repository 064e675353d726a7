// JSON strings and small text objects as orvane writes them.
//
// Inside the quotes `"` and `\` become \" and \\; 0x08 0x09 0x0A 0x0C 0x0D become
// \b \t \n \f \r; every other byte below 0x20 becomes \u00 with two lower-case hex
// digits; `<` `>` `&` become \u003c \u003e \u0026 so that the text is safe inside
// HTML; U+2028 and U+2029 become \u2028 \u2029 (JavaScript line terminators); each
// byte that is not part of a well-formed UTF-8 sequence becomes \ufffd. Everything
// else, `/`, `'` and DEL included, is copied unchanged.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

// The number of bytes that writeJsonString writes for `text`, quotes included.
std::size_t jsonStringSize(std::string_view text);

// Writes `text` as a JSON string at `out`, which has room for jsonStringSize(text)
// bytes, and returns the end of what it wrote.
char* writeJsonString(char* out, std::string_view text);

void appendJsonString(std::string& out, std::string_view text);

// True when `text` is written as it stands, between two quotes: it holds only
// well-formed UTF-8 and nothing that the rules above escape.
bool jsonStringIsVerbatim(std::string_view text);

// A member of an object whose values are all text: name, value.
using JsonTextMember = std::pair<std::string_view, std::string_view>;

// Appends the object with these members, without white space: members in ascending
// order of their names compared as unsigned bytes (a prefix first); of members with
// the same name the last one given wins.
void appendJsonObject(std::string& out, std::span<const JsonTextMember> members);

}  // namespace orvane
