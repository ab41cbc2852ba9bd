// Decoding a router's answer envelope around a full routing table (about a
// million routes, 74 MB of text): the text decoder against the general one
// that builds a tree, and the parse of the routes from the decoded text.
// Run by hand:
//   cmake -S . -B build -DQB_BUILD_BENCH=ON && cmake --build build --target decode_bench
//   ./build/decode_bench
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/vyos/client.hpp"
#include "core/vyos/decode.hpp"
#include "views/parse.hpp"

namespace {

const std::string& table() {
  static const std::string text = [] {
    std::string t = "Codes: K - kernel route, C - connected, S - static, B - BGP\n\n";
    for (int i = 0; i < 1000000; ++i) {
      t += fmt::format("B>* {}.{}.{}.0/24 [20/0] via 192.0.2.{}, eth{}, weight 1, 1w2d03h\n", 1 + i / 65536,
                       (i / 256) % 256, i % 256, 1 + i % 250, i % 4);
    }
    return t;
  }();
  return text;
}

const std::string& envelope() {
  static const std::string body = [] {
    qb::json doc = qb::json::object();
    doc["success"] = true;
    doc["data"] = table();
    doc["error"] = nullptr;
    return doc.dump();
  }();
  return body;
}

void BM_DecodeText(benchmark::State& state) {
  const std::string& body = envelope();
  for (auto _ : state) {
    // As the transport hands it over: the body after the lead, in a buffer of its own.
    std::string buffer;
    buffer.reserve(256 + body.size() + 64);
    buffer.assign(256, ' ');
    buffer += body;
    qb::RouterReply<qb::vyosResponse> r = qb::decodeAnswer(200, buffer, 256);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeTree(benchmark::State& state) {
  const std::string& body = envelope();
  for (auto _ : state) {
    qb::RouterReply<qb::vyosResponse> r = qb::decodeVyOSTree(200, body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// The routes of a text that has just arrived: the records' memory is new.
void BM_RouteListing(benchmark::State& state) {
  auto text = std::make_shared<const std::string>(table());
  for (auto _ : state) {
    qb::views::RouteListing listing(text);
    benchmark::DoNotOptimize(listing.routes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}
BENCHMARK(BM_RouteListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
