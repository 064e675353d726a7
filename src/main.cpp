// Start-up: reads the command line into the configuration, prints the banner, refuses to
// run without an endpoint and a key, installs the two routes and serves until serving
// fails or a termination signal stops it.
//
// Environment variables add to that, and change nothing while unset: ORVANE_KEY_FILE
// names a file that holds the key when -key is not given, ORVANE_METRICS_LISTEN
// (host:port) opens a second listener for the metrics page, and ORVANE_SPOOL_DIR keeps the
// items the service did not take on disk until they can be delivered. A listening socket
// handed over by the service manager (LISTEN_FDS) is served in place of -listen.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/byte_size.h"
#include "cli/key_file.h"
#include "cli/listen_fds.h"
#include "cli/options.h"
#include "config.h"
#include "health/health_handler.h"
#include "http/body_memory.h"
#include "http/inherited_listener.h"
#include "http/listen_address.h"
#include "http/server.h"
#include "log/logger.h"
#include "metrics/counters.h"
#include "metrics/metrics_page.h"
#include "relay/proxy_handler.h"
#include "relay/spool_sender.h"
#include "spool/settings.h"
#include "spool/spool.h"
#ifdef ORVANE_TEST_HOOKS
#include "http/test_hooks.h"
#endif

namespace {

using namespace orvane;

// One log line, then exit status 1 at once: nothing else runs, nothing is cleaned up.
[[noreturn]] void fatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

void writeAll(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Overwrites every key value that was read with 'x', in place in the argument memory the
// kernel shows as /proc/<pid>/cmdline (and so in ps and top). Only the bytes of the value
// change, so the arguments keep their number and lengths. The values have been copied out
// already.
void wipeKeyFromArguments(char** argv, const std::vector<ValueSource>& sources) {
  for (const ValueSource& s : sources) {
    if (s.name != "key") continue;
    char* value = argv[1 + s.arg] + s.offset;
    std::memset(value, 'x', std::strlen(value));
  }
}

// Every connection, in and out, takes a descriptor, and the usual soft limit of 1,024
// would stop the relay near a thousand clients. The soft limit goes up to the hard one,
// which only the administrator sets.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The value of an environment variable, or nothing when it is unset or empty.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// ORVANE_BODY_MEMORY_LIMIT bounds the memory that request bodies hold at once; unset or
// empty keeps the default. A value that is no size ends start-up: a typo must not leave
// the relay without the bound its operator meant to set.
void configureBodyMemory() {
  std::optional<std::string> value = environmentValue("ORVANE_BODY_MEMORY_LIMIT");
  if (!value) return;
  std::optional<std::uint64_t> limit = parseByteSize(*value);
  if (!limit) {
    fatal("invalid ORVANE_BODY_MEMORY_LIMIT \"" + *value +
          "\": expected a number of bytes, optionally followed by K, M or G");
  }
  bodyMemory().setLimit(*limit);
}

// ORVANE_SPOOL_DIR turns the spool on, bounded by ORVANE_SPOOL_MAX_BYTES and
// ORVANE_SPOOL_MAX_AGE; unset, none of them is read and nothing of the spool exists. A
// value that is no size or age, or a directory that cannot be made, locked or written,
// ends start-up.
std::unique_ptr<Spool> openSpool() {
  std::optional<std::string> directory = environmentValue("ORVANE_SPOOL_DIR");
  if (!directory) return nullptr;
  SpoolSettings settings;
  settings.directory = *directory;
  if (std::optional<std::string> value = environmentValue("ORVANE_SPOOL_MAX_BYTES")) {
    std::optional<std::uint64_t> bytes = parseByteSize(*value);
    if (!bytes) {
      fatal("invalid ORVANE_SPOOL_MAX_BYTES \"" + *value +
            "\": expected a number of bytes, optionally followed by K, M or G");
    }
    settings.maxBytes = *bytes;
  }
  if (std::optional<std::string> value = environmentValue("ORVANE_SPOOL_MAX_AGE")) {
    std::optional<std::chrono::seconds> age = parseSpoolAge(*value);
    if (!age)
      fatal("invalid ORVANE_SPOOL_MAX_AGE \"" + *value + "\": expected a number followed by s, m, h or d");
    settings.maxAge = *age;
  }
  settings.segmentBytes = segmentBytesFor(settings.maxBytes);
  std::string error;
  std::unique_ptr<Spool> spool = Spool::open(settings, error);
  if (!spool) fatal(error);
  return spool;
}

// ORVANE_METRICS_LISTEN must name a host (or nothing, for every local address) and a
// numeric port: the failure's text, or nothing when it does.
std::optional<std::string> checkMetricsAddress(const std::string& value) {
  const std::string prefix = "invalid ORVANE_METRICS_LISTEN \"" + value + "\": ";
  auto split = splitListenAddress(value);
  if (!split) return prefix + split.error();
  const std::string& port = split->port;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) == 0 || std::stoul(port) > 65535) {
    return prefix + "expected host:port with a port from 1 to 65535";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<OptionDefinition> options{
      {"key", "", "the rollbar key"},
      {"endpoint", rollbar_endpoint, "the rollbar endpoint"},
      {"listen", ":7005", "the listen endpoint"},
  };
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  CommandLine commandLine = readCommandLine(options, args);
  switch (commandLine.outcome) {
    case CommandLine::Outcome::help: writeAll(stderr, usageText(program, options)); return 0;
    case CommandLine::Outcome::error:
      writeAll(stderr, commandLine.error + "\n" + usageText(program, options));
      return 2;
    case CommandLine::Outcome::values: break;
  }
  rollbar_key = commandLine.values.at("key");
  rollbar_endpoint = commandLine.values.at("endpoint");
  std::string listen = commandLine.values.at("listen");
  wipeKeyFromArguments(argv, commandLine.sources);

  // The key from a file, unless -key was given: -key wins even when it is empty.
  std::optional<std::string> keyFileFailure;
  bool keyGiven = false;
  for (const ValueSource& s : commandLine.sources) keyGiven = keyGiven || s.name == "key";
  if (auto path = environmentValue("ORVANE_KEY_FILE"); path && !keyGiven) {
    auto key = readKeyFile(*path);
    if (key) {
      rollbar_key = std::move(*key);
    } else {
      keyFileFailure = key.error();
    }
  }
  std::optional<std::string> metricsListen = environmentValue("ORVANE_METRICS_LISTEN");

  // Each banner line is written out as soon as it is formatted.
  writeAll(stdout, "orvane version " ORVANE_VERSION "\n");
  writeAll(stdout, std::string("using rollbar key: ") + (rollbar_key.empty() ? "" : "********") + "\n");
  writeAll(stdout, "using rollbar endpoint: " + rollbar_endpoint + "\n");

  if (rollbar_endpoint.empty()) fatal("invalid rollbar endpoint");
  if (keyFileFailure) fatal(*keyFileFailure);
  if (rollbar_key.empty()) fatal("invalid rollbar key");
  if (metricsListen) {
    if (auto failure = checkMetricsAddress(*metricsListen)) fatal(*failure);
    enableCounting();
  }
  configureBodyMemory();

  // Browser pages may post items only from the origins named here; unset, the relay
  // answers no preflight and adds no cross-origin field.
  if (std::optional<std::string> origins = environmentValue("ORVANE_CORS_ORIGINS")) {
    auto policy = CorsPolicy::parse(*origins);
    if (!policy) fatal("invalid ORVANE_CORS_ORIGINS: " + policy.error());
    corsOrigins = std::move(*policy);
  }

  // A peer that closes early must give a write error, not kill the process: Asio sends
  // with MSG_NOSIGNAL, and nothing else may write to a socket without it either.
  std::signal(SIGPIPE, SIG_IGN);
  // There is nothing to reload: a SIGHUP from a reload habit must not end the relay. The
  // server notes the first one it sees.
  std::signal(SIGHUP, SIG_IGN);
  raiseDescriptorLimit();

  Router router;
  router.handle("/", proxyHandler);
  router.handle("/health", healtHandler);
#ifdef ORVANE_TEST_HOOKS
  registerTestHooks(router);
  // The test build lets a test shorten the wait for the endpoint's answer head.
  if (auto ms = environmentValue("ORVANE_TEST_ANSWER_HEAD_MS")) {
    relayClientOptions().headerTimeout = std::chrono::milliseconds(std::stol(*ms));
  }
#endif

  // A socket from the service manager replaces -listen, and the start line shows its address.
  auto listenFds = takeListenFds();
  if (!listenFds) fatal("socket activation: " + listenFds.error());
  std::optional<InheritedListener> inherited;
  if (*listenFds > 0) {
    auto taken = inheritListener(*listenFds);
    if (!taken) fatal(taken.error());
    inherited = std::move(*taken);
    listen = inherited->address;
  }

  // The spool opens (and recovers) before the start line; its thread starts once every
  // setting its sender reads is in place.
  std::unique_ptr<Spool> spool = openSpool();
  if (spool) {
    // Lives as long as the spool's thread runs, which is until the process ends.
    new SpoolSender(*spool);
    useSpool(spool.get());
    spool->run();
  }

  // The message ends in CR LF, so the logger adds no newline of its own.
  logLine("Proxy server in ascolto sulla porta " + listen + "...\r\n");
  std::optional<SideListener> metrics;
  Router metricsRoutes;
  if (metricsListen) {
    metricsRoutes = metricsRouter();
    metrics = SideListener{"metrics: ", *metricsListen, &metricsRoutes};
  }
  std::optional<std::string> failure =
      serve(listen, router, metrics ? &*metrics : nullptr, inherited ? inherited->fd : -1);
  if (spool) {
    // What waits stays on disk for the next start; the sender's exchanges get a moment to
    // end. The spool and its sender are left to the end of the process, which is near.
    spool->stop(std::chrono::seconds(2));
    (void)spool.release();
  }
  if (failure) fatal(*failure);
  return 0;
}
