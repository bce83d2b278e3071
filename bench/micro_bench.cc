// Micro-benchmarks of the CPU work behind the routes: leaf text and leaf hash,
// building trees, binding and writing a data point, the date parser and the
// router; proofs and signed heads. Run: build/release/bench/pm-micro-bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dateparse/date_parser.h"
#include "json/writer.h"
#include "merkle/content.h"
#include "merkle/head.h"
#include "merkle/proof.h"
#include "merkle/tree.h"
#include "note/ed25519.h"
#include "note/open.h"
#include "output/line_sink.h"
#include "db/data_point_document.h"
#include "records/data_point.h"
#include "server/routes.h"
#include "tlog/checkpoint.h"
#include "http/router.h"
#include "metrics/metrics.h"

namespace {

using pm::merkle::Content;
using pm::merkle::M_DataPoint;

// Discards everything: the benchmarks measure the work, not a terminal.
class NullSink : public pm::output::LineSink {
 public:
  void Write(std::string_view) override {}
};

// One stateless sink serves every benchmark that needs a LineBatch, so the lines written while
// hashing or building trees cost no terminal or file output.
NullSink null_sink;

// The leaf depends on i alone: i = 7 gives the id "bench-7" and sequence number 7. Different
// indexes therefore give different leaves, and repeated runs hash the same input.
Content MakeContent(int i) {
  M_DataPoint m;
  m.Header.ID = "bench-" + std::to_string(i);
  m.Header.AdditionalProperties.SequenceID = i;
  return Content(std::move(m));
}

std::vector<Content> MakeContents(int n) {
  std::vector<Content> cs;
  cs.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) cs.push_back(MakeContent(i));
  return cs;
}

// A typical create body, as a client sends it.
constexpr const char* kTypicalPoint =
    R"({"header":{"id":"3f1c2a9e-5b7d-4e21-9a0c-7d2e8b6f4a13",)"
    R"("creation_date_time":"2018-05-01T10:00:00.123+02:00",)"
    R"("schema_id":{"namespace":"omh","name":"heart-rate","version":{"major":1,"minor":2}},)"
    R"("acquisition_provenance":{"source_name":"wristband","source_creation_date_time":"2018-05-01T09:59:58+02:00","modality":"sensed"},)"
    R"("user_id":"test_id","additional_properties":{"sequence_id":42,"delete":0}},)"
    R"("body":{"heart_rate":{"value":72,"unit":"beats/min"},"effective_time_frame":{"date_time":"2018-05-01T10:00:00+02:00"},"temporal_relationship_to_physical_activity":"at rest","tags":["a","b",1.5,true,null]}})";

void BM_LeafText(benchmark::State& state) {
  const Content c = MakeContent(123456);
  std::string out;
  for (auto _ : state) {
    // Emptying the string keeps its storage in practice, so after the first pass the figure is for
    // writing the text and not for growing the buffer. Without it the text would pile up over the
    // iterations.
    out.clear();
    c.AppendLeafText(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LeafText);

void BM_LeafHash(benchmark::State& state) {
  const Content c = MakeContent(123456);
  // Made once, before the loop, so its construction is not timed; BM_NewTree makes one in each
  // iteration instead.
  pm::output::LineBatch out(null_sink);
  for (auto _ : state) {
    auto h = c.CalculateHash(out);
    benchmark::DoNotOptimize(h.data());
  }
}
BENCHMARK(BM_LeafHash);

void BM_NewTree(benchmark::State& state) {
  const std::vector<Content> cs = MakeContents(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // NewTree takes its leaves by move, so each iteration needs a fresh copy of cs, and the clock
    // stands still while that copy is made. The batch, the build and the release of the tree at
    // the end of the iteration are all timed.
    state.PauseTiming();
    std::vector<Content> copy = cs;
    state.ResumeTiming();
    pm::output::LineBatch out(null_sink);
    auto t = pm::merkle::NewTree(std::move(copy), out);
    if (!t) state.SkipWithError("NewTree failed");
    benchmark::DoNotOptimize(t->MerkleRoot().data());
  }
  // Counts leaves, not trees, so the items-per-second figure can be compared between sizes: 50
  // iterations at 1000 leaves count as 50000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NewTree)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A proof of the middle leaf of a tree of n leaves, and its fold.
void BM_ProveInclusion(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  pm::output::LineBatch out(null_sink);
  const pm::merkle::MerkleTree t = pm::merkle::NewTree(MakeContents(n), out).value();
  // For n = 1000 this is the leaf at index 500. The proof is asked for by hash and not by index,
  // and the tree is built before the loop, so only ProveInclusion is timed.
  const pm::merkle::Hash leaf = t.Leafs[static_cast<size_t>(n / 2)]->Hash;
  for (auto _ : state) {
    auto p = pm::merkle::ProveInclusion(t, leaf);
    benchmark::DoNotOptimize(p->root.data());
  }
}
BENCHMARK(BM_ProveInclusion)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_VerifyInclusion(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  pm::output::LineBatch out(null_sink);
  const pm::merkle::MerkleTree t = pm::merkle::NewTree(MakeContents(n), out).value();
  // The tree and the proof are made once as setup. The loop then works from the proof's own fields
  // and does not touch the tree.
  const auto p = pm::merkle::ProveInclusion(t, t.Leafs[static_cast<size_t>(n / 2)]->Hash).value();
  for (auto _ : state) {
    auto ok = pm::merkle::VerifyInclusion(p.leaf_hash, p.leaf_index, p.tree_size, p.path, p.root);
    // A rejected proof marks the run as an error, so the time of an early refusal cannot pass for
    // the cost of a full check.
    if (!ok) state.SkipWithError("the proof does not verify");
  }
}
BENCHMARK(BM_VerifyInclusion)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Signing a head (its text and the Ed25519 signature) and opening it.
std::string HeadText() {
  // All fields are fixed, so BM_SignHead and BM_VerifyHead work on the same text in every run.
  pm::merkle::TreeHead head{"localhost/pm", 100000, pm::merkle::Hash(32, 'r'),
                            "2026-01-02T03:04:05Z", {}};
  return pm::merkle::FormatHeadText(head);
}

void BM_SignHead(benchmark::State& state) {
  // The library may call a benchmark function several times while it settles the iteration count.
  // Each call makes a new key, outside the timed loop.
  const auto signer =
      pm::note::Signer::Parse(pm::note::GeneratePrivateKey("localhost/pm").value()).value();
  // Formatted once here, so the loop times SignNote alone; BM_SignCheckpoint formats its text
  // inside the loop.
  const std::string text = HeadText();
  for (auto _ : state) {
    auto note = pm::note::SignNote(text, signer);
    if (!note) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(note->data());
  }
}
BENCHMARK(BM_SignHead)->Unit(benchmark::kMicrosecond);

void BM_VerifyHead(benchmark::State& state) {
  const auto signer =
      pm::note::Signer::Parse(pm::note::GeneratePrivateKey("localhost/pm").value()).value();
  // Derived from the signer that signs the note below, because a verifier from another key pair
  // would not accept it.
  const auto verifier = signer.MakeVerifier().value();
  const std::string note = pm::note::SignNote(HeadText(), signer).value();
  for (auto _ : state) {
    auto text = pm::note::OpenNote(note, verifier);
    if (!text) state.SkipWithError("the head does not open");
    benchmark::DoNotOptimize(text->data());
  }
}
BENCHMARK(BM_VerifyHead)->Unit(benchmark::kMicrosecond);

// The change log's checkpoint: its text and the Ed25519 signature, as the
// integrator makes one per pass.
void BM_SignCheckpoint(benchmark::State& state) {
  const auto signer =
      pm::note::Signer::Parse(pm::note::GeneratePrivateKey("localhost/pm").value()).value();
  pm::tlog::Checkpoint checkpoint{"localhost/pm", 1000000, pm::tlog::Hash(32, 'r'), {}};
  for (auto _ : state) {
    auto note = pm::note::SignNote(pm::tlog::FormatCheckpoint(checkpoint), signer);
    if (!note) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(note->data());
    // Makes each pass sign a different text, with sizes 1000000, 1000001 and so on, while the root
    // stays the same.
    ++checkpoint.size;
  }
}
BENCHMARK(BM_SignCheckpoint)->Unit(benchmark::kMicrosecond);

void BM_BindDataPoint(benchmark::State& state) {
  const std::string body = kTypicalPoint;
  for (auto _ : state) {
    auto dp = pm::records::BindDataPoint(body);
    if (!dp) state.SkipWithError("bind failed");
    benchmark::DoNotOptimize(dp->Header.ID.data());
  }
  // Throughput is measured in bytes of JSON read, not in the size of the bound data point.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_BindDataPoint);

void BM_WriteJson(benchmark::State& state) {
  auto dp = pm::records::BindDataPoint(kTypicalPoint);
  // The JSON body carries only a header and a body, so the ID is set here. Doing it once keeps id
  // generation out of the loop, whereas DoCreate in bench/direct_tool.cc makes a new one for each
  // operation.
  dp->ID = pm::db::NewObjectId();
  for (auto _ : state) {
    // A new writer per iteration starts with empty output, so its setup and buffer growth are part
    // of the figure.
    pm::json::JsonWriter w;
    pm::records::WriteJson(w, *dp);
    benchmark::DoNotOptimize(w.text().data());
  }
}
BENCHMARK(BM_WriteJson);

void BM_ToDocument(benchmark::State& state) {
  auto dp = pm::records::BindDataPoint(kTypicalPoint);
  dp->ID = pm::db::NewObjectId();
  for (auto _ : state) {
    auto doc = pm::db::ToDocument(*dp);
    benchmark::DoNotOptimize(doc->get());
  }
}
BENCHMARK(BM_ToDocument);

void BM_FromDocument(benchmark::State& state) {
  auto dp = pm::records::BindDataPoint(kTypicalPoint);
  dp->ID = pm::db::NewObjectId();
  auto doc = pm::db::ToDocument(*dp);
  for (auto _ : state) {
    auto back = pm::db::DataPointFromDocument(doc->get());
    benchmark::DoNotOptimize(back.Header.ID.data());
  }
}
BENCHMARK(BM_FromDocument);

const char* const kDates[] = {
    "2018-06-01",
    "2018-05-01T10:00:00.123456789+02:00",
    "05/01/2018 10:00 PM",
    "Tue, 01 May 2018 10:00:00 GMT",
    "1527811200",
    "2018年05月01日 10:00:00",
};

void BM_ParseAny(benchmark::State& state) {
  const std::string_view text = kDates[state.range(0)];
  // The benchmark's argument is only an index into kDates, so the label puts the date text itself
  // beside the result.
  state.SetLabel(std::string(text));
  for (auto _ : state) {
    auto t = pm::dateparse::ParseAny(text);
    benchmark::DoNotOptimize(t);
  }
}
// DenseRange includes its upper end, hence the - 1: six dates give the arguments 0 to 5. A date
// added to kDates is picked up without a change here.
BENCHMARK(BM_ParseAny)->DenseRange(0, static_cast<int>(std::size(kDates)) - 1);

const pm::http::Router& ServiceRouter() {
  // Built on the first call and then shared. The lambda fills a local router with the service's
  // own routes, so the finished one can be const.
  static const pm::http::Router router = [] {
    pm::http::Router r;
    pm::server::RegisterRoutes(r);
    return r;
  }();
  return router;
}

struct MatchCase {
  const char* method;
  const char* path;
};
// The last path differs from the first only by its trailing slash. BM_RouterMatch does not check
// whether a case finds a route; it times the lookup either way.
const MatchCase kMatches[] = {
    {"GET", "/dsu/count"},
    {"GET", "/dsu/dataPoints/3f1c2a9e-5b7d-4e21-9a0c-7d2e8b6f4a13"},
    {"POST", "/dsu/dataPoints"},
    {"GET", "/nothing/here"},
    {"GET", "/dsu/count/"},
};

void BM_RouterMatch(benchmark::State& state) {
  const MatchCase& m = kMatches[state.range(0)];
  state.SetLabel(std::string(m.method) + " " + m.path);
  // Fetched before the loop so that registering the routes, which happens on the first call, is
  // not timed.
  const auto& router = ServiceRouter();
  for (auto _ : state) {
    auto r = router.Match(m.method, m.path);
    benchmark::DoNotOptimize(r.route);
  }
}
BENCHMARK(BM_RouterMatch)->DenseRange(0, static_cast<int>(std::size(kMatches)) - 1);

// What the request metrics stage adds to every request: one status counter
// (cached after its first use) and one histogram observation.
void BM_ObserveRequest(benchmark::State& state) {
  pm::metrics::Metrics m("bench");
  // The series is looked up once, under the route pattern and not a concrete id, so the loop times
  // only the observation.
  pm::metrics::RouteSeries& route = m.Route("GET", "/dsu/dataPoints/:id");
  for (auto _ : state) m.ObserveRequest(route, 200, 0.0012);
}
// Runs with 1, 2, 4 and 8 threads.
BENCHMARK(BM_ObserveRequest)->ThreadRange(1, 8);

}  // namespace

// Supplies main, which reads the --benchmark_ flags and runs the benchmarks that the BENCHMARK
// lines registered during static initialisation.
BENCHMARK_MAIN();
