#include "merkle/tree.h"

#include <algorithm>
#include <utility>

#include "base/memory.h"
#include "codec/hex.h"
#include "json/writer.h"
#include "merkle/row_check.h"

namespace pm::merkle {

void NodeSet::reserve(size_t count) {
  if (!blocks_.empty() && blocks_.back().capacity - blocks_.back().used >= count) return;
  blocks_.push_back(Block{std::make_unique<Node[]>(count), count, 0});
}

Node& NodeSet::emplace_back() {
  if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
    // Without a reservation, blocks that double keep the count of
    // allocations logarithmic.
    reserve(std::max<size_t>(16, size_));
  }
  Block& b = blocks_.back();
  ++size_;
  return b.nodes[b.used++];
}

namespace {

constexpr const char kNoContent[] = "Error: cannot construct tree with no content.";

// A node set with its root and its leaves, made together and adopted together.
struct Built {
  NodeSet nodes;
  Node* root = nullptr;
  std::vector<Node*> leafs;
};

// Builds every level above the given one and gives the root. A pair node
// hashes its two children's hashes joined; the odd node at the end of a level
// gets a single-child node hashing its child's hash alone, so it never carries
// up unchanged. The loop ends when a level of one node has been made: for two
// or more leaves that is the node over a level of two, and for a single leaf
// it is the single-child node over that leaf.
Node* buildIntermediate(std::vector<Node*> level, NodeSet& nodes) {
  std::vector<Node*> next;
  next.reserve((level.size() + 1) / 2);
  for (;;) {
    next.clear();
    for (size_t i = 0; i < level.size(); i += 2) {
      Node& p = nodes.emplace_back();
      p.Left = level[i];
      p.Left->Parent = &p;
      if (i + 1 < level.size()) {
        p.Right = level[i + 1];
        p.Right->Parent = &p;
        p.Hash = Sha256(p.Left->Hash, p.Right->Hash);
      } else {
        p.Hash = Sha256(p.Left->Hash);
      }
      next.push_back(&p);
    }
    if (next.size() == 1) return next.front();
    level.swap(next);
  }
}

Result<Built> buildWithContent(std::vector<Content> cs, output::LineBatch& out) {
  if (cs.empty()) return InvalidArgumentError(kNoContent);
  Built b;
  b.nodes.reserve(TreeRowCount(cs.size()));
  b.leafs.reserve(cs.size());
  for (Content& c : cs) {
    Node& n = b.nodes.emplace_back();
    n.leaf = true;
    n.Hash = c.CalculateHash(out);
    n.C = std::move(c);
    b.leafs.push_back(&n);
  }
  b.root = buildIntermediate(b.leafs, b.nodes);
  return b;
}

// The hash of a node recomputed from the contents below it; reads no stored
// hash.
Hash verifyNode(const Node& n, output::LineBatch& out) {
  if (n.leaf) return n.C.CalculateHash(out);
  if (n.Right == nullptr) return Sha256(verifyNode(*n.Left, out));
  return Sha256(verifyNode(*n.Left, out), verifyNode(*n.Right, out));
}

// The hash of a node one step from its children's stored hashes; a leaf is
// hashed from its content.
Hash calculateNodeHash(const Node& n, output::LineBatch& out) {
  if (n.leaf) return n.C.CalculateHash(out);
  if (n.Right == nullptr) return Sha256(n.Left->Hash);
  return Sha256(n.Left->Hash, n.Right->Hash);
}

// Depth first below n: both children are tested before either is descended
// into, the left one first. The depth is the tree's height, about log2 of the
// number of leaves.
bool traverse(const Node& n, const Hash& h) {
  if (n.Left == nullptr) return false;
  if (n.Left->Hash == h) return true;
  if (n.Right != nullptr && n.Right->Hash == h) return true;
  if (traverse(*n.Left, h)) return true;
  return n.Right != nullptr && traverse(*n.Right, h);
}

}  // namespace

MerkleTree::MerkleTree(NodeSet nodes, Node* root, std::vector<Node*> leafs)
    : Root(root),
      merkleRoot(root != nullptr ? root->Hash : Hash()),
      Leafs(std::move(leafs)),
      nodes_(std::move(nodes)) {}

MerkleTree::~MerkleTree() {
  // About 6 MiB of nodes, leaf contents and their lists: smaller trees leave
  // too little behind to be worth the trim.
  constexpr size_t kReturnMemoryFromNodes = 1 << 16;
  if (nodes_.size() < kReturnMemoryFromNodes) return;
  nodes_ = NodeSet();
  Leafs = {};
  ReturnFreedMemory();
}

MerkleTree::MerkleTree(MerkleTree&& other)
    : Root(std::exchange(other.Root, nullptr)),
      merkleRoot(std::exchange(other.merkleRoot, Hash())),
      Leafs(std::exchange(other.Leafs, {})),
      nodes_(std::exchange(other.nodes_, {})) {}

MerkleTree& MerkleTree::operator=(MerkleTree&& other) {
  if (this != &other) {
    Root = std::exchange(other.Root, nullptr);
    merkleRoot = std::exchange(other.merkleRoot, Hash());
    Leafs = std::exchange(other.Leafs, {});
    nodes_ = std::exchange(other.nodes_, {});
  }
  return *this;
}

Result<MerkleTree> NewTree(std::vector<Content> cs, output::LineBatch& out) {
  auto built = buildWithContent(std::move(cs), out);
  if (!built) return std::unexpected(std::move(built.error()));
  return MerkleTree(std::move(built->nodes), built->root, std::move(built->leafs));
}

Result<MerkleTree> NewTreeOverLeafHashes(std::vector<Hash> leaves) {
  if (leaves.empty()) return InvalidArgumentError(kNoContent);
  Built b;
  b.nodes.reserve(TreeRowCount(leaves.size()));
  b.leafs.reserve(leaves.size());
  for (Hash& h : leaves) {
    Node& n = b.nodes.emplace_back();
    n.leaf = true;
    n.Hash = std::move(h);
    b.leafs.push_back(&n);
  }
  b.root = buildIntermediate(b.leafs, b.nodes);
  return MerkleTree(std::move(b.nodes), b.root, std::move(b.leafs));
}

Status MerkleTree::RebuildTree(output::LineBatch& out) {
  std::vector<Content> cs;
  cs.reserve(Leafs.size());
  for (const Node* n : Leafs) {
    if (n->leaf) cs.push_back(n->C);
  }
  return RebuildTreeWith(std::move(cs), out);
}

Status MerkleTree::RebuildTreeWith(std::vector<Content> cs, output::LineBatch& out) {
  auto built = buildWithContent(std::move(cs), out);
  if (!built) return std::unexpected(std::move(built.error()));
  *this = MerkleTree(std::move(built->nodes), built->root, std::move(built->leafs));
  return {};
}

bool MerkleTree::VerifyTree(output::LineBatch& out) const {
  return Root != nullptr && verifyNode(*Root, out) == merkleRoot;
}

bool MerkleTree::VerifyContent(const Hash& expectedMerkleRoot, const Content& content,
                               output::LineBatch& out) const {
  const Node* n = nullptr;
  for (const Node* l : Leafs) {
    // Interior entries of Leafs carry an empty content that must not match.
    if (l->leaf && l->C.Equals(content)) {
      n = l;
      break;
    }
  }
  if (n == nullptr) return false;
  for (; n->Parent != nullptr; n = n->Parent) {
    const Node& a = *n->Parent;
    const Hash h = a.Right == nullptr
                       ? Sha256(calculateNodeHash(*a.Left, out))
                       : Sha256(calculateNodeHash(*a.Left, out), calculateNodeHash(*a.Right, out));
    if (h != a.Hash) return false;
  }
  return n->Hash == expectedMerkleRoot;
}

std::string MerkleTree::String() const {
  std::string s;
  for (const Node* n : Leafs) {
    s.append(n->leaf ? "leaf=true hash=" : "leaf=false hash=");
    s.append(codec::HexEncode(n->Hash));
    if (n->leaf) {
      const Header2& h = n->C.data().Header;
      s.append(" id=");
      json::AppendString(s, h.ID);
      s.append(" sequence_id=");
      json::AppendInt(s, h.AdditionalProperties.SequenceID);
    }
    s.push_back('\n');
  }
  return s;
}

Result<bool> Find(const MerkleTree& tree, std::string_view hash, output::LineBatch& out) {
  auto bytes = codec::HexDecode(hash);
  if (!bytes) {
    out.Line(bytes.error().message);
    return std::unexpected(std::move(bytes.error()));
  }
  out.Line(codec::HexEncode(*bytes));
  if (*bytes == tree.merkleRoot) return true;
  return tree.Root != nullptr && traverse(*tree.Root, *bytes);
}

}  // namespace pm::merkle
