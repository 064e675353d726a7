// The command-line reader: option definitions, reading the arguments, the usage text.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// One option that takes a text value: "-name value", "-name=value", or the same with two
// dashes.
struct OptionDefinition {
  std::string name;
  std::string defaultValue;
  std::string usage;
};

// Where a value that was read lies on the command line: argument `arg` (0 is the first
// argument after the program name) from byte `offset` to the argument's end. Lets the
// caller wipe secret values from the process's argument memory.
struct ValueSource {
  std::string name;
  std::size_t arg = 0;
  std::size_t offset = 0;
};

struct CommandLine {
  enum class Outcome {
    values,  // read to its end: `values` holds the result
    help,    // -h or -help: show the usage text, exit 0
    error,   // `error` holds the message: show it and the usage text, exit 2
  };
  Outcome outcome = Outcome::values;
  // Every defined option: the last value given, else its default.
  std::map<std::string, std::string, std::less<>> values;
  // Every value read, in order, repeated options included.
  std::vector<ValueSource> sources;
  std::string error;
};

// Reads `args` (the arguments after the program name) from left to right. Reading ends
// at the first argument that is not an option ("-" and "x" among them), which stays
// unread with everything after it, or after "--". An option's value follows "=" in the
// same argument, else it is the next argument, whatever it holds. Failures: "bad flag
// syntax: <argument>" for an empty name or one beginning with "-" or "=", "flag provided
// but not defined: -<name>", "flag needs an argument: -<name>". An undefined "h" or "help"
// is a help request.
CommandLine readCommandLine(std::span<const OptionDefinition> options,
                            std::span<const std::string_view> args);

// "Usage of <program>:\n" and, for each option in ascending byte order of the names,
// "  -<name> string\n" and "    \t<usage>\n", the usage followed by ` (default "...")`
// when the default is not empty.
std::string usageText(std::string_view program, std::span<const OptionDefinition> options);

// `text` between double quotes, with a backslash before `"` and `\`, C escapes (\a \b \f
// \n \r \t \v) for those controls, \xHH for other control bytes, DEL and bytes that are
// not well-formed UTF-8, and \u00HH for the C1 controls; other characters as they are.
std::string quoteText(std::string_view text);

}  // namespace orvane
