// The compact form of one JSON value that has passed validation, written again from the
// text: the same bytes that the object scanner's written form holds for it.
#pragma once

namespace orvane {

// Writes the compact form of the valid JSON value that starts at `text` into `out`,
// which ends at `limit`: white space between tokens dropped; inside strings `<` `>` `&`
// and U+2028 / U+2029 written as \u003c \u003e \u0026 \u2028 \u2029; every other byte
// as it stands. The value must be followed by white space, `,` or `}`, as every member
// value of a valid object is. Returns the end of the value in `text` and moves `out`
// past what it wrote, or returns nullptr when the form would pass `limit`.
const char* writeCompactValue(const char* text, char*& out, const char* limit);

}  // namespace orvane
