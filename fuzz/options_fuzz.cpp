// The command-line reader over arbitrary arguments (the fuzz bytes split at NUL, as the
// kernel hands them to a process). Every value it reports must lie where it says, since
// start-up overwrites the key there. The listen value then goes to the address splitter.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "http/listen_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<orvane::OptionDefinition> kOptions{
      {"endpoint", "https://api.rollbar.com/api/1/item/", "the rollbar endpoint"},
      {"key", "", "the rollbar key"},
      {"listen", ":7005", "the listen endpoint"},
  };
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!in.empty()) {
    std::size_t nul = in.find('\0');
    args.push_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }

  orvane::CommandLine r = orvane::readCommandLine(kOptions, args);
  switch (r.outcome) {
    case orvane::CommandLine::Outcome::values: {
      if (r.values.size() != kOptions.size()) __builtin_trap();
      for (const auto& s : r.sources) {
        if (s.arg >= args.size() || s.offset > args[s.arg].size()) __builtin_trap();
      }
      for (const auto& o : kOptions) {
        // The stored value is the one at the last place the option was read.
        const orvane::ValueSource* last = nullptr;
        for (const auto& s : r.sources)
          if (s.name == o.name) last = &s;
        std::string_view want =
            last ? args[last->arg].substr(last->offset) : std::string_view(o.defaultValue);
        if (r.values.at(o.name) != want) __builtin_trap();
      }
      // The listen value is taken apart next; a failure must say why.
      auto listen = orvane::splitListenAddress(r.values.at("listen"));
      if (!listen && listen.error().empty()) __builtin_trap();
      break;
    }
    case orvane::CommandLine::Outcome::error:
      if (r.error.empty()) __builtin_trap();
      break;
    case orvane::CommandLine::Outcome::help: break;
  }
  if (!args.empty()) (void)orvane::usageText(args[0], kOptions);
  (void)orvane::quoteText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
