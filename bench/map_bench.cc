// The map of the store at up to 1 000 000 header ids: building it from
// scratch on 1, 2 and 6 threads (its memory counted from the allocator), one
// update, one proof and its size, one verification. Run: build/release/bench/pm-map-bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "merkle/map.h"
#include "merkle/map_proof.h"

namespace {

using pm::merkle::Map;
using pm::merkle::MapEntry;

// One record per id, as most ids hold.
MapEntry Entry(uint64_t i) {
  MapEntry e;
  for (int b = 0; b < 8; ++b) e.object_id[static_cast<size_t>(11 - b)] = static_cast<uint8_t>(i >> (8 * b));
  for (int b = 0; b < 8; ++b) e.digest[static_cast<size_t>(b)] = static_cast<uint8_t>((i * 0x9e3779b97f4a7c15u) >> (8 * b));
  return e;
}

std::string Id(uint64_t i) { return "3f1c2a9e-5b7d-4e21-9a0c-" + std::to_string(100000000000 + i); }

std::vector<Map::Item> Items(int64_t n) {
  std::vector<Map::Item> items;
  items.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    items.emplace_back(Id(static_cast<uint64_t>(i)), std::vector<MapEntry>{Entry(static_cast<uint64_t>(i))});
  }
  return items;
}

size_t AllocatedBytes() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// Memory is what the allocator holds for the map once built, the items it was
// built from freed.
void BM_MapBuild(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Map::Item> items = Items(state.range(0));
    state.ResumeTiming();
    Map m = Map::Build(std::move(items), static_cast<unsigned>(state.range(1))).value();
    state.PauseTiming();
    items = {};
    items.shrink_to_fit();
    const size_t before = AllocatedBytes();
    {
      Map gone = std::move(m);
    }
    const size_t after = AllocatedBytes();
    state.counters["MiB"] = static_cast<double>(before - after) / (1024.0 * 1024.0);
    state.counters["B_per_id"] = static_cast<double>(before - after) / static_cast<double>(state.range(0));
    state.ResumeTiming();
  }
}
// Arguments: ids, threads.
BENCHMARK(BM_MapBuild)
    ->Args({100000, 1})
    ->Args({1000000, 1})
    ->Args({1000000, 2})
    ->Args({1000000, 6})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

const Map& MillionMap() {
  static const Map* m = new Map(Map::Build(Items(1000000), 6).value());
  return *m;
}

void BM_MapSet(benchmark::State& state) {
  static Map* m = new Map(Map::Build(Items(1000000), 6).value());
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t k = (i++ * 7919) % 1000000;
    benchmark::DoNotOptimize(m->Set(Id(k), {Entry(k + i), Entry(k + i + 1)}));
  }
}
BENCHMARK(BM_MapSet)->Unit(benchmark::kMicrosecond);

void BM_MapProve(benchmark::State& state) {
  const Map& m = MillionMap();
  uint64_t i = 0;
  double bytes = 0;
  for (auto _ : state) {
    const pm::merkle::MapProof p = m.Prove(Id((i++ * 7919) % 1000000));
    bytes += static_cast<double>(p.Encode().size());
    benchmark::DoNotOptimize(p.siblings.data());
  }
  state.counters["proof_bytes"] = bytes / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MapProve)->Unit(benchmark::kMicrosecond);

void BM_MapVerify(benchmark::State& state) {
  const Map& m = MillionMap();
  const pm::merkle::Hash root = m.Root();
  const pm::merkle::MapProof p = m.Prove(Id(4242));
  const std::vector<MapEntry> entries = {Entry(4242)};
  for (auto _ : state) {
    if (!pm::merkle::VerifyMapProof(root, Id(4242), entries, p)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_MapVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
