// The intents in collections of consecutive numbers: claims and reads
// across their bounds, a collection dropped once walked whole, and the
// intents a log of an earlier version keeps in `intents`.
#include <algorithm>
#include <string>
#include <vector>

#include "db/log_documents.h"
#include "log_fixture.h"

namespace pm::testing {
namespace {

constexpr int64_t kBucket = db::LogStore::kIntentBucket;

std::vector<int64_t> SeqsOf(const std::vector<db::LogIntent>& intents) {
  std::vector<int64_t> out;
  for (const auto& in : intents) out.push_back(in.seq);
  return out;
}

std::vector<int64_t> Range(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t s = first; s <= last; ++s) out.push_back(s);
  return out;
}

// Claims count intents after after_seq, a hundred to an insert as writers
// do; gives their numbers.
std::vector<int64_t> Claim(const db::LogStore& store, int64_t after_seq, int64_t count) {
  std::vector<int64_t> out;
  while (static_cast<int64_t>(out.size()) < count) {
    const int64_t n = std::min<int64_t>(100, count - static_cast<int64_t>(out.size()));
    std::vector<db::LogIntent> intents(static_cast<size_t>(n));
    std::vector<db::LogIntent*> claims;
    for (auto& in : intents) {
      in.kind = "create";
      in.oid = "o";
      in.state = "void";  // decided: nothing else to read for them
      claims.push_back(&in);
    }
    for (const auto& r : store.ClaimIntents(claims, out.empty() ? after_seq : out.back(),
                                            [](db::LogIntent&) {})) {
      EXPECT_TRUE(r) << r.error().message;
      if (r) out.push_back(*r);
    }
  }
  return out;
}

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(LogTest, IntentsAreClaimedReadAndDroppedByRangesOfNumbers) {
  auto db = db::InitMGO(MongoUri(), "pm_intents_unused");
  ASSERT_TRUE(db) << db.error().message;
  // An earlier version's intents 1 to 3, still to be walked.
  for (int64_t seq = 1; seq <= 3; ++seq) {
    db::LogIntent old;
    old.seq = seq;
    old.kind = "create";
    old.oid = "legacy" + std::to_string(seq);
    old.state = "void";
    std::vector<db::Bson> doc;
    doc.push_back(db::IntentDocument(old));
    InsertAll(MongoUri(), log_db_, "intents", doc);
  }
  const db::LogStore store(**db, log_db_);

  // Claims start above them and run on across a collection's bound.
  const int64_t top = 2 * kBucket + 5;
  EXPECT_EQ(Claim(store, 0, top - 3), Range(4, top));
  auto max = store.MaxSeq();
  ASSERT_TRUE(max) << max.error().message;
  EXPECT_EQ(*max, top);

  // Read whole, and from within, up to the limit.
  auto all = store.IntentsFrom(1, 4 * kBucket);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(SeqsOf(*all), Range(1, top));
  EXPECT_EQ((*all)[0].oid, "legacy1");
  auto some = store.IntentsFrom(kBucket - 2, 5);
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_EQ(SeqsOf(*some), Range(kBucket - 2, kBucket + 2));

  // Walked past the first collection: it and the earlier version's go, the
  // one the walk is in stays whole.
  ASSERT_TRUE(store.RemoveIntentsBelow(kBucket + 10));
  std::vector<std::string> names = CollectionNames(MongoUri(), log_db_);
  EXPECT_FALSE(Holds(names, "intents"));
  EXPECT_FALSE(Holds(names, "intents_0"));
  EXPECT_TRUE(Holds(names, "intents_1"));
  EXPECT_TRUE(Holds(names, "intents_2"));
  auto rest = store.IntentsFrom(kBucket + 10, 4 * kBucket);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(SeqsOf(*rest), Range(kBucket + 10, top));
  auto kept = store.GetIntent(kBucket + 20);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_TRUE(kept->has_value());

  // A claim that lands below the walk (a writer that saw an old state)
  // leaves a collection again; the next removal takes it too.
  EXPECT_EQ(Claim(store, 0, 1), std::vector<int64_t>{1});
  ASSERT_TRUE(Holds(CollectionNames(MongoUri(), log_db_), "intents_0"));
  ASSERT_TRUE(store.RemoveIntentsBelow(kBucket + 10));
  names = CollectionNames(MongoUri(), log_db_);
  EXPECT_FALSE(Holds(names, "intents_0"));
  EXPECT_TRUE(Holds(names, "intents_1"));
  auto empty = store.Empty();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_FALSE(*empty);
}

}  // namespace
}  // namespace pm::testing
