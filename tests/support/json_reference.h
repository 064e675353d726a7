// A deliberately plain reference for the payload rewriting, written from the rules
// and not from the production scanner: a recursive validator, a code-point decoder and
// a std::map. Slow, and recursive (keep generated inputs shallow), but easy to check
// by reading. Used by differential tests.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace orvane::testing {

// The rewritten body, or nullopt for a decoding failure.
std::optional<std::string> referenceRewrite(std::string_view body, std::string_view token);

// The JSON string form of `text` by the string writing rules.
std::string referenceJsonString(std::string_view text);

// A random JSON text whose top-level value is an object, with random white space,
// escapes, non-ASCII and invalid UTF-8 in strings, HTML-significant characters,
// numbers of every form, duplicates and nesting up to `maxDepth` levels.
std::string randomJsonObject(std::mt19937& rng, int maxDepth = 6);

// `text` damaged in a few random places: bytes changed, inserted, removed, or cut off.
std::string mutateJson(std::mt19937& rng, std::string text);

}  // namespace orvane::testing
