// Throughput of rewritePayload against RapidJSON 1.1 doing the comparable work (its
// Reader, numbers kept as text, into a Writer: a full parse and a compact rewrite),
// on every corpus file in bench/data, plus the peak memory one rewrite allocates (a table
// of it per file first, then as counters of each benchmark).
//
//   build/bench/payload_bench [--benchmark_filter=...]
//
// huge-custom.json is measured when present: python3 bench/data/gen.py --huge --out bench/data
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "relay/payload.h"

// While `counting` is set, every allocation is counted, so that the peak that one
// rewrite holds can be reported. Off during the timed loops, where it would only add
// cost.
namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* countedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const std::size_t size = malloc_usable_size(p);
    const std::size_t live = liveBytes.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t peak = peakBytes.load(std::memory_order_relaxed);
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  return p;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed))
    liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  return countedAlloc(n);
}
void* operator new[](std::size_t n) {
  return countedAlloc(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  countedFree(p);
}
void operator delete[](void* p) noexcept {
  countedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
  countedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  countedFree(p);
}

namespace {

constexpr std::string_view kToken = "aaaabbbbccccddddeeeeffff00001111";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The most memory that one rewrite of `body` holds at once, its result included.
// Everything it allocates is freed within the window.
std::size_t peakExtraBytes(const std::string& body) {
  liveBytes.store(0);
  peakBytes.store(0);
  counting.store(true);
  {
    auto modifiedBody = orvane::rewritePayload(body, kToken);
    benchmark::DoNotOptimize(modifiedBody);
  }
  counting.store(false);
  return peakBytes.load();
}

void rewriteBench(benchmark::State& state, const std::string& body) {
  const bool accepted = orvane::rewritePayload(body, kToken).has_value();
  const double peak = static_cast<double>(peakExtraBytes(body));
  for (auto _ : state) {
    auto modifiedBody = orvane::rewritePayload(body, kToken);
    benchmark::DoNotOptimize(modifiedBody);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["accepted"] = accepted;
  state.counters["peak_extra_bytes"] = peak;
  state.counters["peak_extra_per_body_byte"] = peak / static_cast<double>(body.size());
}

bool rapidjsonRewrite(const std::string& body, rapidjson::StringBuffer& out) {
  rapidjson::Reader reader;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  rapidjson::StringStream in(body.c_str());
  return !reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(in, writer).IsError();
}

void rapidjsonBench(benchmark::State& state, const std::string& body) {
  bool accepted;
  {
    rapidjson::StringBuffer out;
    accepted = rapidjsonRewrite(body, out);
  }
  for (auto _ : state) {
    rapidjson::StringBuffer out;
    bool ok = rapidjsonRewrite(body, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["accepted"] = accepted;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = ORVANE_BENCH_DATA;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) std::fprintf(stderr, "no corpus files in %s\n", dir.c_str());
  // Kept alive until the benchmarks have run; the benchmarks hold references.
  static std::vector<std::string> bodies;
  bodies.reserve(files.size());
  for (const auto& path : files) {
    bodies.push_back(readFile(path));
    const std::string name = path.filename().string();
    const std::string& body = bodies.back();
    benchmark::RegisterBenchmark(("rewritePayload/" + name).c_str(),
                                 [&body](benchmark::State& s) { rewriteBench(s, body); });
    benchmark::RegisterBenchmark(("rapidjson/" + name).c_str(),
                                 [&body](benchmark::State& s) { rapidjsonBench(s, body); });
  }
  // The rewrite's memory per corpus file, before the timings.
  std::printf("%-28s %12s %14s %8s\n", "file", "body bytes", "peak of one", "x body");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t peak = peakExtraBytes(bodies[i]);
    std::printf("%-28s %12zu %14zu %8.2f\n", files[i].filename().c_str(), bodies[i].size(), peak,
                static_cast<double>(peak) / static_cast<double>(bodies[i].size()));
  }
  std::printf("\n");
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
