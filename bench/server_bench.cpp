// The server's hot paths one by one (request head, chunked body, answer head), and, with
// "--serve <host:port>", the server itself with a trivial handler, for load tests from
// outside (bench/server.sh).
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <string>

#include "http/chunked_decoder.h"
#include "http/request_head.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "http/server.h"

namespace {

using namespace orvane;

// What an SDK sends with an item, less the body.
const std::string kHead =
    "POST /api/1/item/ HTTP/1.1\r\nHost: relay.internal:7005\r\nUser-Agent: rollbar-python 1.0.0\r\n"
    "Accept: */*\r\nAccept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\n"
    "Content-Type: application/json\r\nX-Rollbar-Access-Token: 0123456789abcdef0123456789abcdef\r\n"
    "Content-Length: 1834\r\n\r\n";

void BM_ParseRequestHead(benchmark::State& state) {
  for (auto _ : state) {
    RequestHeadParser p;
    benchmark::DoNotOptimize(p.parse(kHead));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseRequestHead);

void BM_ParseAndInterpretRequestHead(benchmark::State& state) {
  for (auto _ : state) {
    RequestHeadParser p;
    p.parse(kHead);
    auto head = interpretRequestHead(p.requestLine(kHead), p.fields(kHead));
    benchmark::DoNotOptimize(head);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseAndInterpretRequestHead);

void BM_ChunkedDecode(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 16; ++i) body += "1000\r\n" + std::string(4096, 'x') + "\r\n";
  body += "0\r\n\r\n";
  for (auto _ : state) {
    ChunkedDecoder d;
    std::string_view in = body;
    std::size_t data = 0;
    while (!d.done() && !in.empty()) {
      auto step = d.decode(in, 16384);
      data += step.data.size();
      in.remove_prefix(step.consumed);
    }
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChunkedDecode);

void BM_BuildResponseHead(benchmark::State& state) {
  ResponseHeadInput in;
  in.heldBody = "{\"err\":0,\"result\":{\"id\":null,\"uuid\":\"0f1e2d3c4b5a69788796a5b4c3d2e1f0\"}}\n";
  in.bodyComplete = true;
  in.date = "Tue, 15 Dec 2026 07:00:00 GMT";
  for (auto _ : state) {
    HeaderMap fields;
    fields.set("Content-Type", "application/json");
    fields.set("X-Rate-Limit-Remaining", "4999");
    std::string out;
    benchmark::DoNotOptimize(buildResponseHead(in, fields, out));
  }
}
BENCHMARK(BM_BuildResponseHead);

// What nginx is set up with in bench/server.sh: a fixed text with a fixed type.
boost::asio::awaitable<void> hello(ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/plain");
  co_await w.write("hello\n");
}

// The same text without a type of its own: the server sniffs one from the body.
boost::asio::awaitable<void> helloSniffed(ResponseWriter& w, Request&) {
  co_await w.write("hello\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    Router router;
    router.handle("/", hello);
    router.handle("/sniffed", helloSniffed);
    std::cerr << "serving on " << argv[2] << std::endl;
    auto failure = serve(argv[2], router);
    if (failure) std::cerr << *failure << std::endl;
    return failure ? 1 : 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
