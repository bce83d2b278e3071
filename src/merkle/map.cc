#include "merkle/map.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <thread>

namespace pm::merkle {

// A kept node. A branch has at least two keys below it, one of its children
// possibly null (an empty subtree); a short-cut leaf has leaf set and no
// children. hash is the hash of the full subtree at the node's depth.
struct MapNode {
  struct Leaf {
    std::array<char, kHashSize> key;
    std::vector<MapEntry> entries;
  };

  std::array<char, kHashSize> hash;
  std::unique_ptr<MapNode> child[2];
  std::unique_ptr<Leaf> leaf;
};

namespace {

using Raw = std::array<char, kHashSize>;

std::string_view View(const Raw& r) { return {r.data(), r.size()}; }

Raw ToRaw(std::string_view h) {
  Raw r;
  std::memcpy(r.data(), h.data(), kHashSize);
  return r;
}

int Bit(const Raw& key, int d) { return MapKeyBit(View(key), d); }

// The number of leading bits two different keys share.
int CommonPrefix(const Raw& a, const Raw& b) {
  int d = 0;
  while (Bit(a, d) == Bit(b, d)) ++d;
  return d;
}

// The hash at depth of the full subtree that holds only this key: its leaf
// hash folded up with the empty subtrees beside it.
Raw LoneHash(const Raw& key, const std::vector<MapEntry>& entries, int depth) {
  Raw h = ToRaw(MapLeafHash(View(key), MapValueDigest(entries)));
  for (int d = kMapDepth - 1; d >= depth; --d) {
    const Hash& e = MapEmptyHash(d + 1);
    if (Bit(key, d) == 0) {
      MapNodeHashTo(h.data(), View(h), e);
    } else {
      MapNodeHashTo(h.data(), e, View(h));
    }
  }
  return h;
}

std::string_view ChildHash(const MapNode& n, int side, int depth) {
  return n.child[side] ? View(n.child[side]->hash) : std::string_view(MapEmptyHash(depth + 1));
}

void Rehash(MapNode& n, int depth) {
  MapNodeHashTo(n.hash.data(), ChildHash(n, 0, depth), ChildHash(n, 1, depth));
}

std::unique_ptr<MapNode> MakeLeaf(const Raw& key, std::vector<MapEntry> entries, int depth) {
  auto n = std::make_unique<MapNode>();
  n->leaf = std::make_unique<MapNode::Leaf>(MapNode::Leaf{key, std::move(entries)});
  n->hash = LoneHash(key, n->leaf->entries, depth);
  return n;
}

struct Keyed {
  Raw key;
  std::vector<MapEntry>* entries;
};

// Builds the subtree over keys (sorted, all sharing the path to depth).
// While spare_threads > 0 the left half is built on a thread of its own; the
// two halves share nothing but the empty hashes, a static made once.
std::unique_ptr<MapNode> BuildAt(std::span<Keyed> keys, int depth, unsigned spare_threads) {
  if (keys.empty()) return nullptr;
  if (keys.size() == 1) return MakeLeaf(keys[0].key, std::move(*keys[0].entries), depth);
  const auto mid = std::partition_point(keys.begin(), keys.end(),
                                        [depth](const Keyed& k) { return Bit(k.key, depth) == 0; });
  auto n = std::make_unique<MapNode>();
  const std::span<Keyed> left(keys.begin(), mid);
  const std::span<Keyed> right(mid, keys.end());
  constexpr size_t kWorthAThread = 4096;
  std::thread worker;
  if (spare_threads > 0 && left.size() >= kWorthAThread && right.size() >= kWorthAThread) {
    const unsigned rest = spare_threads - 1;
    try {
      worker = std::thread([&n, left, depth, half = rest / 2] {
        n->child[0] = BuildAt(left, depth + 1, half);
      });
      spare_threads = rest - rest / 2;
    } catch (const std::system_error&) {
      // No thread to be had: this one builds both halves.
    }
  }
  if (!worker.joinable()) n->child[0] = BuildAt(left, depth + 1, spare_threads);
  n->child[1] = BuildAt(right, depth + 1, spare_threads);
  if (worker.joinable()) worker.join();
  Rehash(*n, depth);
  return n;
}

// Sets key in the subtree at slot (at depth); true when the key is new.
bool SetAt(std::unique_ptr<MapNode>& slot, int depth, const Raw& key,
           std::vector<MapEntry>& entries) {
  if (!slot) {
    slot = MakeLeaf(key, std::move(entries), depth);
    return true;
  }
  if (slot->leaf && slot->leaf->key == key) {
    slot->leaf->entries = std::move(entries);
    slot->hash = LoneHash(key, slot->leaf->entries, depth);
    return false;
  }
  if (slot->leaf) {
    // Both keys go down the shared prefix, then part at depth c.
    std::unique_ptr<MapNode> old = std::move(slot);
    const int c = CommonPrefix(old->leaf->key, key);
    auto top = std::make_unique<MapNode>();
    old->hash = LoneHash(old->leaf->key, old->leaf->entries, c + 1);
    top->child[Bit(key, c)] = MakeLeaf(key, std::move(entries), c + 1);
    top->child[Bit(old->leaf->key, c)] = std::move(old);
    Rehash(*top, c);
    for (int d = c - 1; d >= depth; --d) {
      auto up = std::make_unique<MapNode>();
      up->child[Bit(key, d)] = std::move(top);
      Rehash(*up, d);
      top = std::move(up);
    }
    slot = std::move(top);
    return true;
  }
  const bool added = SetAt(slot->child[Bit(key, depth)], depth + 1, key, entries);
  Rehash(*slot, depth);
  return added;
}

bool RemoveAt(std::unique_ptr<MapNode>& slot, int depth, const Raw& key) {
  if (!slot) return false;
  if (slot->leaf) {
    if (slot->leaf->key != key) return false;
    slot.reset();
    return true;
  }
  if (!RemoveAt(slot->child[Bit(key, depth)], depth + 1, key)) return false;
  Rehash(*slot, depth);
  // A branch left with one key becomes that key's short-cut leaf; the hash
  // just computed is already the lone key's hash at this depth.
  for (int side = 0; side < 2; ++side) {
    MapNode* only = slot->child[side].get();
    if (only != nullptr && only->leaf && !slot->child[1 - side]) {
      std::unique_ptr<MapNode> leaf = std::move(slot->child[side]);
      leaf->hash = slot->hash;
      slot = std::move(leaf);
      break;
    }
  }
  return true;
}

}  // namespace

Map::Map() = default;
Map::~Map() = default;
Map::Map(Map&&) noexcept = default;
Map& Map::operator=(Map&&) noexcept = default;

Result<Map> Map::Build(std::vector<Item> items, unsigned threads) {
  std::vector<Keyed> keys;
  keys.reserve(items.size());
  for (Item& item : items) {
    if (!MapEntriesOrdered(item.second)) {
      return InvalidArgumentError("the entries of a header id are not in strictly increasing "
                                  "ObjectId order");
    }
    if (item.second.empty()) continue;
    keys.push_back(Keyed{ToRaw(MapKey(item.first)), &item.second});
  }
  // Byte order, as the path reads the bits (char may be signed).
  std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    return std::memcmp(a.key.data(), b.key.data(), kHashSize) < 0;
  });
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i - 1].key == keys[i].key) return InvalidArgumentError("a header id is given twice");
  }
  Map m;
  m.root_ = BuildAt(keys, 0, threads > 1 ? threads - 1 : 0);
  m.size_ = keys.size();
  return m;
}

Status Map::Set(std::string_view header_id, std::vector<MapEntry> entries) {
  if (!MapEntriesOrdered(entries)) {
    return InvalidArgumentError("the entries are not in strictly increasing ObjectId order");
  }
  if (entries.empty()) {
    Remove(header_id);
    return {};
  }
  if (SetAt(root_, 0, ToRaw(MapKey(header_id)), entries)) ++size_;
  return {};
}

bool Map::Remove(std::string_view header_id) {
  if (!RemoveAt(root_, 0, ToRaw(MapKey(header_id)))) return false;
  --size_;
  return true;
}

const std::vector<MapEntry>* Map::Find(std::string_view header_id) const {
  const Raw key = ToRaw(MapKey(header_id));
  const MapNode* n = root_.get();
  for (int d = 0; n != nullptr && !n->leaf; ++d) n = n->child[Bit(key, d)].get();
  if (n == nullptr || n->leaf->key != key) return nullptr;
  return &n->leaf->entries;
}

void Map::ForEach(const std::function<void(std::string_view, const std::vector<MapEntry>&)>& visit)
    const {
  // Left before right is increasing key order; at most 257 nodes are pending.
  std::vector<const MapNode*> pending;
  if (root_) pending.push_back(root_.get());
  while (!pending.empty()) {
    const MapNode* n = pending.back();
    pending.pop_back();
    if (n->leaf) {
      visit(View(n->leaf->key), n->leaf->entries);
      continue;
    }
    if (n->child[1]) pending.push_back(n->child[1].get());
    if (n->child[0]) pending.push_back(n->child[0].get());
  }
}

Hash Map::Root() const { return root_ ? Hash(View(root_->hash)) : MapEmptyHash(0); }

MapProof Map::Prove(std::string_view header_id) const {
  const Raw key = ToRaw(MapKey(header_id));
  std::vector<std::pair<int, Hash>> found;  // (depth, sibling), shallowest first
  const MapNode* n = root_.get();
  int d = 0;
  for (; n != nullptr && !n->leaf; ++d) {
    if (const MapNode* s = n->child[1 - Bit(key, d)].get()) found.emplace_back(d + 1, View(s->hash));
    n = n->child[Bit(key, d)].get();
  }
  if (n != nullptr && n->leaf->key != key) {
    // Another key's lone subtree: its only non-empty sibling is where the
    // two keys part.
    const int c = CommonPrefix(n->leaf->key, key);
    found.emplace_back(c + 1, View(LoneHash(n->leaf->key, n->leaf->entries, c + 1)));
  }
  MapProof p;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    const int i = it->first - 1;
    p.bitmap[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
    p.siblings.push_back(std::move(it->second));
  }
  return p;
}

}  // namespace pm::merkle
