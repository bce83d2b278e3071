// The store as the log says it is, rebuilt from 1 000 000 create entries:
// the replay (each entry's text parsed and applied), then the map built
// from the state on 1 and 4 threads; the memory of the state and of the map
// counted from the allocator. Run: build/release/bench/pm-store-state-bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/hex.h"
#include "tlog/entry.h"
#include "tlog/store_state.h"

namespace {

using pm::tlog::LogEntry;
using pm::tlog::StoreState;

size_t AllocatedBytes() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// The entry of the i-th create: one record per id, as most ids hold.
std::string CreateText(uint64_t i) {
  LogEntry e;
  e.version = pm::tlog::kEntryVersion;
  e.kind = pm::tlog::EntryKind::kCreate;
  e.id = "3f1c2a9e-5b7d-4e21-9a0c-" + std::to_string(100000000000 + i);
  char oid[25];
  std::snprintf(oid, sizeof oid, "65a1b2c3%016llx", static_cast<unsigned long long>(i));
  e.oid = oid;
  e.seq = i + 1;
  e.created = 1767225600000 + static_cast<int64_t>(i);
  std::string digest(32, '\0'), leaf(32, '\0');
  for (int b = 0; b < 8; ++b) {
    digest[static_cast<size_t>(b)] = static_cast<char>((i * 0x9e3779b97f4a7c15u) >> (8 * b));
    leaf[static_cast<size_t>(b)] = static_cast<char>((i * 0xff51afd7ed558ccdu) >> (8 * b));
  }
  e.after = digest;
  e.leaf = leaf;
  e.time = "2027-01-03T00:00:00.123Z";
  return pm::tlog::FormatEntry(e);
}

void BM_StoreStateReplay(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> texts;
    texts.reserve(n);
    for (uint64_t i = 0; i < n; ++i) texts.push_back(CreateText(i));
    const size_t base = AllocatedBytes();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    StoreState s;
    for (uint64_t i = 0; i < n; ++i) {
      if (!s.ApplyText(i, texts[i])) state.SkipWithError("an entry refused");
    }
    const auto applied = std::chrono::steady_clock::now();
    const size_t with_state = AllocatedBytes();
    benchmark::DoNotOptimize(s.Map(threads).Root());
    const auto built = std::chrono::steady_clock::now();
    state.PauseTiming();
    const size_t with_map = AllocatedBytes();
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    state.counters["replay_s"] = seconds(applied - start);
    state.counters["map_build_s"] = seconds(built - applied);
    state.counters["state_MiB"] = static_cast<double>(with_state - base) / (1024.0 * 1024.0);
    state.counters["state_B_per_record"] = static_cast<double>(with_state - base) / static_cast<double>(n);
    state.counters["map_MiB"] = static_cast<double>(with_map - with_state) / (1024.0 * 1024.0);
    state.ResumeTiming();
  }
}
// Arguments: records, threads for the map's build.
BENCHMARK(BM_StoreStateReplay)
    ->Args({1000000, 1})
    ->Args({1000000, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
