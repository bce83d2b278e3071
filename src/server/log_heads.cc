#include "server/log_heads.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "merkle/log_tree.h"
#include "merkle/proof.h"
#include "note/open.h"
#include "output/line_sink.h"
#include "tlog/checkpoint.h"
#include "tlog/log_follower.h"

namespace pm::server {
namespace {

// The text a signed note signs: everything up to the blank line.
std::string_view NoteText(std::string_view note) {
  const size_t end = note.find("\n\n");
  return end == std::string_view::npos ? note : note.substr(0, end + 1);
}

// A partial bundle goes when the log grows past it: read again at the new
// checkpoint, a few times at most.
constexpr int kReadTries = 3;

struct Derived {
  Mutex mu;
  tlog::LogFollower follower GUARDED_BY(mu);
  // The tree of the checkpoint built last, by its size and root.
  std::optional<tlog::Checkpoint> built GUARDED_BY(mu);
  uint64_t built_generation GUARDED_BY(mu) = 0;
  LogTree tree GUARDED_BY(mu);
  std::string last_reason GUARDED_BY(mu);  // the last failure written to standard error
};

Derived& DerivedOfProcess() {
  static Derived& derived = *new Derived;  // requests may still wait while the process ends
  return derived;
}

Result<tlog::Checkpoint> LatestCheckpoint(tlog::LogReader& reader, const note::Verifier& key) {
  auto note = reader.LatestCheckpoint();
  if (!note) {
    if (note.error().code == ErrorCode::kNotFound) {
      return UnavailableError("the change log has signed no checkpoint yet");
    }
    return UnavailableError(std::move(note.error().message));
  }
  auto text = note::OpenNote(*note, key);
  if (!text) return UnavailableError("the change log's checkpoint does not open: " + text.error().message);
  auto checkpoint = tlog::ParseCheckpoint(NoteText(*note));
  if (!checkpoint) return UnavailableError("the change log's checkpoint: " + checkpoint.error().message);
  return checkpoint;
}

Result<merkle::SharedTree> TreeOf(const tlog::StoreState& state) {
  std::vector<merkle::RecordLeaf> leaves;
  leaves.reserve(state.records());
  state.ForEachRecord([&leaves](const tlog::ObjectIdBytes& oid, const tlog::StoreState::Record& r) {
    leaves.push_back(merkle::RecordLeaf{r.created, oid, merkle::Hash(r.leaf.begin(), r.leaf.end())});
  });
  if (leaves.empty()) return merkle::SharedTree();
  auto tree = merkle::TreeOfRecords(std::move(leaves));
  if (!tree) return std::unexpected(std::move(tree.error()));
  return std::make_shared<const merkle::MerkleTree>(std::move(*tree));
}

}  // namespace

Result<LogTree> LatestLogTree(tlog::LogReader& reader, const note::Signer& signer) {
  auto key = signer.MakeVerifier();
  if (!key) return InternalError(std::move(key.error().message));
  Derived& d = DerivedOfProcess();
  MutexLock lock(d.mu);
  Status followed;
  for (int tries = 0; tries < kReadTries; ++tries) {
    auto checkpoint = LatestCheckpoint(reader, *key);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    if (d.built && d.built->size == checkpoint->size && d.built->root == checkpoint->root) {
      return d.tree;
    }
    followed = d.follower.AdvanceTo(reader, *checkpoint);
    if (followed) {
      // Entries that change no record (heads, voids) leave the tree as it is.
      if (!d.built || d.built_generation != d.follower.generation()) {
        auto tree = TreeOf(d.follower.state());
        if (!tree) return std::unexpected(std::move(tree.error()));
        d.tree.tree = std::move(*tree);
        d.built_generation = d.follower.generation();
      }
      d.built = std::move(*checkpoint);
      d.tree.log_size = d.built->size;
      const auto& head = d.follower.last_head();
      d.tree.in_log = d.tree.tree != nullptr && head &&
                      head->tree_size == merkle::TreeSize(*d.tree.tree) &&
                      head->root == d.tree.tree->MerkleRoot();
      return d.tree;
    }
    if (followed.error().code != ErrorCode::kNotFound) break;
  }
  std::string reason = "the tree cannot be derived from the change log: " + followed.error().message;
  if (reason != d.last_reason) {
    output::Stderr().Write(reason + "\n");
    d.last_reason = reason;
  }
  return UnavailableError(std::move(reason));
}

}  // namespace pm::server
