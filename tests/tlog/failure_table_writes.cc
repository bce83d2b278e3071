// The failure table's rows of the writers' steps (failure_table.h).
#include <map>
#include <string>
#include <vector>

#include "failure_table.h"
#include "tlog/change_digests.h"

namespace pm::tlog::testing {

// Builds, on the first call, the table of writer scenarios and returns the same rows from then on.
// A row joins a name, a lambda that drives a World and returns the Status under test, and the
// outcome expected of it: error code, stored points, published entries and locks left. Lambdas
// bring about trouble in two ways: w.db.With plants another process's records straight into the
// data, and w.db.Inject arms a fault, which has to come before the call meant to hit it but after
// any setup call that must succeed. EXPECTs inside a lambda catch states that later steps change
// again, such as a lock kept for a while.
const std::vector<Row>& WriteRows() {
  static const std::vector<Row> rows = {
      {"an entry past the bound",
       [](World& w) { return w.Start("A").Create(std::string(70'000, 'x')); },
       {.fails_with = ErrorCode::kInvalidArgument, .never = {Call::kInsertLocks}}},
      {"a replace of an id that is not UTF-8",
       [](World& w) {
         Process& a = w.Start("A");
         // The byte 0xff occurs in no UTF-8 text. The replace's status is held back until the
         // delete has been tried too: if the delete succeeds, an OK Status is returned and the row
         // fails, so both calls must refuse the id.
         Status st = Plain(a.log->Replace("\xff", Point("a")));
         return a.log->Delete("\xff") ? Status() : st;
       },
       {.fails_with = ErrorCode::kNotFound, .never = {Call::kInsertLocks}}},
      {"an intent no entry can stand for",
       [](World& w) {
         w.db.With([](MemoryDatabase::Data& d) {
           // The intent is planted under number 1, with a token that matches no stored lock. The
           // log has to publish a void in its place and carry on, so that the create of b still
           // gets its entry after it.
           db::LogIntent odd;
           odd.seq = 1;
           odd.kind = "rename";
           odd.id = "a";
           odd.state = "pending";
           odd.token = "released long ago";
           d.intents[1] = odd;
         });
         return w.Start("A").Create("b");
       },
       {.points = {"b"},
        .published = {"void", "create b"},
        .errors_have = "is left out of the log"}},
      {"the lock held by another live writer past 30 s",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         w.db.With([&](MemoryDatabase::Data& d) {
           // B counts as live for an hour (3'600'000 ms) and its lock stands for two minutes
           // (120'000 ms), so both outlast the 30 s wait. The one lock left at the end is B's, and
           // A's replace publishes nothing.
           d.processes["B"] = w.NowMs() + 3'600'000;
           d.locks["id:a"] = StoredLock{"B", "b's token", w.NowMs() + 120'000};
         });
         return a.Replace("a", 2);
       },
       {.fails_with = ErrorCode::kUnavailable,
        .points = {"a"},
        .published = {"create a"},
        .locks_left = 1}},
      {"a create of an id whose lock another live writer holds",
       [](World& w) {
         Process& a = w.Start("A");
         w.db.With([&](MemoryDatabase::Data& d) {
           d.processes["B"] = w.NowMs() + 3'600'000;
           d.locks["id:a"] = StoredLock{"B", "b's token", w.NowMs() + 120'000};
         });
         // The lock on id:a holds off neither create. The same id is stored twice, with one entry
         // for each, and the lock left over is B's.
         EXPECT_TRUE(a.Create("a"));
         return a.Create("a", 2);  // creates take no lock of their id
       },
       {.points = {"a", "a"}, .published = {"create a", "create a"}, .locks_left = 1}},
      {"a drop while a live writer's create holds its lock",
       [](World& w) {
         Process& a = w.Start("A");
         w.db.With([&](MemoryDatabase::Data& d) {
           d.processes["B"] = w.NowMs() + 3'600'000;
           // This key carries an object id, not an id:a style name. The drop has to respect a
           // create's lock too, although no point is stored yet.
           d.locks["create:0123456789abcdef01234567"] =
               StoredLock{"B", "b's token", w.NowMs() + 120'000};
         });
         return Plain(a.log->Drop());
       },
       {.fails_with = ErrorCode::kUnavailable, .locks_left = 1}},
      {"a dead writer's create with no later change of its id",
       [](World& w) {
         // Nobody changes the id afterwards, so no taker of the lock settles the dead create. The
         // void must come from integration alone, and the OK Status returned below says nothing
         // about a write.
         DeadWriter(w, "a");
         w.Start("B");
         return Status();
       },
       {.published = {"void"}}},
      {"a drop under way past 30 s",
       [](World& w) {
         Process& a = w.Start("A");
         w.db.With([&](MemoryDatabase::Data& d) {
           d.processes["B"] = w.NowMs() + 3'600'000;
           // The key is one fixed name, not tied to an id, so a create is held off although nobody
           // holds a lock of its own.
           d.locks["drop"] = StoredLock{"B", "b's token", w.NowMs() + 120'000};
         });
         return a.Create("a");
       },
       {.fails_with = ErrorCode::kUnavailable, .locks_left = 1}},
      {"the lock insert fails",
       [](World& w) {
         Process& a = w.Start("A");
         // The fault is tied to process A. The create fails before it claims a number, so the row
         // lists no published entry, unlike the failed claim further down, which leaves a void.
         w.db.Inject(Hit(Call::kInsertLocks, Fault::kFail, "A"));
         return a.Create("a");
       },
       {.fails_with = ErrorCode::kUnavailable}},
      {"the lock insert lands unseen",
       [](World& w) {
         Process& a = w.Start("A");
         // With kReplyLost the write takes effect but the caller sees an error. A cannot tell this
         // from a failed insert, so it must treat the lock as possibly its own.
         w.db.Inject(Hit(Call::kInsertLocks, Fault::kReplyLost, "A"));
         Status st = a.Create("a");
         EXPECT_EQ(w.db.Copy().locks.size(), 1u);  // kept until the database answers
         return st;
       },
       {.fails_with = ErrorCode::kUnavailable}},
      {"the before-read fails",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         // Armed after the first create, so it strikes the replace. The replace stops before
         // claiming a number: its failure adds no void to the log.
         w.db.Inject(Hit(Call::kFindOwned, Fault::kFail, "A"));
         return a.Replace("a", 2);
       },
       {.fails_with = ErrorCode::kUnavailable, .points = {"a"}, .published = {"create a"}}},
      {"the intent claim fails",
       [](World& w) {
         Process& a = w.Start("A");
         // A failed claim still ends in a published void, and the data write kInsertEachWithId
         // must not even be tried, since no change may land without its intent.
         w.db.Inject(Hit(Call::kClaimIntents, Fault::kFail, "A"));
         return a.Create("a");
       },
       {.fails_with = ErrorCode::kUnavailable, .published = {"void"}, .never = {Call::kInsertEachWithId}}},
      {"the intent lands unseen and reads back as the writer's own",
       [](World& w) {
         Process& a = w.Start("A");
         w.db.Inject(Hit(Call::kClaimIntents, Fault::kReplyLost, "A"));
         Status st = a.Create("a");
         // Read straight after the create returns: the writer itself has already settled number 1
         // as void, without waiting for an integrator.
         EXPECT_EQ(w.db.Copy().settles, (std::map<int64_t, std::string>{{1, "void"}}));
         return st;
       },
       {.fails_with = ErrorCode::kUnavailable, .published = {"void"}}},
      {"the intent lands unseen and cannot be read back",
       [](World& w) {
         Process& a = w.Start("A");
         w.db.Inject(Hit(Call::kClaimIntents, Fault::kReplyLost, "A"));
         // The second fault takes away the read that would tell A whether its claim landed. The
         // void is therefore published later than in the row before, where A could decide at once.
         w.db.Inject(Hit(Call::kGetIntent, Fault::kFail, "A"));
         Status st = a.Create("a");
         EXPECT_EQ(w.db.Copy().locks.size(), 1u);  // kept: the change is undecided
         return st;
       },
       {.fails_with = ErrorCode::kUnavailable, .published = {"void"}}},
      {"the data write is refused",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         // The stored point stays as it was, so number 2 is settled as void: the log must not show
         // a replace that did not happen.
         w.db.Inject(Hit(Call::kReplaceByObjectId, Fault::kFail, "A"));
         return a.Replace("a", 2);
       },
       {.fails_with = ErrorCode::kUnavailable, .points = {"a"}, .published = {"create a", "void"}}},
      {"the data write lands, its reply lost",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         // The caller is told kUnavailable although the point did change. The log follows the
         // store, not the answer, and publishes the replace.
         w.db.Inject(Hit(Call::kReplaceByObjectId, Fault::kReplyLost, "A"));
         return a.Replace("a", 2);
       },
       {.fails_with = ErrorCode::kUnavailable,
        .points = {"a"},
        .published = {"create a", "replace a"}}},
      {"the data write fails and the store cannot be read",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         w.db.Inject(Hit(Call::kReplaceByObjectId, Fault::kReplyLost, "A"));
         // Without this read A cannot learn whether its replace landed. It did, so once the change
         // can be settled the entry must be a replace and not a void.
         w.db.Inject(Hit(Call::kGetByObjectId, Fault::kFail, "A"));
         Status st = a.Replace("a", 2);
         EXPECT_EQ(w.db.Copy().locks.size(), 1u);  // kept until it can settle
         return st;
       },
       {.fails_with = ErrorCode::kUnavailable,
        .points = {"a"},
        .published = {"create a", "replace a"}}},
      {"the writer dies between intent and data write",
       [](World& w) {
         DeadWriter(w, "a");
         // 16 s is just past the 15 s after which a silent process's heartbeat is old, so B may
         // settle what A left. One point remains, B's, as A never wrote its own.
         w.clock.Advance(16s);
         return w.Start("B").Create("a", 2);
       },
       {.points = {"a"}, .published = {"void", "create a"}}},
      {"the writer dies between data write and unlock",
       [](World& w) {
         Process& a = w.Start("A");
         // kCrashAfter lets the insert land and then kills A, so the create reports failure while
         // the point is stored. B's replace must first settle it as done, or the log would show a
         // replace of an id never created.
         w.db.Inject(Hit(Call::kInsertEachWithId, Fault::kCrashAfter, "A"));
         EXPECT_FALSE(a.Create("a"));
         w.clock.Advance(16s);
         return w.Start("B").Replace("a", 2);
       },
       {.points = {"a"}, .published = {"create a", "replace a"}}},
      {"the writer dies after its answer, before its release",
       [](World& w) {
         Process& a = w.Start("A");
         w.db.Inject(Hit(Call::kUnlockAll, Fault::kCrash, "A"));
         // The status is taken before B starts, because A's create must succeed even though A dies
         // at the unlock.
         Status st = a.Create("a");
         w.Start("B");  // integrates once A's heartbeat is 15 s old
         return st;
       },
       // The integrator that decides a create lets its lock go.
       {.points = {"a"}, .published = {"create a"}}},
      {"the unlock fails after the data write",
       [](World& w) {
         Process& a = w.Start("A");
         w.db.Inject(Hit(Call::kUnlockAll, Fault::kFail, "A"));
         Status st = a.Create("a");
         // The failed unlock does not fail the create. The lock is still there at this moment but
         // must be gone by the end, as the row lists none left.
         EXPECT_EQ(w.db.Copy().locks.size(), 1u);
         return st;
       },
       {.points = {"a"}, .published = {"create a"}}},
      {"the unlock lands, its reply lost",
       [](World& w) {
         Process& a = w.Start("A");
         w.db.Inject(Hit(Call::kUnlockAll, Fault::kReplyLost, "A"));
         return a.Create("a");
       },
       {.points = {"a"}, .published = {"create a"}}},
      {"a kept lock lapses while its unlock keeps failing",
       [](World& w) {
         Process& a = w.Start("A");
         // Unlike a single hit, times = -1 keeps the fault in place, so A's later attempts to
         // unlock fail too.
         w.db.Inject({.call = Call::kUnlockAll,
                      .fault = Fault::kFail,
                      .process = "A",
                      .times = -1});
         EXPECT_TRUE(a.Create("a"));
         // A lives on; its lock lapses after 120 s and another writer takes it.
         w.clock.Advance(121s);
         // The clock jump would also make A look dead. A fresh heartbeat an hour ahead keeps it
         // alive, so the row tests a lapsed lock and not a dead process.
         EXPECT_TRUE(a.store.Heartbeat("A", w.NowMs() + 3'600'000));
         a.log->DecideUndecided();
         return w.Start("B").Replace("a", 2);
       },
       // A's create lock, lapsed, stays while A's deletes fail: it holds
       // nobody off, since no other change takes its key.
       {.points = {"a"}, .published = {"create a", "replace a"}, .locks_left = 1}},
      {"the process dies with kept locks",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         w.db.Inject(Hit(Call::kReplaceByObjectId, Fault::kFail, "A"));
         w.db.Inject(Hit(Call::kGetByObjectId, Fault::kFail, "A"));
         EXPECT_FALSE(a.Replace("a", 2));
         // A dies with its replace undecided and the lock kept. After 16 s B settles that replace
         // as void, since the refused write never landed, and then makes its own.
         w.db.Kill("A");
         w.clock.Advance(16s);
         return w.Start("B").Replace("a", 3);
       },
       {.points = {"a"}, .published = {"create a", "void", "replace a"}}},
      {"a taker dies after settling, before replacing the token",
       [](World& w) {
         DeadReplacer(w, "a");
         w.clock.Advance(16s);
         Process& b = w.Start("B");
         w.db.Inject(Hit(Call::kTakeOverLock, Fault::kCrash, "B"));
         EXPECT_FALSE(b.Replace("a", 3));
         // The dead replace had number 2, after the create's 1. B has settled it but died before
         // the lock changed hands, so C meets a settled intent under an old lock and must not add
         // a second void.
         EXPECT_EQ(w.db.Copy().settles, (std::map<int64_t, std::string>{{2, "void"}}));
         w.clock.Advance(16s);
         return w.Start("C").Replace("a", 4);
       },
       {.points = {"a"}, .published = {"create a", "void", "replace a"}}},
      {"two takers of one lock at once",
       [](World& w) {
         DeadReplacer(w, "a");
         w.clock.Advance(16s);
         Process& b = w.Start("B");
         Process& c = w.Start("C");
         // B takes the lock over, replaces and lets go while C is between
         // its recovery and its replace of the old token.
         w.db.Inject({.call = Call::kTakeOverLock,
                      .fault = Fault::kBefore,
                      .process = "C",
                      .between = [&b] { EXPECT_TRUE(b.Replace("a", 3)); }});
         // B's whole replace runs inside this call, just before C's takeover reaches the store.
         // The token C expects is gone by then, so C has to start over from the new state: one
         // void for the dead replace, then B's replace, then the delete.
         return c.Delete("a");
       },
       {.published = {"create a", "void", "replace a", "delete a"}}},
  };
  return rows;
}

}  // namespace pm::tlog::testing
