#include "merkle/shared_tree.h"

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "base/group_commit.h"
#include "merkle/storage.h"

namespace pm::merkle {
namespace {

// One request's part: its database and where the work's lines go.
struct Request {
  const db::Database* mongo;
  output::LineBatch* out;
};

// No cap on a batch: every waiting request is served by the next run.
constexpr size_t kWholeQueue = std::numeric_limits<size_t>::max();

// Runs work once per database among requests (one in the service; tests
// may hold several), the lines to the oldest request of each, and gives
// every request its database's outcome.
template <typename Outcome, typename Work>
std::vector<Outcome> OncePerDatabase(const std::vector<Request>& requests, Work work) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(requests.size());
  std::vector<const db::Database*> done;
  std::vector<size_t> first_of;  // index into outcomes of each done database
  for (const Request& r : requests) {
    size_t found = done.size();
    for (size_t i = 0; i < done.size(); ++i) {
      if (done[i] == r.mongo) found = i;
    }
    if (found < done.size()) {
      outcomes.push_back(outcomes[first_of[found]]);
      continue;
    }
    done.push_back(r.mongo);
    first_of.push_back(outcomes.size());
    outcomes.push_back(work(*r.mongo, *r.out));
  }
  return outcomes;
}

using LoadOutcome = Result<SharedTree>;

LoadOutcome LoadOnce(const db::Database& mongo, output::LineBatch& out) {
  auto tree = LoadTree(mongo, out);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!tree->has_value()) return SharedTree();
  return std::make_shared<const MerkleTree>(std::move(**tree));
}

// Never destroyed: a request may still wait while the process ends.
GroupCommit<Request, LoadOutcome>& Loads() {
  static auto& loads = *new GroupCommit<Request, LoadOutcome>(
      kWholeQueue, [](std::vector<Request>& requests) {
        return OncePerDatabase<LoadOutcome>(requests, LoadOnce);
      });
  return loads;
}

GroupCommit<Request, Status>& Rebuilds() {
  static auto& rebuilds = *new GroupCommit<Request, Status>(
      kWholeQueue, [](std::vector<Request>& requests) {
        return OncePerDatabase<Status>(requests, Rebuild);
      });
  return rebuilds;
}

}  // namespace

Result<SharedTree> LoadTreeShared(const db::Database& mongo, output::LineBatch& out) {
  return Loads().Submit(Request{&mongo, &out});
}

Status RebuildShared(const db::Database& mongo, output::LineBatch& out) {
  return Rebuilds().Submit(Request{&mongo, &out});
}

}  // namespace pm::merkle
