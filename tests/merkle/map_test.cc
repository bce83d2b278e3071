// The map of the store against a naive reference that hashes the whole
// 256-level tree from its definition: built maps, maps reached by updates and
// removals (and what they hold, in key order), and every proof, sibling for
// sibling; tampered proofs refused.
#include "merkle/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "merkle/map_proof.h"

namespace pm::merkle {
namespace {

// Store contents: header id -> entries.
using Contents = std::map<std::string, std::vector<MapEntry>>;

// The object number fills the last two id bytes, high byte first, so ascending numbers up to 65535
// give ids in ascending byte order: 258 sets byte 10 to 1 and byte 11 to 2. The record number
// reaches only the digest, so one object with two records differs in its digest alone.
MapEntry Entry(int object, int record) {
  MapEntry e;
  e.object_id[11] = static_cast<uint8_t>(object);
  e.object_id[10] = static_cast<uint8_t>(object >> 8);
  const Hash d = Sha256("record " + std::to_string(record));
  std::copy(d.begin(), d.end(), e.digest.begin());
  return e;
}

// The reference: the hash at depth of the full subtree over leaves (key ->
// leaf hash) whose keys all share the path to it, recursing level by level
// down to depth 256 with no short cut.
Hash RefHash(const std::vector<std::pair<Hash, Hash>>& leaves, int depth) {
  // The recursion ends here for an empty subtree; expanding those too would mean visiting 2^256
  // leaves. The reference therefore leans on MapEmptyHash, which EmptyHashesFollowTheirDefinition
  // checks on its own.
  if (leaves.empty()) return MapEmptyHash(depth);
  // All 256 key bits are used up at this depth, so leaves with different keys have already been
  // parted and one leaf is left.
  if (depth == kMapDepth) return leaves.front().second;
  std::vector<std::pair<Hash, Hash>> side[2];
  for (const auto& l : leaves) side[MapKeyBit(l.first, depth)].push_back(l);
  return MapNodeHash(RefHash(side[0], depth + 1), RefHash(side[1], depth + 1));
}

std::vector<std::pair<Hash, Hash>> RefLeaves(const Contents& c) {
  std::vector<std::pair<Hash, Hash>> leaves;
  for (const auto& [id, entries] : c) {
    // An id with an empty list adds no leaf, so it hashes exactly like an id that is absent.
    if (entries.empty()) continue;
    const Hash key = MapKey(id);
    leaves.emplace_back(key, MapLeafHash(key, MapValueDigest(entries)));
  }
  // The leaves come in id order, not key order, which is enough because RefHash parts them by key
  // bits.
  return leaves;
}

Hash RefRoot(const Contents& c) { return RefHash(RefLeaves(c), 0); }

// The reference's 256 siblings of id's path, from depth 256 up to depth 1.
std::vector<Hash> RefSiblings(const Contents& c, std::string_view id) {
  const Hash key = MapKey(id);
  const auto leaves = RefLeaves(c);
  std::vector<Hash> out;
  // The sibling at depth d is decided by bit d - 1. At d = 1 no earlier bit is compared, so sub
  // takes every leaf whose first bit differs from the key's; at d = 256 a leaf must share the
  // first 255 bits and differ in the last.
  for (int d = kMapDepth; d >= 1; --d) {
    std::vector<std::pair<Hash, Hash>> sub;  // keys equal to key above d - 1, other at d - 1
    for (const auto& l : leaves) {
      bool same = true;
      for (int b = 0; b < d - 1 && same; ++b) same = MapKeyBit(l.first, b) == MapKeyBit(key, b);
      if (same && MapKeyBit(l.first, d - 1) != MapKeyBit(key, d - 1)) sub.push_back(l);
    }
    out.push_back(RefHash(sub, d));
  }
  return out;
}

// A proof's siblings with the empty ones put back, from depth 256 up.
std::vector<Hash> Expand(const MapProof& p) {
  std::vector<Hash> out;
  size_t next = 0;
  for (int d = kMapDepth; d >= 1; --d) {
    // Bit d - 1 of the bitmap, most significant bit first, says whether the sibling at depth d is
    // listed: depth 1 is 0x80 of byte 0, depth 256 is 0x01 of byte 31.
    const bool listed = (p.bitmap[static_cast<size_t>((d - 1) / 8)] >> (7 - (d - 1) % 8)) & 1;
    out.push_back(listed && next < p.siblings.size() ? p.siblings[next++] : MapEmptyHash(d));
  }
  return out;
}

Map BuildMap(const Contents& c) {
  std::vector<Map::Item> items(c.begin(), c.end());
  return Map::Build(std::move(items)).value();
}

// Two small ids whose keys share the longest prefix among the first 2^14.
std::pair<std::string, std::string> LongPrefixPair(int* shared) {
  std::vector<std::pair<Hash, std::string>> keys;
  for (int i = 0; i < (1 << 14); ++i) {
    const std::string id = "p" + std::to_string(i);
    keys.emplace_back(MapKey(id), id);
  }
  // Once sorted, the two keys with the longest common prefix are neighbours, so 16383 comparisons
  // do instead of about 134 million pairs. This needs the order of Hash to agree with the bit
  // order of MapKeyBit.
  std::sort(keys.begin(), keys.end());
  int best = -1;
  std::pair<std::string, std::string> pair;
  for (size_t i = 1; i < keys.size(); ++i) {
    // The scan has no bound of its own; it ends because different ids give different keys.
    int d = 0;
    while (MapKeyBit(keys[i - 1].first, d) == MapKeyBit(keys[i].first, d)) ++d;
    // Starting from -1 lets the first pair win even with no shared bit, and the strict comparison
    // keeps the earliest pair on a tie.
    if (d > best) {
      best = d;
      pair = {keys[i - 1].second, keys[i].second};
    }
  }
  *shared = best;
  return pair;
}

struct Case {
  std::string name;
  Contents contents;
};

// The order matters: RefusesTamperedProofs takes the last case by its index, 5.
std::vector<Case> Cases() {
  int shared = 0;
  const auto [a, b] = LongPrefixPair(&shared);
  // Guards the point of the long-prefix cases: two keys that part only after 20 or more levels.
  // The ids are fixed, so every run finds the same pair.
  EXPECT_GE(shared, 20) << a << " " << b;
  Contents many;
  for (int i = 0; i < 40; ++i) many["id-" + std::to_string(i)] = {Entry(i, i)};
  many[a] = {Entry(100, 1)};
  many[b] = {Entry(101, 2), Entry(102, 3)};
  return {
      {"empty", {}},
      {"one id", {{"a1", {Entry(1, 1)}}}},
      {"one id, three records", {{"a1", {Entry(1, 1), Entry(2, 2), Entry(3, 3)}}}},
      {"three ids", {{"a1", {Entry(1, 1)}}, {"a2", {Entry(2, 2)}}, {"a3", {Entry(3, 3)}}}},
      {"long shared prefix", {{a, {Entry(1, 1)}}, {b, {Entry(2, 2)}}}},
      {"many with a long shared prefix", many},
  };
}

TEST(MapTest, EmptyHashesFollowTheirDefinition) {
  EXPECT_EQ(MapEmptyHash(kMapDepth), Sha256("pm/map/v1/empty"));
  for (int d : {0, 1, 128, 255}) {
    EXPECT_EQ(MapEmptyHash(d), MapNodeHash(MapEmptyHash(d + 1), MapEmptyHash(d + 1)));
  }
  EXPECT_EQ(Map().Root(), MapEmptyHash(0));
}

TEST(MapTest, BuildsTheReferenceRootAndProofs) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Map m = BuildMap(c.contents);
    const Hash root = m.Root();
    ASSERT_EQ(root, RefRoot(c.contents));
    EXPECT_EQ(m.size(), c.contents.size());
    std::vector<std::string> asked = {"absent", "a4", "p0"};
    for (const auto& [id, entries] : c.contents) asked.push_back(id);
    for (const std::string& id : asked) {
      SCOPED_TRACE(id);
      const auto it = c.contents.find(id);
      // For an id that is not in the contents the list stays empty, and VerifyMapProof then checks
      // the proof as one of absence.
      const std::vector<MapEntry> held = it == c.contents.end() ? std::vector<MapEntry>{} : it->second;
      const MapProof p = m.Prove(id);
      // Comparing all 256 levels catches a sibling listed at the wrong depth, which a matching
      // root alone would not show.
      EXPECT_EQ(Expand(p), RefSiblings(c.contents, id));
      EXPECT_TRUE(VerifyMapProof(root, id, held, p).has_value());
      EXPECT_EQ(MapProof::Decode(p.Encode()).value(), p);
      const auto* found = m.Find(id);
      EXPECT_EQ(found == nullptr, held.empty());
      if (found != nullptr) {
        EXPECT_EQ(*found, held);
      }
    }
  }
}

TEST(MapTest, UpdatesAndRemovalsGiveTheRootBuiltFromScratch) {
  int shared = 0;
  const auto [a, b] = LongPrefixPair(&shared);
  std::vector<std::string> pool = {a, b};
  for (int i = 0; i < 14; ++i) pool.push_back("u" + std::to_string(i));
  std::mt19937 rng(7);
  Map m;
  Contents model;
  for (int step = 0; step < 300; ++step) {
    const std::string& id = pool[rng() % pool.size()];
    // About one step in three removes, often an id not held at that moment; Remove must then
    // return false, as the model's erase count does. The fixed seed repeats the same steps on
    // every run.
    if (rng() % 3 == 0) {
      EXPECT_EQ(m.Remove(id), model.erase(id) == 1);
    } else {
      std::vector<MapEntry> entries;
      // One to three entries with objects 0, 1, 2, in the ascending order Set demands. The step as
      // record number makes a repeated Set of an id change its digest.
      for (int k = 0, n = static_cast<int>(rng() % 3) + 1; k < n; ++k) entries.push_back(Entry(k, step));
      ASSERT_TRUE(m.Set(id, entries).has_value());
      model[id] = entries;
    }
    ASSERT_EQ(m.Root(), BuildMap(model).Root()) << "step " << step;
    ASSERT_EQ(m.size(), model.size());
    // The model is ordered by id while ForEach goes by hashed key, so it is sorted again by key
    // before the two are compared.
    std::map<Hash, std::vector<MapEntry>> by_key;
    for (const auto& [held, entries] : model) by_key[MapKey(held)] = entries;
    using Visits = std::vector<std::pair<Hash, std::vector<MapEntry>>>;
    Visits visited;
    m.ForEach([&](std::string_view key, const std::vector<MapEntry>& entries) {
      visited.emplace_back(Hash(key), entries);
    });
    ASSERT_EQ(visited, Visits(by_key.begin(), by_key.end())) << "step " << step;
    // The reference is slow, so it runs on 12 of the 300 steps; the others rely on BuildMap, which
    // BuildsTheReferenceRootAndProofs holds against the reference.
    if (step % 25 == 0) {
      ASSERT_EQ(m.Root(), RefRoot(model)) << "step " << step;
    }
  }
  for (const std::string& id : pool) m.Remove(id);
  EXPECT_EQ(m.Root(), MapEmptyHash(0));
  EXPECT_EQ(m.size(), 0u);
}

TEST(MapTest, BuildsTheSameMapOnSeveralThreads) {
  // Enough ids for the first splits to go to threads of their own.
  Contents c;
  for (int i = 0; i < 20000; ++i) c["t" + std::to_string(i)] = {Entry(i % 1000, i)};
  const Hash one = BuildMap(c).Root();
  std::vector<Map::Item> items(c.begin(), c.end());
  const Map m = Map::Build(std::move(items), 4).value();
  EXPECT_EQ(m.Root(), one);
  EXPECT_EQ(m.size(), c.size());
  EXPECT_TRUE(VerifyMapProof(m.Root(), "t17", c["t17"], m.Prove("t17")).has_value());
}

TEST(MapTest, RefusesEntriesOutOfOrderAndIdsGivenTwice) {
  Map m;
  ASSERT_TRUE(m.Set("a1", {Entry(1, 1)}).has_value());
  const Hash before = m.Root();
  EXPECT_FALSE(m.Set("a1", {Entry(2, 2), Entry(1, 1)}).has_value());
  // One object twice is refused even with different records, so the order must be strictly
  // ascending.
  EXPECT_FALSE(m.Set("a1", {Entry(1, 1), Entry(1, 2)}).has_value());
  // A refused Set must leave the map as it was.
  EXPECT_EQ(m.Root(), before);
  EXPECT_FALSE(Map::Build({{"a1", {Entry(1, 1)}}, {"a1", {Entry(2, 2)}}}).has_value());
  // An empty list is no entry: setting it removes the id.
  ASSERT_TRUE(m.Set("a1", {}).has_value());
  EXPECT_EQ(m.Root(), MapEmptyHash(0));
}

TEST(MapTest, RefusesTamperedProofs) {
  const Contents c = Cases()[5].contents;
  const Map m = BuildMap(c);
  const Hash root = m.Root();
  const std::string id = c.begin()->first;
  const std::vector<MapEntry> held = c.begin()->second;
  const MapProof good = m.Prove(id);
  // The untouched proof has to pass first, or the refusals below would prove nothing about the
  // tampering.
  ASSERT_TRUE(VerifyMapProof(root, id, held, good).has_value());
  ASSERT_FALSE(good.siblings.empty());

  struct Tamper {
    std::string name;
    MapProof proof;
    std::vector<MapEntry> entries;
    std::string id;
  };
  std::vector<Tamper> tampers;
  MapProof p = good;
  p.siblings[0][5] ^= 1;
  tampers.push_back({"sibling byte", p, held, id});
  p = good;
  p.siblings.pop_back();
  tampers.push_back({"sibling dropped", p, held, id});
  p = good;
  p.siblings.push_back(good.siblings[0]);
  tampers.push_back({"sibling added", p, held, id});
  p = good;
  p.bitmap[0] ^= 0x01;
  p.siblings.push_back(MapEmptyHash(8));
  tampers.push_back({"an empty sibling spelled out", p, held, id});
  p = good;
  // Finds the deepest listed sibling and moves its bit one level down: i = 9 clears 0x40 of byte 1
  // and sets 0x20. No deeper bit is set, so the number and order of siblings stay the same and
  // only the level is wrong. Bit 255 would need another key sharing 255 bits, so i + 1 stays
  // inside the bitmap.
  for (int i = 255; i >= 0; --i) {
    if ((p.bitmap[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1) {
      p.bitmap[static_cast<size_t>(i / 8)] ^= static_cast<uint8_t>(0x80 >> (i % 8));
      const int to = i + 1;  // the same sibling one level down
      p.bitmap[static_cast<size_t>(to / 8)] |= static_cast<uint8_t>(0x80 >> (to % 8));
      break;
    }
  }
  tampers.push_back({"sibling moved a level", p, held, id});
  tampers.push_back({"other entries", good, {Entry(1, 999)}, id});
  tampers.push_back({"held id claimed absent", good, {}, id});
  tampers.push_back({"proof of another id", good, held, "absent"});
  // A genuine proof of absence, paired with entries the map holds under another id.
  tampers.push_back({"absent id claimed held", m.Prove("absent"), held, "absent"});

  for (const Tamper& t : tampers) {
    EXPECT_FALSE(VerifyMapProof(root, t.id, t.entries, t.proof).has_value()) << t.name;
  }
  EXPECT_FALSE(MapProof::Decode(good.Encode().substr(1)).has_value());
}

}  // namespace
}  // namespace pm::merkle
