// pm-verify's log check against the service's log routes over an in-memory
// log: growth is accepted, a rollback, a fork and a forged answer are not.
#include "verify/log_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merkle/sha256.h"
#include "note/open.h"
#include "proof_fixture.h"
#include "served_log.h"
#include "tlog/checkpoint.h"
#include "tlog/hash.h"
#include "tlog/memory_log.h"

namespace pm::verify {
namespace {

TEST(LogCheckTest, FirstUseThenGrowthIsAccepted) {
  ServedLog served;
  const std::string at70 = served.GrowTo(70);
  auto first = CheckLog(served.Fetch(), TrustedKey(), std::nullopt, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->checkpoint.size, 70u);
  EXPECT_EQ(first->checkpoint_note, at70);
  EXPECT_FALSE(first->saved_size.has_value());

  served.GrowTo(300);
  // Covers a saved checkpoint older than the log (70 against 300) and one of equal size, where
  // nothing has been added.
  for (const std::string& saved : {at70, served.log.LatestCheckpoint().value()}) {
    auto grown = CheckLog(served.Fetch(), TrustedKey(), saved, std::nullopt);
    ASSERT_TRUE(grown.has_value()) << grown.error().message;
    EXPECT_EQ(grown->checkpoint.size, 300u);
  }
}

TEST(LogCheckTest, RollbackAndForksAreRefused) {
  ServedLog served;
  served.GrowTo(70);
  const std::string at300 = served.GrowTo(300);

  ServedLog restored;  // the same history, cut back to 70: an old backup
  restored.GrowTo(70);
  auto rollback = CheckLog(restored.Fetch(), TrustedKey(), at300, std::nullopt);
  ASSERT_FALSE(rollback.has_value());
  EXPECT_NE(rollback.error().message.find("rollback"), std::string::npos) << rollback.error().message;

  // The salt alters every id and so every entry, while the signature still verifies; the refusal
  // has to come from comparing the histories.
  ServedLog forked("-other");  // another history under the same key
  const std::string forked70 = forked.GrowTo(70);
  forked.GrowTo(300);
  ServedLog genuine;
  const std::string genuine70 = genuine.GrowTo(70);
  auto fork = CheckLog(forked.Fetch(), TrustedKey(), genuine70, std::nullopt);
  ASSERT_FALSE(fork.has_value());
  EXPECT_NE(fork.error().message.find("not consistent"), std::string::npos) << fork.error().message;
  // Same size, another root.
  ServedLog forked_equal("-other");
  forked_equal.GrowTo(70);
  EXPECT_FALSE(CheckLog(forked_equal.Fetch(), TrustedKey(), genuine70, std::nullopt).has_value());
  // The counterpart to the refusal above: with its own checkpoint of size 70 the same log passes,
  // so the differing root was the cause.
  EXPECT_TRUE(CheckLog(forked_equal.Fetch(), TrustedKey(), forked70, std::nullopt).has_value());
}

TEST(LogCheckTest, CheckpointsByAnotherKeyAreRefused) {
  const std::string other_key = note::GeneratePrivateKey("PeterNeumann").value();
  ServedLog impostor("", other_key.c_str());
  const std::string impostor_note = impostor.GrowTo(5);
  // Same name, another key: the refusal names both keys down to their IDs.
  auto latest = CheckLog(impostor.Fetch(), TrustedKey(), std::nullopt, std::nullopt);
  ASSERT_FALSE(latest.has_value());
  EXPECT_NE(latest.error().message.find("no signature by the key PeterNeumann+c74f20a3; it is signed by " +
                                        NameAndKeyId(impostor.signer)),
            std::string::npos)
      << latest.error().message;
  ServedLog served;
  served.GrowTo(5);
  auto v = CheckLog(served.Fetch(), TrustedKey(), impostor_note, std::nullopt);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message.find("saved state"), std::string::npos) << v.error().message;
}

// Nothing proves anything from size 0, so a size-0 checkpoint whose root is
// not the empty log's would pass every later check; it is refused, served
// or saved.
TEST(LogCheckTest, AnEmptyCheckpointMustHaveTheEmptyRoot) {
  const note::Signer signer = note::Signer::Parse(kPeterSkey).value();
  auto empty_with = [&](const tlog::Hash& root) {
    return note::SignNote(tlog::FormatCheckpoint({"PeterNeumann", 0, root, {}}), signer).value();
  };
  const std::string genuine = empty_with(tlog::EmptyRoot());
  const std::string forged = empty_with(merkle::Sha256("not the empty log"));
  auto serving = [](const std::string& checkpoint) -> LogFetch {
    return [checkpoint](const std::string& path) -> Result<HttpAnswer> {
      if (path == "checkpoint") return HttpAnswer{200, checkpoint};
      return HttpAnswer{404, ""};
    };
  };
  ServedLog grown;
  grown.GrowTo(5);
  const struct {
    const char* what;
    LogFetch fetch;
    std::optional<std::string> saved;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"empty, first use", serving(genuine), std::nullopt, nullptr},
      {"empty, again", serving(genuine), genuine, nullptr},
      {"forged empty, first use", serving(forged), std::nullopt, "checkpoint of size 0 has the root"},
      {"forged empty, saved as such", serving(forged), forged, "checkpoint of size 0 has the root"},
      {"grown from a forged empty state", grown.Fetch(), forged, "saved state: the checkpoint of size 0"},
  };
  for (const auto& c : cases) {
    auto v = CheckLog(c.fetch, TrustedKey(), c.saved, std::nullopt);
    if (c.error == nullptr) {
      EXPECT_TRUE(v.has_value()) << c.what << ": " << v.error().message;
    } else {
      EXPECT_FALSE(v.has_value()) << c.what;
      if (!v) {
        EXPECT_NE(v.error().message.find(c.error), std::string::npos) << c.what << ": " << v.error().message;
      }
    }
  }
}

TEST(LogCheckTest, AChangeIsFoundAndProvedOrRefused) {
  ServedLog served;
  served.GrowTo(300);
  // id-7 was changed at 7, 107 and 207: the latest, or the one with the digest.
  auto latest = CheckLog(served.Fetch(), TrustedKey(), std::nullopt, ChangeQuery{"id-7", std::nullopt});
  ASSERT_TRUE(latest.has_value()) << latest.error().message;
  EXPECT_EQ(latest->index, 207u);
  auto by_digest = CheckLog(served.Fetch(), TrustedKey(), std::nullopt, ChangeQuery{"id-7", RecordDigest(107)});
  ASSERT_TRUE(by_digest.has_value()) << by_digest.error().message;
  EXPECT_EQ(by_digest->index, 107u);
  EXPECT_EQ(by_digest->entry->after, RecordDigest(107));

  // Digest 108 exists in the log but belongs to id-8, so id and digest must match in the same
  // entry.
  EXPECT_FALSE(CheckLog(served.Fetch(), TrustedKey(), std::nullopt, ChangeQuery{"id-7", RecordDigest(108)}).has_value());
  // Ids stop at id-99 because of the modulo, so this one was never logged.
  EXPECT_FALSE(CheckLog(served.Fetch(), TrustedKey(), std::nullopt, ChangeQuery{"id-100", std::nullopt}).has_value());

  // A service that forges one byte of the proof, or of the entry, is caught.
  for (std::string_view forged_path : {"proof?", "tile/entries/000"}) {
    LogFetch genuine = served.Fetch();
    LogFetch forging = [&](const std::string& path) -> Result<HttpAnswer> {
      Result<HttpAnswer> r = genuine(path);
      if (r && path.starts_with(forged_path)) {
        if (forged_path == "proof?") {
          // The first hash's first Base64 digit: A <-> B.
          size_t at = r->body.find("[\"") + 2;
          // Both letters are valid Base64, so the answer stays well formed and only the hash value
          // differs.
          r->body[at] = r->body[at] == 'A' ? 'B' : 'A';
        } else {
          // The text "seq": with its quotes and colon is six characters, so adding 7 skips the
          // leading 1 and lands on the 0.
          size_t at = r->body.find("\"seq\":107") + 7;  // 107 -> 117 in the entry
          r->body[at] = '1';
        }
      }
      return r;
    };
    auto v = CheckLog(forging, TrustedKey(), std::nullopt, ChangeQuery{"id-7", RecordDigest(107)});
    EXPECT_FALSE(v.has_value()) << forged_path;
  }
}

// A replace that moved a record from one header id to another is a change
// of both: the new id's record is found by its digest, the old id's latest
// change is the move, and the moved record is not the old id's.
TEST(LogCheckTest, AMovedRecordIsFoundUnderItsNewId) {
  ServedLog served;
  served.GrowTo(10);  // id-3 created at 3
  tlog::LogEntry move{tlog::EntryKind::kReplace, "id-3", "id-moved", 10, RecordDigest(3),
                      RecordDigest(10), std::nullopt, "2026-01-02T03:04:05Z"};
  ASSERT_TRUE(served.log.Append(std::vector<std::string>{tlog::FormatEntry(move)}).has_value());
  served.written = 11;
  served.GrowTo(12);
  auto moved = CheckLog(served.Fetch(), TrustedKey(), std::nullopt,
                        ChangeQuery{"id-moved", RecordDigest(10)});
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(moved->index, 10u);
  auto latest = CheckLog(served.Fetch(), TrustedKey(), std::nullopt, ChangeQuery{"id-moved", std::nullopt});
  ASSERT_TRUE(latest.has_value()) << latest.error().message;
  EXPECT_EQ(latest->index, 10u);
  auto old_id = CheckLog(served.Fetch(), TrustedKey(), std::nullopt, ChangeQuery{"id-3", std::nullopt});
  ASSERT_TRUE(old_id.has_value()) << old_id.error().message;
  EXPECT_EQ(old_id->index, 10u);
  EXPECT_FALSE(CheckLog(served.Fetch(), TrustedKey(), std::nullopt, ChangeQuery{"id-3", RecordDigest(10)})
                   .has_value());
  auto created = CheckLog(served.Fetch(), TrustedKey(), std::nullopt, ChangeQuery{"id-3", RecordDigest(3)});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(created->index, 3u);
}

}  // namespace
}  // namespace pm::verify
