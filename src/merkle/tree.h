// MerkleTree: an in-memory tree of SHA-256 hashes over an ordered list of leaf
// contents. Leaves hold their contents' leaf hashes; a pair node holds
// SHA-256(left ‖ right) and a single-child node, always the last node of its
// level, SHA-256(child). The root hash commits to every leaf and to their
// order. A tree lives for one request; it is built, searched for a hash,
// verified against its contents, and handed to storage to be kept as rows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merkle/content.h"
#include "merkle/sha256.h"
#include "output/line_sink.h"

namespace pm::merkle {

// One node. Links are plain pointers into the node set of the tree that owns
// the node: the parent links make the graph cyclic, so none of them owns.
struct Node {
  Node* Parent = nullptr;  // none at the root
  Node* Left = nullptr;    // none at a leaf
  Node* Right = nullptr;   // none at a leaf and at a single-child node
  bool leaf = false;
  merkle::Hash Hash;
  Content C;  // set on leaves only
};

// Where a tree keeps its nodes. The builders reserve room for every node of
// the tree first (a tree over n leaves has about 2n), so the nodes lie in one
// array made by one allocation. A node never moves once it is made, nor when
// the set is moved, so the links stay valid for the tree's whole life: nodes
// beyond the reserved room go into a further block, the earlier ones stay.
class NodeSet {
 public:
  NodeSet() = default;
  NodeSet(NodeSet&&) = default;
  NodeSet& operator=(NodeSet&&) = default;
  NodeSet(const NodeSet&) = delete;
  NodeSet& operator=(const NodeSet&) = delete;

  // Makes room for count more nodes in one block.
  void reserve(size_t count);
  // A fresh node, at an address that stays.
  Node& emplace_back();
  size_t size() const { return size_; }

 private:
  struct Block {
    std::unique_ptr<Node[]> nodes;
    size_t capacity = 0;
    size_t used = 0;
  };
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

class MerkleTree {
 public:
  // Adopts a node set put together elsewhere; tree storage uses it to rebuild
  // a stored tree from its rows. root and every entry of leafs must point into
  // nodes. merkleRoot is taken from root's Hash (empty when root is null).
  MerkleTree(NodeSet nodes, Node* root, std::vector<Node*> leafs);

  // A moved-from tree is empty: no root, no leaves, an empty root hash.
  MerkleTree(MerkleTree&& other);
  // A large tree gives the memory it and the request that built it freed back
  // to the system (ReturnFreedMemory), so that the service's resident size
  // returns near idle after a tree over many data points.
  ~MerkleTree();
  MerkleTree& operator=(MerkleTree&& other);
  MerkleTree(const MerkleTree&) = delete;
  MerkleTree& operator=(const MerkleTree&) = delete;

  const Hash& MerkleRoot() const { return merkleRoot; }

  // Builds the tree anew from the contents of the leaves in Leafs, in order,
  // hashing each leaf again. Entries of Leafs that are not leaves (a tree put
  // together by storage lists all its nodes there) hold no content and are
  // passed over. On an error the tree stays as it was.
  [[nodiscard]] Status RebuildTree(output::LineBatch& out);

  // Builds the tree anew from cs. On an error the tree stays as it was.
  [[nodiscard]] Status RebuildTreeWith(std::vector<Content> cs, output::LineBatch& out);

  // True when the root recomputed from the leaves' contents alone, reading no
  // stored hash, equals merkleRoot.
  [[nodiscard]] bool VerifyTree(output::LineBatch& out) const;

  // True when a leaf holds content and every node on the way from that leaf
  // up to the root matches its children, each child hashed one step from its
  // own children's stored hashes (a leaf child from its content). We also
  // require the root's hash to equal expectedMerkleRoot, so a path that is
  // consistent only with some other tree does not pass.
  [[nodiscard]] bool VerifyContent(const Hash& expectedMerkleRoot, const Content& content,
                                   output::LineBatch& out) const;

  // One line per entry of Leafs, in order:
  //   leaf=true hash=<hex> id=<id as JSON string> sequence_id=<n>
  //   leaf=false hash=<hex>
  // The id is JSON-quoted so that no id can break a line.
  std::string String() const;

  // The fields are open so that storage can walk the leaves and their Parent
  // links when it writes a tree as rows, and so that tests can tamper.
  Node* Root = nullptr;
  Hash merkleRoot;
  std::vector<Node*> Leafs;  // the leaves, in content order

 private:
  NodeSet nodes_;
};

// Builds a tree over cs in its order, writing three lines per leaf to out.
// An empty list gives the error "Error: cannot construct tree with no
// content.". A single content gets a single-child root over its leaf, hashed
// SHA-256(leaf hash) like every other odd node, so every tree has an interior
// root and a root hash that differs from any leaf hash.
[[nodiscard]] Result<MerkleTree> NewTree(std::vector<Content> cs, output::LineBatch& out);

// Builds a tree over leaf hashes given as they are, in order, with the
// pairing of NewTree: the leaves hold their hash and no content, so the tree
// serves proofs (merkle/proof.h) and its root, not VerifyTree or
// RebuildTree. An empty list gives NewTree's error for one.
[[nodiscard]] Result<MerkleTree> NewTreeOverLeafHashes(std::vector<Hash> leaves);

// The hash lookup: is hash, hexadecimal text in either case, the Hash of some
// node of tree? Writes the decoded bytes to out as lower-case hex, or, when
// hash does not decode, the decoder's message; the latter is the only error.
// Compares with merkleRoot first, then searches below Root depth first, left
// before right, testing both children of a node before descending.
[[nodiscard]] Result<bool> Find(const MerkleTree& tree, std::string_view hash,
                                output::LineBatch& out);

}  // namespace pm::merkle
