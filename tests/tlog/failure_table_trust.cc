// The failure table's rows of a writer of the database who is not the
// service (failure_table.h): intents, settles and closed gaps stored or
// altered straight in the database, which the integrator must not publish
// as the service's changes, and marked records written or altered by other
// means, whose removal by the purge must not be published as if the log had
// known them.
#include <map>
#include <string>
#include <vector>

#include "failure_table.h"
#include "metrics/log_alarms.h"
#include "tlog/change_digests.h"
#include "tlog/intent_mac.h"

namespace pm::tlog::testing {
namespace {

// A record stored straight in the database (no lock, no intent), and the
// pending create intent a forger writes for it at seq: its lock's token
// is held by nobody, so it reads as done.
db::LogIntent ForgedCreate(World& w, const std::string& id, int64_t seq) {
  const MemoryStore forger(w.db, "forger");
  records::DataPoint dp = Point(id, 7);
  dp.ID = records::ObjectId{{9, 9, static_cast<uint8_t>(seq)}};
  EXPECT_TRUE(forger.InsertWithId(dp));
  db::LogIntent in;
  in.seq = seq;
  in.kind = "create";
  in.id = id;
  in.oid = dp.ID->Hex();
  in.version = kEntryVersion;
  w.db.With([&](MemoryDatabase::Data& d) {
    const records::DataPoint& stored = d.points.back();
    in.after = RecordDigest(stored).value_or("");
    in.leaf = LeafDigest(stored);
    in.created = CreatedMillis(stored);
  });
  in.time = "2027-01-01T00:00:00Z";
  in.holder = "forger";
  in.lock = "create:" + in.oid;
  in.token = "nobody holds this";
  in.state = "pending";
  in.expires_ms = w.NowMs() + 120'000;
  return in;
}

// The count of a series of metrics::LogAlarmText, as a scrape shows it.
int Counted(const std::string& name) {
  const std::string text = metrics::LogAlarmText();
  const std::string series = "\n" + name + " ";
  const size_t at = text.find(series);
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + series.size()));
}
int Unauthenticated() { return Counted("pm_log_unauthenticated_total"); }
int UnseenPurged() { return Counted("pm_log_purged_unseen_total"); }

// A point marked for the purge.
records::DataPoint Marked(const std::string& id, int value = 1) {
  records::DataPoint dp = Point(id, value);
  dp.Header.AdditionalProperties.Delete = 1;
  return dp;
}

// The purge of every marked point A's store holds, as db::GC runs it.
Status Purge(World& w, Process& a) {
  std::vector<records::ObjectId> marked;
  w.db.With([&](MemoryDatabase::Data& d) {
    for (const records::DataPoint& p : d.points) {
      if (p.Header.AdditionalProperties.Delete == 1) marked.push_back(*p.ID);
    }
  });
  EXPECT_FALSE(marked.empty());
  for (Status& st : a.log->RemoveMarked(marked)) {
    if (!st) return st;
  }
  a.log->FlushReleases();
  return {};
}

// Another signing key's MAC: what a process signing with another key (or
// a forger with a key of their own) would give.
std::string OtherKeysMac(const World&, const db::LogIntent& in) {
  const note::Signer other =
      note::Signer::Parse(note::GeneratePrivateKey("example.com/log").value()).value();
  return IntentMac::Derive(other).value().OfIntent(in);
}

// A create of "b" by A, then the forger's intent at 2, then a create of
// "c" by A: the number 2 is published as void, the changes around it stand.
Row ForgedIntentRow(std::string name, std::string (*mac)(const World&, const db::LogIntent&),
                    std::string why) {
  return {std::move(name),
          [mac](World& w) {
            Process& a = w.Start("A");
            EXPECT_TRUE(a.Create("b"));
            db::LogIntent in = ForgedCreate(w, "a", 2);
            in.mac = mac(w, in);
            w.db.With([&](MemoryDatabase::Data& d) { d.intents[2] = in; });
            Status st = a.Create("c");
            const int counted = Unauthenticated();
            EXPECT_EQ(a.log->IntegrateOnce(), 3u);
            EXPECT_EQ(Unauthenticated(), counted + 1);
            return st;
          },
          {.points = {"b", "a", "c"},
           .published = {"create b", "void", "create c"},
           .replays = false,  // the forged record is in the store, in no entry
           .errors_have = "the change 2 (create of _id 090902000000000000000000) is not the "
                          "service's own (the intent: " + why}};
}

}  // namespace

const std::vector<Row>& TrustRows() {
  static const std::vector<Row> rows = {
      ForgedIntentRow(
          "an intent without a MAC",
          [](const World&, const db::LogIntent&) { return std::string(); },
          "it carries no MAC"),
      ForgedIntentRow("an intent with another key's MAC", OtherKeysMac, "its MAC names the key"),
      ForgedIntentRow(
          "an intent with a made-up MAC under the service's key id",
          [](const World& w, const db::LogIntent& in) {
            std::string forged = OtherKeysMac(w, in);
            return forged.replace(0, forged.find(':'), IntentMac::Derive(w.signer)->key_id());
          },
          "its MAC does not match"),
      {"a genuine intent altered (its id renamed)",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         w.db.With([](MemoryDatabase::Data& d) { d.intents.at(1).id = "z"; });
         return Status();
       },
       {.points = {"a"},
        .published = {"void"},
        .replays = false,
        .errors_have = "(the intent: its MAC does not match)"}},
      {"a dead writer's pending intent stored as done",
       [](World& w) {
         DeadWriter(w, "a");  // its create never reached the store
         w.db.With([](MemoryDatabase::Data& d) { d.intents.at(1).state = "done"; });
         w.Start("B");
         return Status();
       },
       // The dead writer's create lock, lapsed, is left: nothing is
       // decided from an intent that fails its check.
       {.published = {"void"},
        .locks_left = 1,
        .errors_have = "(it is stored as done without a settle)"}},
      {"a forged settle of a write that never happened",
       [](World& w) {
         DeadWriter(w, "a");
         w.db.With([](MemoryDatabase::Data& d) { d.settles[1] = "done"; });
         w.Start("B");
         return Status();
       },
       {.published = {"void"}, .locks_left = 1, .errors_have = "(its settle: it carries no MAC)"}},
      {"a genuine void settle altered to done",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         w.db.Inject(Hit(Call::kReplaceByObjectId, Fault::kFail, "A"));
         EXPECT_FALSE(a.Replace("a", 2));
         w.db.With([](MemoryDatabase::Data& d) {
           EXPECT_EQ(d.settles.at(2), "void");
           d.settles.at(2) = "done";
         });
         return Status();
       },
       {.points = {"a"},
        .published = {"create a", "void"},
        .errors_have = "the change 2 (replace of _id"}},
      {"a genuine intent removed, a closed gap without a MAC in its place",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         EXPECT_TRUE(a.Replace("a", 2));
         w.db.With([&](MemoryDatabase::Data& d) {
           db::LogIntent gap;
           gap.seq = 2;
           gap.kind = "gap";
           gap.state = "void";
           gap.time = "2027-01-01T00:00:00Z";
           d.intents.at(2) = gap;
         });
         return Status();
       },
       {.points = {"a"},
        .published = {"create a", "void"},
        .replays = false,  // the replace happened; the log lacks it, and says so
        .errors_have = "the change 2 (gap of _id ) is not the service's own"}},
      {"a genuine intent removed, its number left missing",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         EXPECT_TRUE(a.Replace("a", 2));
         EXPECT_TRUE(a.Create("b"));
         w.db.With([&](MemoryDatabase::Data& d) { d.intents.erase(2); });
         // The integrator closes the number only once it has been missing
         // 15 s: two passes that far apart.
         EXPECT_TRUE(a.log->IntegrateOnce());
         w.clock.Advance(16s);
         EXPECT_TRUE(a.log->IntegrateOnce());
         return Status();
       },
       {.points = {"a", "b"},
        .published = {"create a", "void", "create b"},
        .replays = false,
        .errors_have = "the number 2 was missing for 15 s"}},
      {"a forged intent under a dead holder's lock, recovered by the next writer",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         // The forger's replace, its record written to match it, under a
         // lock of "a" whose holder is dead.
         w.db.With([&](MemoryDatabase::Data& d) {
           db::LogIntent in = d.intents.at(1);
           in.seq = 2;
           in.kind = "replace";
           in.before = in.after;
           in.mac.clear();
           in.holder = "forger";
           in.lock = "id:a";
           in.token = "forger's";
           d.intents[2] = in;
           d.locks["id:a"] = StoredLock{"forger", "forger's", w.NowMs() + 120'000};
         });
         EXPECT_TRUE(a.Replace("a", 3));  // takes the lock over: recovers 2 first
         EXPECT_EQ(w.db.Copy().settles.at(2), "void");  // recovered void, not done
         return Status();
       },
       {.points = {"a"},
        .published = {"create a", "void", "replace a"},
        .errors_have = "the change 2 (replace of _id"}},
      {"the mark of MACs removed while a process runs",
       [](World& w) {
         Process& a = w.Start("A");
         w.db.With([](MemoryDatabase::Data& d) { d.mac_from.reset(); });
         db::LogIntent in = ForgedCreate(w, "a", 1);
         w.db.With([&](MemoryDatabase::Data& d) { d.intents[1] = in; });
         return a.Create("b");
       },
       {.points = {"a", "b"},
        .published = {"void", "create b"},
        .replays = false,
        .errors_have = "(the intent: it carries no MAC)"}},
      {"the purge of a marked record the log holds",
       [](World& w) {
         Process& a = w.Start("A");
         records::DataPoint m = Marked("m");
         EXPECT_TRUE(Plain(a.log->Create(m)));
         EXPECT_TRUE(a.Create("a"));
         EXPECT_EQ(a.log->IntegrateOnce(), 2u);
         return Purge(w, a);
       },
       {.points = {"a"}, .published = {"create m", "create a", "delete m"}}},
      {"the purge of a marked record whose create is not yet published",
       [](World& w) {
         Process& a = w.Start("A");
         records::DataPoint m = Marked("m");
         EXPECT_TRUE(Plain(a.log->Create(m)));
         a.log->FlushReleases();
         return Purge(w, a);  // before any pass: the create waits
       },
       {.published = {"create m", "delete m"}}},
      {"the purge of a marked record written straight into the store",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         EXPECT_EQ(a.log->IntegrateOnce(), 1u);
         const MemoryStore forger(w.db, "forger");
         records::DataPoint m = Marked("m");
         m.ID = records::ObjectId{{7, 7, 7}};
         EXPECT_TRUE(forger.InsertWithId(m));
         const int before = UnseenPurged();
         Status st = Purge(w, a);
         EXPECT_EQ(UnseenPurged(), before + 1);
         return st;
       },
       // Removed, and published as nothing: the log never had it.
       {.points = {"a"},
        .published = {"create a"},
        .errors_have = "the purge removed _id 070707000000000000000000 (header id m), which the "
                       "log does not hold (written by other means): no entry is published"}},
      {"the purge of a marked record altered in the store",
       [](World& w) {
         Process& a = w.Start("A");
         records::DataPoint m = Marked("m");
         EXPECT_TRUE(Plain(a.log->Create(m)));
         a.log->FlushReleases();
         auto published = a.log->IntegrateOnce();
         EXPECT_EQ(published, 1u) << (published ? "" : published.error().message);
         w.db.With([](MemoryDatabase::Data& d) { d.points.at(0).Header.SchemaID.Name = "forged"; });
         return Purge(w, a);
       },
       // The log held its ObjectId: its delete keeps the log's records the
       // store's, and the line says the record removed was not the log's.
       {.published = {"create m", "delete m"},
        .errors_have = "whose record is not the one the log holds (altered by other means)"}},
      {"the mark of MACs removed and stored again higher by a restart",
       [](World& w) {
         w.KeepStateDir();
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("b"));
         w.db.Kill("A");
         // While no process runs: the mark goes, a forged intent comes.
         w.db.With([](MemoryDatabase::Data& d) { d.mac_from.reset(); });
         db::LogIntent in = ForgedCreate(w, "a", 2);
         w.db.With([&](MemoryDatabase::Data& d) { d.intents[2] = in; });
         // The next process of the folder stores a mark above it, and takes
         // the one its folder kept.
         Process& b = w.Start("B");
         EXPECT_EQ(w.db.Copy().mac_from, 3);
         EXPECT_NE(b.err.Text().find("(from number 3) is not the one kept in"), std::string::npos)
             << b.err.Text();
         return Status();
       },
       {.points = {"b", "a"},
        .published = {"create b", "void"},
        .replays = false,
        .errors_have = "the change 2 (create of _id 090902000000000000000000) is not the "
                       "service's own (the intent: it carries no MAC)"}},
      {"a process without the signing key over a log with MACs",
       [](World& w) {
         w.Start("A");
         const MemoryStore store(w.db, "keyless");
         output::CaptureSink err;
         ChangeLog keyless(store, store, ChangeLogOptions{}, err, w.clock);
         return keyless.Open();
       },
       {.fails_with = ErrorCode::kInvalidArgument}},
  };
  return rows;
}

}  // namespace pm::tlog::testing
