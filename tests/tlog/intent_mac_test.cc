// The MACs of intents and settles (tlog/intent_mac.h): every field an
// entry or a decision follows from is covered, fields cannot trade bytes,
// and every process signing with the same key makes and checks the same
// MACs.
#include "tlog/intent_mac.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pm::tlog {
namespace {

// Proves the MACs by sealing a good record, checking that it passes, then altering it and
// expecting a refusal. CheckIntent and CheckSettle return nullopt for a match and otherwise a
// reason, and the tests compare the exact text, so rewording a reason breaks them. An intent's MAC
// has to be made first, because a settle's MAC is computed over it. Signers are generated afresh
// on each call under one name, so two of them differ in key but not in name.
note::Signer NewSigner() {
  return note::Signer::Parse(note::GeneratePrivateKey("example.com/log").value()).value();
}

// A pending replace that moves a to b, and so holds two locks. The fields altered below have
// values here, because clearing an empty one would change nothing and the check would pass. The
// MAC is left for the caller to fill in.
db::LogIntent Replace() {
  db::LogIntent in;
  in.seq = 7;
  in.kind = "replace";
  in.id = "a";
  in.to = "b";
  in.oid = "0123456789abcdef01234567";
  in.version = 2;
  in.before = std::string(64, '1');
  in.after = std::string(64, '2');
  in.leaf = std::string(64, '3');
  in.created = 1'525'161'600'123;
  in.time = "2027-01-03T00:00:00Z";
  in.holder = "p-1";
  in.lock = "id:a";
  in.token = "t";
  in.also_lock = "id:b";
  in.also_token = "u";
  in.expires_ms = 1'800'000'120'000;
  in.state = "pending";
  return in;
}

TEST(IntentMacTest, EveryFieldIsCovered) {
  const auto mac = IntentMac::Derive(NewSigner()).value();
  struct Change {
    const char* field;
    std::function<void(db::LogIntent&)> change;
  };
  // A row must really change the value set in Replace(). The last two keep the joined bytes equal:
  // "a" and "b" become "ab" and "", "id:a" and "t" become "id:at" and "". A MAC over plainly
  // joined fields would miss both.
  const std::vector<Change> changes = {
      {"seq", [](db::LogIntent& in) { in.seq = 8; }},
      {"kind", [](db::LogIntent& in) { in.kind = "delete"; }},
      {"id", [](db::LogIntent& in) { in.id = "z"; }},
      {"to", [](db::LogIntent& in) { in.to.clear(); }},
      {"oid", [](db::LogIntent& in) { in.oid[0] = 'f'; }},
      {"version", [](db::LogIntent& in) { in.version = 1; }},
      {"before", [](db::LogIntent& in) { in.before[5] = '9'; }},
      {"after", [](db::LogIntent& in) { in.after[63] = '9'; }},
      {"leaf", [](db::LogIntent& in) { in.leaf.clear(); }},
      {"created", [](db::LogIntent& in) { in.created.reset(); }},
      {"created's value", [](db::LogIntent& in) { *in.created += 1; }},
      {"time", [](db::LogIntent& in) { in.time = "2027-01-03T00:00:01Z"; }},
      {"holder", [](db::LogIntent& in) { in.holder = "p-2"; }},
      {"lock", [](db::LogIntent& in) { in.lock = "id:c"; }},
      {"token", [](db::LogIntent& in) { in.token = "v"; }},
      {"also_lock", [](db::LogIntent& in) { in.also_lock.clear(); }},
      {"also_token", [](db::LogIntent& in) { in.also_token = "w"; }},
      {"expires", [](db::LogIntent& in) { in.expires_ms += 1; }},
      // Bytes moved from one field to its neighbour.
      {"id and to", [](db::LogIntent& in) { in.id = "ab"; in.to = ""; }},
      {"lock and token", [](db::LogIntent& in) { in.lock = "id:at"; in.token = ""; }},
  };
  db::LogIntent genuine = Replace();
  genuine.mac = mac.OfIntent(genuine);
  // Without this check a MAC that matched nothing would pass the whole loop below.
  ASSERT_EQ(mac.CheckIntent(genuine), std::nullopt);
  for (const Change& c : changes) {
    // Copied anew from the genuine intent, so changes do not add up, and the old MAC travels along
    // with the altered field.
    db::LogIntent altered = genuine;
    c.change(altered);
    EXPECT_EQ(mac.CheckIntent(altered), "its MAC does not match") << c.field;
  }
  // The state it is read in is not part of it: a settle or the lock's
  // release decides that.
  db::LogIntent decided = genuine;
  decided.state = "done";
  EXPECT_EQ(mac.CheckIntent(decided), std::nullopt);
}

// A head's intent is stored done: its tree size, log size and root (its
// after) are covered, and it cannot be passed off as another kind.
TEST(IntentMacTest, AHeadsSizesAndRootAreCovered) {
  const auto mac = IntentMac::Derive(NewSigner()).value();
  db::LogIntent head;
  head.seq = 9;
  head.kind = "head";
  head.version = 2;
  head.after = std::string(64, '4');
  head.tree_size = 3;
  head.log_size = 6;
  head.time = "2027-01-03T00:00:00Z";
  head.holder = "p-1";
  head.expires_ms = 1'800'000'120'000;
  head.state = "done";
  head.mac = mac.OfIntent(head);
  ASSERT_EQ(mac.CheckIntent(head), std::nullopt);
  // Dropping the log size is tried apart from changing it from 6 to 5: an absent value must not
  // pass for a present one.
  const std::vector<std::pair<const char*, std::function<void(db::LogIntent&)>>> changes = {
      {"tree size", [](db::LogIntent& in) { in.tree_size = 4; }},
      {"log size", [](db::LogIntent& in) { in.log_size = 5; }},
      {"no log size", [](db::LogIntent& in) { in.log_size.reset(); }},
      {"root", [](db::LogIntent& in) { in.after[0] = '5'; }},
      {"kind", [](db::LogIntent& in) { in.kind = "create"; }},
  };
  for (const auto& [field, change] : changes) {
    db::LogIntent altered = head;
    change(altered);
    EXPECT_EQ(mac.CheckIntent(altered), "its MAC does not match") << field;
  }
}

TEST(IntentMacTest, ASettleIsBoundToItsIntentItsNumberAndItsState) {
  const auto mac = IntentMac::Derive(NewSigner()).value();
  db::LogIntent in = Replace();
  in.mac = mac.OfIntent(in);
  // Set after the MAC was made, which stays valid because the state is not covered. CheckSettle
  // takes the state from the intent, so it must agree with the one given to OfSettle.
  in.state = "void";
  const std::string settle = mac.OfSettle(in.seq, "void", in.mac);
  EXPECT_EQ(mac.CheckSettle(in, settle), std::nullopt);
  db::LogIntent done = in;
  done.state = "done";
  EXPECT_EQ(mac.CheckSettle(done, settle), "its MAC does not match");
  db::LogIntent other = in;
  other.seq = 8;
  // The MAC is made again for number 8, so this intent is genuine in itself. It is refused because
  // the settle belongs to number 7 and its MAC.
  other.mac = mac.OfIntent(other);
  EXPECT_EQ(mac.CheckSettle(other, settle), "its MAC does not match");
}

TEST(IntentMacTest, TheSameKeyMakesTheSameMacsAnotherKeyIsNamed) {
  const note::Signer signer = NewSigner();
  const auto first = IntentMac::Derive(signer).value();
  const auto again = IntentMac::Derive(signer).value();  // another process, or after a restart
  const auto other = IntentMac::Derive(NewSigner()).value();
  db::LogIntent in = Replace();
  in.mac = first.OfIntent(in);
  EXPECT_EQ(again.CheckIntent(in), std::nullopt);
  EXPECT_EQ(first.key_id(), note::KeyIdHex(signer.key_id()));
  // The key id in front of the colon lets a check tell a foreign key from altered content, and so
  // give the separate reason expected below.
  EXPECT_TRUE(in.mac.starts_with(first.key_id() + ":")) << in.mac;
  EXPECT_EQ(other.CheckIntent(in),
            "its MAC names the key " + first.key_id() + ", not this process's " + other.key_id());
  // An empty MAC is refused with a reason of its own and does not count as a match. This comes
  // last because the checks above need the MAC.
  in.mac.clear();
  EXPECT_EQ(first.CheckIntent(in), "it carries no MAC");
}

}  // namespace
}  // namespace pm::tlog
