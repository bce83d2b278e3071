// What a writer of the log database who is not the service stores is not
// published: an intent inserted with the driver, without the MAC the
// service's writers give theirs, takes its number as a void entry and is
// reported, while the service's own changes around it are published.
#include <string>

#include "log_fixture.h"

namespace pm::testing {
namespace {

TEST_F(LogTest, AnIntentStoredBehindTheServicesBackIsNotPublished) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("before", 1)).status, 201);
  ASSERT_TRUE(WaitIntegrated());
  // The mark: every intent from the first this process could claim on
  // must carry a MAC.
  const auto marks = FindAll(MongoUri(), log_db_, "mac");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(IntegerField(marks.front().get(), "from"), 1);

  auto handle = db::InitMGO(MongoUri(), "pm_trust_unused");
  ASSERT_TRUE(handle) << handle.error().message;
  const db::LogStore store(**handle, log_db_);
  db::LogIntent forged = UnsignedCreateIntent(State().next_seq);
  ASSERT_TRUE(store.InsertIntent(forged));
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("after", 2)).status, 201);
  ASSERT_TRUE(WaitIntegrated()) << s->Stderr();

  const auto entries = ParsedEntries(Entries());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "before");
  EXPECT_EQ(entries[1].kind, tlog::EntryKind::kVoid);
  EXPECT_EQ(entries[1].seq, static_cast<uint64_t>(forged.seq));
  EXPECT_EQ(entries[2].id, "after");
  EXPECT_TRUE(s->WaitForStderr("change log: the change " + std::to_string(forged.seq) +
                                   " (create of _id " + forged.oid +
                                   ") is not the service's own (the intent: it carries no MAC)",
                               5s))
      << s->Stderr();
  ExpectLogReplaysToStore();
}

}  // namespace
}  // namespace pm::testing
