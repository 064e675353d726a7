/*
 * Turns an argument list into option values by a table of definitions, and renders the usage text
 * for the same table. readCommandLine starts from the defaults and overwrites them from left to
 * right, while a failure or a help request returns a fresh CommandLine without values. usageText
 * passes defaults through quoteText, which relies on utf8SequenceLength to tell text from stray
 * bytes. Nothing here prints or exits; the outcome goes back to the caller.
 */
#include "cli/options.h"

#include <algorithm>
#include <cstdint>

namespace orvane {
namespace {

// The result points into the caller's table, so it lives no longer than that table does. Of two
// definitions with the same name the first is found.
const OptionDefinition* findOption(std::span<const OptionDefinition> options, std::string_view name) {
  for (const OptionDefinition& o : options)
    if (o.name == name) return &o;
  return nullptr;
}

CommandLine fail(std::string message) {
  CommandLine r;
  r.outcome = CommandLine::Outcome::error;
  r.error = std::move(message);
  return r;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8SequenceLength(std::string_view s) {
  // `s` must not be empty, because the first byte is read without a size check. The later bytes go
  // through cont(), so a sequence cut off by the end of the text yields 0.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  std::uint8_t b0 = byte(0);
  // 0xC0 and 0xC1 could only begin overlong forms, hence the start at 0xC2. The bytes C3 A9 give
  // 2, a lone C3 gives 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (b0 == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

CommandLine readCommandLine(std::span<const OptionDefinition> options,
                            std::span<const std::string_view> args) {
  CommandLine result;
  for (const OptionDefinition& o : options) result.values[o.name] = o.defaultValue;

  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // Not an option: reading ends, and this argument and the rest stay unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    if (arg == "--") break;

    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));

    std::size_t valueOffset = 0;
    bool hasValue = false;
    std::string_view value;
    // For "--key=a=b" the name starts at byte 2 and "=" is at 3 within it, so the offset is 6 and
    // the value "a=b". In "--key=" the value is empty but present, so the next argument is not
    // taken for it.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      // The name cannot begin with "=", so the first "=" ends it; the value may hold more.
      valueOffset = static_cast<std::size_t>(name.data() - arg.data()) + eq + 1;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const OptionDefinition* option = findOption(options, name);
    if (option == nullptr) {
      // Checked only after the table, so a defined option called "h" or "help" takes precedence.
      // Any "=value" has been cut off by now, which makes "-help=x" a help request too.
      if (name == "h" || name == "help") {
        CommandLine help;
        help.outcome = CommandLine::Outcome::help;
        return help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    // `i` is already past the option, so its own argument is i - 1. With "-name" at 0 and "v" at
    // 1, the index becomes 1, the offset stays 0 and reading resumes at 2.
    std::size_t valueArg = i - 1;
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is the value whatever it holds, even "-x" or "--".
      valueArg = i;
      value = args[i++];
    }
    // A repeated option replaces its value here but adds another source below, so the earlier
    // occurrence can still be located.
    result.values[option->name] = std::string(value);
    result.sources.push_back({option->name, valueArg, valueOffset});
  }
  return result;
}

std::string usageText(std::string_view program, std::span<const OptionDefinition> options) {
  // Sorting pointers leaves the caller's table in its own order and copies no strings.
  std::vector<const OptionDefinition*> sorted;
  for (const OptionDefinition& o : options) sorted.push_back(&o);
  // std::string compares by char_traits<char>, which orders bytes as unsigned values.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionDefinition* o : sorted) {
    out += "  -" + o->name + " string\n";
    out += "    \t" + o->usage;
    if (!o->defaultValue.empty()) out += " (default " + quoteText(o->defaultValue) + ")";
    out += '\n';
  }
  return out;
}

std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0x80) {
      std::size_t n = utf8SequenceLength(text.substr(i));
      // Only one byte is consumed, so the byte after a bad lead is judged afresh: E2 41 becomes
      // \xe2 followed by A.
      if (n == 0) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        ++i;
      } else if (n == 2 && c == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
        // U+0080..U+009F, the C1 controls.
        auto cp = static_cast<std::uint8_t>(text[i + 1]);
        out += "\\u00";
        out += kHex[cp >> 4];
        out += kHex[cp & 0xF];
        i += 2;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // The two nibbles index kHex: 0x1B gives 1 and b, written \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace orvane
