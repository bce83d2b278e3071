// The change log's routes through Dispatch over the service's route table,
// reading an in-memory log.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "../tlog/naive_tree.h"
#include "codec/base64.h"
#include "http/dispatch.h"
#include "note/ed25519.h"
#include "note/open.h"
#include "server/handlers_log.h"
#include "server/routes.h"
#include "tlog/checkpoint.h"
#include "tlog/entry.h"
#include "tlog/memory_log.h"
#include "tlog/proof.h"

namespace pm::server {
namespace {

// The router is given the address of the log member, so a fixture must stay where it was built.
// The entries and leaf hashes are kept beside the log so that expected answers can be worked out
// without asking it.
struct LogFixture {
  // Each fixture has a fresh key, so signatures can be checked only with a verifier made from this
  // signer. The name in the key is also the first line of the checkpoint.
  note::Signer signer = note::Signer::Parse(note::GeneratePrivateKey("example.com/log").value()).value();
  tlog::MemoryLog log;
  std::vector<std::string> entries;
  std::vector<std::string> leaves;  // naive leaf hashes
  http::Router router;

  // Without a log the routes run as in a service that has none configured.
  explicit LogFixture(bool with_log = true) {
    // A null pointer stands for a service without a log; the routes are registered all the same
    // and answer 503.
    router.Use(LogInserter(with_log ? &log : nullptr));
    RegisterRoutes(router);
  }

  // Grows the log to each size and publishes a checkpoint there.
  void PublishAt(std::initializer_list<uint64_t> sizes) {
    // Sizes are totals, not steps: {70, 300} appends 70 entries and then 230. They must ascend, as
    // a size already passed adds no entries.
    for (uint64_t size : sizes) {
      std::vector<std::string> batch;
      while (entries.size() < size) {
        entries.push_back("entry " + std::to_string(entries.size()));
        leaves.push_back(tlog::naive::Leaf(entries.back()));
        batch.push_back(entries.back());
      }
      // ASSERT needs a function that returns void, and on failure it leaves only PublishAt, not
      // the calling test.
      ASSERT_TRUE(log.Append(batch).has_value());
      ASSERT_TRUE(log.Publish(signer).has_value());
    }
  }

  // Planning and executing are called directly, so no socket is involved.
  http::Response Get(const std::string& target) {
    http::Request req(http::http::verb::get, target, 11);
    const http::Plan plan = http::MakePlan(router, req);
    return http::Execute(router, plan, req, "10.1.2.3");
  }
};

std::string HeaderOf(const http::Response& r, std::string_view name) {
  auto it = r.find(name);
  // The marker keeps a missing header apart from one that is present but empty.
  return it == r.end() ? std::string("<absent>") : std::string(it->value());
}

TEST(LogRoutesTest, CheckpointIsTheSignedNoteWithShortCaching) {
  LogFixture f;
  f.PublishAt({5});
  http::Response r = f.Get("/dsu/log/checkpoint");
  ASSERT_EQ(r.result_int(), 200u);
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "text/plain; charset=utf-8");
  // The checkpoint changes with each publish, so it may be cached only briefly, while tiles are
  // marked immutable.
  EXPECT_EQ(HeaderOf(r, "Cache-Control"), "max-age=2");
  note::Verifier verifier = f.signer.MakeVerifier().value();
  std::string text = note::OpenNote(r.body(), verifier).value();
  // The signed text has three lines: the log's name, the size in decimal and the root hash in
  // Base64. The root is computed from the naive leaf hashes.
  EXPECT_EQ(text, "example.com/log\n5\n" +
                      codec::Base64Encode(tlog::naive::Mth(f.leaves, 0, 5)) + "\n");
}

TEST(LogRoutesTest, TilesAndBundlesByTheirPaths) {
  LogFixture f;
  f.PublishAt({70, 300});
  // Joins the raw hashes of the leaves from "from" up to but not including "to", which is how a
  // level 0 tile is laid out.
  auto leaf_row = [&](uint64_t from, uint64_t to) {
    std::string row;
    for (uint64_t i = from; i < to; ++i) row += f.leaves[i];
    return row;
  };
  struct Case {
    std::string path;
    unsigned status;
    std::string body;  // expected for 200
  };
  // A full tile covers 256 hashes. At size 300, tile 000 is full and 001 holds 300 - 256 = 44, so
  // it exists only as .p/44. Level 1 has one hash, the root over the first 256 leaves. The width
  // 70 is still served because a checkpoint was published at that size. A width of 256 is not
  // partial and must be asked for without .p.
  const std::vector<Case> cases = {
      {"tile/0/000", 200, leaf_row(0, 256)},
      {"tile/0/001.p/44", 200, leaf_row(256, 300)},
      {"tile/0/000.p/70", 200, leaf_row(0, 70)},  // an earlier checkpoint's
      {"tile/1/000.p/1", 200, tlog::naive::Mth(f.leaves, 0, 256)},
      {"tile/entries/001.p/44", 200, ""},
      {"tile/0/001", 404, ""},         // not full at the latest size
      {"tile/0/001.p/45", 404, ""},    // beyond the latest size
      {"tile/1/000.p/2", 404, ""},
      {"tile/0/000.p/71", 404, ""},    // never a checkpoint's size
      {"tile/0/0", 404, ""},           // outside the grammar
      {"tile/00/000", 404, ""},
      {"tile/0/000.p/256", 404, ""},
      {"tile/entries", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::Response r = f.Get("/dsu/log/" + c.path);
    EXPECT_EQ(r.result_int(), c.status) << r.body();
    if (c.status != 200) {
      EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json; charset=utf-8");
      // Refusals carry a JSON string, so the body starts with a quote.
      EXPECT_EQ(r.body().front(), '"');
      continue;
    }
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(HeaderOf(r, "Cache-Control"), "public, max-age=31536000, immutable");
    // An empty expectation means that the body is not compared here; the entry bundle is parsed
    // after the loop instead.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body(), c.body);
    }
  }
  std::vector<std::string> bundle =
      tlog::ParseEntryBundle(f.Get("/dsu/log/tile/entries/001.p/44").body()).value();
  // The bundle holds the 44 entries from index 256 to 299, in log order.
  EXPECT_EQ(bundle, std::vector<std::string>(f.entries.begin() + 256, f.entries.end()));
}

// Checks that the two numbers in the answer repeat those of the query, then returns the decoded
// hashes.
std::vector<tlog::Hash> HashesOf(const std::string& body, std::string_view first_key, uint64_t first,
                                 std::string_view second_key, uint64_t second) {
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input and needs the padding this copy provides.
  const simdjson::padded_string padded(body);
  simdjson::dom::element doc;
  EXPECT_EQ(parser.parse(padded).get(doc), simdjson::SUCCESS) << body;
  uint64_t v = 0;
  EXPECT_EQ(doc[first_key].get_uint64().get(v), simdjson::SUCCESS);
  EXPECT_EQ(v, first);
  EXPECT_EQ(doc[second_key].get_uint64().get(v), simdjson::SUCCESS);
  EXPECT_EQ(v, second);
  simdjson::dom::array array;
  EXPECT_EQ(doc["hashes"].get_array().get(array), simdjson::SUCCESS);
  std::vector<tlog::Hash> hashes;
  for (simdjson::dom::element h : array) {
    std::string_view text;
    EXPECT_EQ(h.get_string().get(text), simdjson::SUCCESS);
    // Text that is not Base64 becomes an empty hash, which leaves it to the proof check to fail.
    hashes.push_back(codec::Base64Decode(text).value_or(""));
  }
  return hashes;
}

TEST(LogRoutesTest, ProofsAsJsonVerifyAgainstTheRoots) {
  LogFixture f;
  f.PublishAt({70, 300});
  const tlog::Hash root70 = tlog::naive::Mth(f.leaves, 0, 70);
  const tlog::Hash root300 = tlog::naive::Mth(f.leaves, 0, 300);
  // The cases are a leaf against the older checkpoint of 70 after the log has grown, the last leaf
  // of 300, and the first leaf.
  for (auto [index, size, root] : {std::tuple{uint64_t{5}, uint64_t{70}, root70},
                                   std::tuple{uint64_t{299}, uint64_t{300}, root300},
                                   std::tuple{uint64_t{0}, uint64_t{300}, root300}}) {
    http::Response r =
        f.Get("/dsu/log/proof?index=" + std::to_string(index) + "&size=" + std::to_string(size));
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    // The order of the keys is checked on the raw text, since looking up members by name does not
    // show it.
    EXPECT_TRUE(r.body().starts_with("{\"index\":" + std::to_string(index) + ",\"size\":"));
    std::vector<tlog::Hash> proof = HashesOf(r.body(), "index", index, "size", size);
    EXPECT_TRUE(tlog::VerifyInclusion(index, size, f.leaves[index], proof, root).has_value());
  }
  http::Response r = f.Get("/dsu/log/consistency?old=70&new=300");
  ASSERT_EQ(r.result_int(), 200u) << r.body();
  EXPECT_TRUE(r.body().starts_with("{\"old\":70,\"new\":300,\"hashes\":["));
  std::vector<tlog::Hash> proof = HashesOf(r.body(), "old", 70, "new", 300);
  EXPECT_TRUE(tlog::VerifyConsistency(70, 300, root70, root300, proof).has_value());
  // With an old size of 0, or two equal sizes, there is nothing to prove, so the list is empty and
  // the answer is still a success.
  EXPECT_EQ(f.Get("/dsu/log/consistency?old=0&new=300").body(), "{\"old\":0,\"new\":300,\"hashes\":[]}");
  EXPECT_EQ(f.Get("/dsu/log/consistency?old=300&new=300").body(),
            "{\"old\":300,\"new\":300,\"hashes\":[]}");
}

TEST(LogRoutesTest, QueriesOutOfRangeOrMalformedAre400WithAString) {
  LogFixture f;
  f.PublishAt({70});
  // With 70 entries, a proof needs index < size <= 70, and consistency needs old <= new <= 70.
  // Numbers are plain decimal: no sign, leading zero, exponent or hex prefix. 18446744073709551616
  // is 2^64, one more than 64 bits can hold, and must not wrap to 0.
  for (const char* query : {
           "proof?index=0&size=71", "proof?index=70&size=70", "proof?index=0&size=0",
           "proof?size=5", "proof?index=1", "proof?index=-1&size=5", "proof?index=01&size=5",
           "proof?index=1e0&size=5", "proof?index=&size=5", "proof?index=1&size=+5",
           "proof?index=0&size=18446744073709551616", "proof?index=0x1&size=5",
           "consistency?old=5&new=71", "consistency?old=6&new=5", "consistency?new=5",
           "consistency?old=1&new=", "consistency?old=1&new=5x",
       }) {
    SCOPED_TRACE(query);
    http::Response r = f.Get(std::string("/dsu/log/") + query);
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json; charset=utf-8");
    // More than two characters means that there is a message between the quotes.
    EXPECT_TRUE(r.body().size() > 2 && r.body().front() == '"' && r.body().back() == '"') << r.body();
  }
}

TEST(LogRoutesTest, UnavailableLogIs503WithTheReason) {
  LogFixture f;
  // These three entries are published first, so the paths below would have data to serve and the
  // 503 comes from the unavailable state alone.
  f.PublishAt({3});
  f.log.SetUnavailable("rollback detected: the log database is older than the state file");
  for (const char* path : {"checkpoint", "tile/0/000.p/3", "proof?index=0&size=3",
                           "consistency?old=1&new=3"}) {
    SCOPED_TRACE(path);
    http::Response r = f.Get(std::string("/dsu/log/") + path);
    EXPECT_EQ(r.result_int(), 503u);
    EXPECT_EQ(r.body(), "\"rollback detected: the log database is older than the state file\"");
  }
  LogFixture none(false);
  // Equal sizes of 0 succeed on an empty log, so the 503 here shows that a missing log is noticed
  // before the query is answered.
  for (const char* path : {"checkpoint", "tile/0/000", "proof?index=0&size=1", "consistency?old=0&new=0"}) {
    SCOPED_TRACE(path);
    http::Response r = none.Get(std::string("/dsu/log/") + path);
    EXPECT_EQ(r.result_int(), 503u);
    EXPECT_EQ(r.body(), "\"the change log is not configured\"");
  }
}

// Nothing is published, so the size is 0: there is no checkpoint or tile to find (404), and a
// proof for size 1 is out of range (400). Consistency from 0 to 0 is within range and gets an
// empty list.
TEST(LogRoutesTest, BeforeTheFirstCheckpoint) {
  LogFixture f;
  EXPECT_EQ(f.Get("/dsu/log/checkpoint").result_int(), 404u);
  EXPECT_EQ(f.Get("/dsu/log/proof?index=0&size=1").result_int(), 400u);
  EXPECT_EQ(f.Get("/dsu/log/tile/0/000.p/1").result_int(), 404u);
  EXPECT_EQ(f.Get("/dsu/log/consistency?old=0&new=0").body(), "{\"old\":0,\"new\":0,\"hashes\":[]}");
}

}  // namespace
}  // namespace pm::server
