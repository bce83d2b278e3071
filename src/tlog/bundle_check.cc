#include "tlog/bundle_check.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "tlog/proof.h"
#include "tlog/tile.h"

namespace pm::tlog {
namespace {

// The leaf hashes of one bundle as a tree of their own (at most 256 leaves,
// so level 0 is all there is to read).
class BundleLeaves final : public HashReader {
 public:
  explicit BundleLeaves(std::vector<Hash> leaves) : leaves_(std::move(leaves)) {}

  uint64_t TreeSize() const override { return leaves_.size(); }
  Result<std::vector<Hash>> ReadHashes(int level, uint64_t first_index, uint64_t count) override {
    if (level != 0 || first_index > leaves_.size() || count > leaves_.size() - first_index) {
      return InvalidArgumentError("a bundle has leaf hashes only");
    }
    const auto begin = leaves_.begin() + static_cast<std::ptrdiff_t>(first_index);
    return std::vector<Hash>(begin, begin + static_cast<std::ptrdiff_t>(count));
  }

  const Hash& leaf(size_t i) const { return leaves_[i]; }

 private:
  std::vector<Hash> leaves_;
};

}  // namespace

Status VerifyEntryBundle(uint64_t index, std::span<const std::string> entries, const Hash& root,
                         HashReader& hashes) {
  const uint64_t size = hashes.TreeSize();
  const uint64_t first = index * kTileWidth;
  if (index >= (size + kTileWidth - 1) / kTileWidth) {
    return InvalidArgumentError("entry bundle " + std::to_string(index) +
                                " is beyond the tree of size " + std::to_string(size));
  }
  const uint32_t width = static_cast<uint32_t>(std::min<uint64_t>(kTileWidth, size - first));
  const std::string name = "entry bundle " + EntriesPath(index, width);
  if (entries.size() != width) {
    return InvalidArgumentError(name + " holds " + std::to_string(entries.size()) +
                                " entries, not " + std::to_string(width));
  }
  std::vector<Hash> leaves;
  leaves.reserve(width);
  for (const std::string& e : entries) leaves.push_back(LeafHash(e));
  Result<std::vector<Hash>> tile = hashes.ReadHashes(0, first, width);
  if (!tile) return std::unexpected(tile.error());
  for (uint32_t k = 0; k < width; ++k) {
    if (leaves[k] != (*tile)[k]) {
      return InvalidArgumentError(name + ": entry " + std::to_string(first + k) +
                                  " does not hash to its hash in " + TilePath(0, index, width));
    }
  }
  // The bundle is one node of RFC 6962's split of the tree (it starts at a
  // multiple of 256 and is complete or the right edge), so the proof of its
  // first leaf is the path inside the bundle, then the path above it. The
  // part inside is taken from the bundle's own leaves: a fold that reaches
  // the root then covers every one of them, not only the first.
  Result<std::vector<Hash>> proof = InclusionProof(first, size, hashes);
  if (!proof) return std::unexpected(proof.error());
  BundleLeaves own(std::move(leaves));
  Result<std::vector<Hash>> inside = InclusionProof(0, width, own);
  if (!inside) return std::unexpected(inside.error());
  if (inside->size() > proof->size()) {
    return InternalError("the proof of entry " + std::to_string(first) +
                         " is shorter than the path inside its bundle");
  }
  std::copy(inside->begin(), inside->end(), proof->begin());
  if (Status s = VerifyInclusion(first, size, own.leaf(0), *proof, root); !s) {
    return InvalidArgumentError(name + " and " + TilePath(0, index, width) +
                                " are not covered by the checkpoint's root: " + s.error().message);
  }
  return {};
}

}  // namespace pm::tlog
