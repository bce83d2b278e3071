// The store as the log says it is: StoreState against sequences of entries
// (moves, drops, contradictions), and the map it keeps against one built
// from what the sequence leaves.
#include "tlog/store_state.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "merkle/map.h"

namespace pm::tlog {
namespace {

// Applies short sequences of entries to a StoreState and compares what it then holds with a
// hand-written table of ids and records. Each record is a single character from which its digest,
// leaf and creation time are derived, so an expected value can be worked out from the table alone.
// The expected root comes from a map built directly from that table, without the state under test.
// Every case runs on two states, one fed entries and one fed their text, and stops at the first
// refusal; a separate test covers wrong indexes and unreadable text.
std::string Oid(int n) {
  std::string hex = std::to_string(n);
  return std::string(24 - hex.size(), '0') + hex;
}

// Every byte is c, so a digest made here for 'p' has the same bytes as the one MapEntryOf fills
// with 'p'.
Hash Filled(char c) { return Hash(32, c); }

LogEntry Base(EntryKind kind) {
  LogEntry e;
  e.version = kEntryVersion;
  e.kind = kind;
  e.time = "2027-01-03T00:00:00Z";
  return e;
}

// A create of record r (digest r, leaf r + 1, created 1000 r) under id.
LogEntry Create(int oid, std::string id, char r) {
  LogEntry e = Base(EntryKind::kCreate);
  e.id = std::move(id);
  e.oid = Oid(oid);
  // The character is used as a number: 'p' is 112, so its record is created at 112000 and its leaf
  // is filled with 113, the byte 'q'.
  e.created = 1000 * r;
  e.after = Filled(r);
  e.leaf = Filled(static_cast<char>(r + 1));
  return e;
}

// A replace of record before under id by record after, under to when given.
LogEntry Replace(int oid, std::string id, char before, char after,
                 std::optional<std::string> to = std::nullopt) {
  // Starting from a create of after makes the digest, leaf and creation time those of the new
  // record; only before refers to the one it replaces.
  LogEntry e = Create(oid, std::move(id), after);
  e.kind = EntryKind::kReplace;
  e.to = std::move(to);
  e.before = Filled(before);
  return e;
}

// The leaf and creation time are those of the record being removed, and after stays unset because
// nothing takes its place.
LogEntry Delete(int oid, std::string id, char before) {
  LogEntry e = Base(EntryKind::kDelete);
  e.id = std::move(id);
  e.oid = Oid(oid);
  e.created = 1000 * before;
  e.before = Filled(before);
  e.leaf = Filled(static_cast<char>(before + 1));
  return e;
}

// For voids, heads and drops, which here carry no id, ObjectId or record.
LogEntry Of(EntryKind kind) { return Base(kind); }

using Held = std::map<std::string, std::vector<std::pair<int, char>>>;  // id -> (oid, record)

merkle::MapEntry MapEntryOf(int oid, char r) {
  merkle::MapEntry m;
  // An ObjectId is 12 bytes and this is the last. Oid writes decimal digits that are read as hex,
  // so the two part at 10: Oid(10) ends in the byte 0x10, which is 16.
  m.object_id[11] = static_cast<uint8_t>(oid);  // Oid(n) for n < 10
  m.digest.fill(static_cast<uint8_t>(r));
  return m;
}

merkle::Hash RootOf(const Held& held) {
  std::vector<merkle::Map::Item> items;
  for (const auto& [id, records] : held) {
    std::vector<merkle::MapEntry> entries;
    for (auto [oid, r] : records) entries.push_back(MapEntryOf(oid, r));
    items.emplace_back(id, std::move(entries));
  }
  return merkle::Map::Build(std::move(items)).value().Root();
}

struct Case {
  std::string name;
  std::vector<LogEntry> entries;
  // Records are listed by ascending oid, not in order of creation, because the test compares the
  // ids' ObjectIds in sequence: 3 created before 1 is still written 1, 3.
  Held held;                        // what the entries before any refusal leave
  std::optional<uint64_t> refused;  // the index refused, when one is

  // GoogleTest finds this overload by argument lookup and prints the case's name in place of its
  // raw bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

std::vector<Case> Cases() {
  LogEntry v1 = Create(1, "a", 'p');
  v1.version = 1;
  v1.oid.reset();
  v1.created.reset();
  LogEntry no_before = Replace(1, "a", 'p', 'q');
  no_before.before.reset();
  LogEntry no_leaf = Replace(1, "a", 'p', 'q');
  no_leaf.leaf.reset();
  LogEntry baseline = Create(1, "a", 'p');
  baseline.kind = EntryKind::kBaseline;
  // An id whose last record moves or is deleted must be absent from the expected map, not present
  // with an empty list, since the number of ids is compared too.
  return {
      {"creates under one id and two", {Create(3, "a", 'p'), Create(1, "a", 'q'), Create(2, "b", 'r')},
       {{"a", {{1, 'q'}, {3, 'p'}}}, {"b", {{2, 'r'}}}}, std::nullopt},
      {"a replace in place", {Create(1, "a", 'p'), Replace(1, "a", 'p', 'q')},
       {{"a", {{1, 'q'}}}}, std::nullopt},
      {"a move leaves the old id empty",
       {Create(1, "a", 'p'), Replace(1, "a", 'p', 'q', "b")}, {{"b", {{1, 'q'}}}}, std::nullopt},
      {"a move into an id that holds another",
       {Create(1, "a", 'p'), Create(2, "b", 'r'), Create(3, "a", 's'), Replace(1, "a", 'p', 'q', "b")},
       {{"a", {{3, 's'}}}, {"b", {{1, 'q'}, {2, 'r'}}}}, std::nullopt},
      {"deletes, voids and a create again of the same ObjectId",
       {Create(1, "a", 'p'), Of(EntryKind::kVoid), Delete(1, "a", 'p'), Create(1, "c", 'q')},
       {{"c", {{1, 'q'}}}}, std::nullopt},
      {"a baseline holds its point as a create does", {baseline, Create(2, "b", 'r'), Replace(1, "a", 'p', 'q')},
       {{"a", {{1, 'q'}}}, {"b", {{2, 'r'}}}}, std::nullopt},
      {"a head changes nothing", {Create(1, "a", 'p'), Of(EntryKind::kHead), Replace(1, "a", 'p', 'q')},
       {{"a", {{1, 'q'}}}}, std::nullopt},
      {"a drop empties everything, then the store grows again",
       {Create(1, "a", 'p'), Create(2, "b", 'q'), Of(EntryKind::kDrop), Create(3, "a", 'r')},
       {{"a", {{3, 'r'}}}}, std::nullopt},
      {"a create of an ObjectId held", {Create(1, "a", 'p'), Create(1, "b", 'q')},
       {{"a", {{1, 'p'}}}}, 1},
      {"a replace of an ObjectId not held", {Create(1, "a", 'p'), Replace(2, "a", 'p', 'q')},
       {{"a", {{1, 'p'}}}}, 1},
      {"a replace under another id than the record's", {Create(1, "a", 'p'), Replace(1, "b", 'p', 'q')},
       {{"a", {{1, 'p'}}}}, 1},
      {"a replace from another record than the one held",
       {Create(1, "a", 'p'), Replace(1, "a", 'x', 'q')}, {{"a", {{1, 'p'}}}}, 1},
      {"a replace without its before", {Create(1, "a", 'p'), no_before}, {{"a", {{1, 'p'}}}}, 1},
      {"a move without its leaf", {Create(1, "a", 'p'), no_leaf}, {{"a", {{1, 'p'}}}}, 1},
      {"a delete of an ObjectId already deleted",
       {Create(1, "a", 'p'), Delete(1, "a", 'p'), Delete(1, "a", 'p')}, {}, 2},
      {"a delete after a drop", {Create(1, "a", 'p'), Of(EntryKind::kDrop), Delete(1, "a", 'p')}, {}, 2},
      {"a version 1 entry, which names no ObjectId", {Create(2, "b", 'q'), v1}, {{"b", {{2, 'q'}}}}, 1},
  };
}

class StoreStateTable : public ::testing::TestWithParam<Case> {};

TEST_P(StoreStateTable, HoldsWhatTheEntriesLeave) {
  const Case& c = GetParam();
  // One state asks for the map after every entry (updated id by id), the
  // other only at the end (built anew): both must give the same root.
  StoreState stepwise, at_end;
  std::optional<uint64_t> refused;
  for (uint64_t i = 0; i < c.entries.size(); ++i) {
    // Asking for the root here also makes the state bring its map up to date before each entry,
    // besides giving the value a refusal must leave in place.
    const merkle::Hash before = stepwise.Map().Root();
    Status st = stepwise.Apply(i, c.entries[i]);
    if (!st) {
      refused = i;
      EXPECT_NE(st.error().message.find("entry " + std::to_string(i)), std::string::npos)
          << st.error().message;
      // Indexes start at 0, so a refusal at index 1 follows one accepted entry and the size must
      // still be 1.
      EXPECT_EQ(stepwise.size(), i) << "a refused entry counted";
      EXPECT_EQ(stepwise.Map().Root(), before) << "a refused entry changed the map";
      break;
    }
    // Reached only for accepted entries, so at_end holds the same prefix as stepwise. Going
    // through the text also checks that formatting and parsing lose nothing the state needs.
    ASSERT_TRUE(at_end.ApplyText(i, FormatEntry(c.entries[i])));
  }
  EXPECT_EQ(refused, c.refused);

  size_t records = 0;
  for (const auto& [id, held] : c.held) {
    std::vector<ObjectIdBytes> want;
    for (auto [oid, r] : held) {
      want.push_back(MapEntryOf(oid, r).object_id);
      auto found = stepwise.Find(want.back());
      // Fatal, because the lines below dereference the result.
      ASSERT_TRUE(found) << id << " " << oid;
      EXPECT_EQ(found->header_id, id);
      EXPECT_EQ(found->created, 1000 * r);
      EXPECT_EQ(found->digest, MapEntryOf(oid, r).digest);
      EXPECT_EQ(found->leaf[0], static_cast<uint8_t>(r + 1));
    }
    EXPECT_EQ(stepwise.ObjectIdsOf(id), want) << id;
    records += held.size();
  }
  EXPECT_EQ(stepwise.records(), records);
  EXPECT_EQ(stepwise.ids(), c.held.size());
  EXPECT_EQ(stepwise.Map().size(), c.held.size());
  EXPECT_EQ(stepwise.Map().Root(), RootOf(c.held));
  EXPECT_EQ(at_end.Map().Root(), RootOf(c.held));
}

INSTANTIATE_TEST_SUITE_P(Entries, StoreStateTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, and must
                           // differ after this mapping. The cast is needed because isalnum is
                           // undefined for negative char values.
                           for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(StoreStateTest, RefusesAnIndexOutOfOrderAndATextThatIsNoEntry) {
  StoreState s;
  ASSERT_TRUE(s.Apply(0, Create(1, "a", 'p')));
  // With one entry applied the next index is 1, so 2 skips one and 0 repeats one. The ObjectId is
  // new in both, so only the index can be the reason.
  EXPECT_FALSE(s.Apply(2, Create(2, "a", 'q')));
  EXPECT_FALSE(s.Apply(0, Create(2, "a", 'q')));
  // The index is the right one here, which leaves the text, lacking all but its kind, as the
  // cause.
  Status bad = s.ApplyText(1, "{\"kind\":\"create\"}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.records(), 1u);
}

}  // namespace
}  // namespace pm::tlog
