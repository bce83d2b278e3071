// pm-log-pass-bench: what each call of the change log's integration pass
// costs on the log database at a given backlog of waiting intents, so that
// a pass whose cost grows with the backlog shows which call grows.
//
//   pm-log-pass-bench URI BACKLOG [BATCH, default 8192] [ROUNDS, default 3]
//
// Fills a fresh log database (pm_log_pass_bench) with BACKLOG intents of
// creates, as writers claim them (ordered inserts of 100), every one
// decided done (its lock gone), then runs ROUNDS passes' worth of store
// calls over it: the read of BATCH intents from state.next_seq (with the
// locks' tokens and the settles), the entries' inserts, the state's move,
// the removal of the walked intents, and meanwhile one writer's claim of
// 16 more. Prints one line per call and round, in milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/connect.h"
#include "db/log_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "pm-log-pass-bench: %s\n", msg.c_str());
  std::exit(2);
}

pm::db::LogIntent CreateIntent(int64_t k) {
  pm::db::LogIntent in;
  in.kind = "create";
  in.id = "bench-" + std::to_string(k);
  in.oid = "5ae8a6c1e1382339a87a8a3f";
  in.version = 2;
  in.after = std::string(64, 'a');
  in.leaf = std::string(64, 'b');
  in.created = 1525161600123;
  in.time = "2027-01-03T00:00:00Z";
  in.holder = "bench-holder";
  in.lock = "create:" + std::to_string(k);
  in.token = "token-" + std::to_string(k);  // held by no lock: done
  in.expires_ms = 4102444800000;
  in.state = "pending";
  return in;
}

// Claims count more intents above after_seq, 100 to an insert; gives the
// highest number claimed.
int64_t Claim(const pm::db::LogStore& log, int64_t after_seq, int64_t count) {
  int64_t top = after_seq;
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min<int64_t>(100, count - done);
    std::vector<pm::db::LogIntent> intents;
    for (int64_t i = 0; i < n; ++i) intents.push_back(CreateIntent(top + 1 + i));
    std::vector<pm::db::LogIntent*> ptrs;
    for (auto& in : intents) ptrs.push_back(&in);
    for (auto& r : log.ClaimIntents(ptrs, top, [](pm::db::LogIntent&) {})) {
      if (!r) Die("claim: " + r.error().message);
      top = std::max(top, *r);
    }
    done += n;
  }
  return top;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: pm-log-pass-bench URI BACKLOG [BATCH] [ROUNDS]");
  const int64_t backlog = std::atoll(argv[2]);
  const int64_t batch = argc > 3 ? std::atoll(argv[3]) : 8192;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  auto db = pm::db::InitMGO(argv[1], "pm");
  if (!db) Die(db.error().message);
  const std::string name = "pm_log_pass_bench";
  {
    auto client = (*db)->Client();
    mongoc_database_t* d = mongoc_client_get_database(client.get(), name.c_str());
    bson_error_t error;
    if (!mongoc_database_drop(d, &error)) std::fprintf(stderr, "drop: %s\n", error.message);
    mongoc_database_destroy(d);
  }
  pm::db::LogStore log(**db, name, "bench-self");

  auto start = Clock::now();
  int64_t top = Claim(log, 0, backlog);
  std::printf("fill: %lld intents in %.0f ms\n", static_cast<long long>(backlog), MsSince(start));

  pm::db::LogState state;
  int64_t size = 0;
  for (int round = 0; round < rounds; ++round) {
    const int64_t waiting = top - state.next_seq + 1;
    start = Clock::now();
    auto intents = log.IntentsFrom(state.next_seq, batch);
    if (!intents) Die("read: " + intents.error().message);
    std::printf("round %d (backlog %lld): read %zu intents: %.1f ms\n", round,
                static_cast<long long>(waiting), intents->size(), MsSince(start));

    std::vector<int64_t> seqs;
    std::vector<std::string> texts;
    for (const auto& in : *intents) {
      seqs.push_back(in.seq);
      texts.push_back(std::string(R"({"v":2,"kind":"create","id":")") + in.id +
                      R"(","seq":)" + std::to_string(in.seq) + "}");
    }
    start = Clock::now();
    for (const auto& st : log.InsertEntries(size, seqs, texts)) {
      if (!st) Die("entries: " + st.error().message);
    }
    std::printf("round %d: insert %zu entries: %.1f ms\n", round, texts.size(), MsSince(start));

    start = Clock::now();
    top = Claim(log, top, 16);
    std::printf("round %d: a writer's claim of 16: %.1f ms\n", round, MsSince(start));

    pm::db::LogState next = state;
    next.size = size + static_cast<int64_t>(texts.size());
    next.next_seq = seqs.empty() ? state.next_seq : seqs.back() + 1;
    start = Clock::now();
    auto moved = log.AdvanceState(state, next);
    if (!moved || !*moved) Die("state did not move");
    std::printf("round %d: move the state: %.1f ms\n", round, MsSince(start));

    start = Clock::now();
    if (auto st = log.RemoveIntentsBelow(next.next_seq); !st) Die("remove: " + st.error().message);
    std::printf("round %d: remove the walked intents: %.1f ms\n", round, MsSince(start));
    state = next;
    size = next.size;
  }
  return 0;
}
