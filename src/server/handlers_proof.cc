#include "server/handlers_proof.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "codec/hex.h"
#include "merkle/head.h"
#include "merkle/proof.h"
#include "merkle/proof_answer.h"
#include "merkle/shared_tree.h"
#include "merkle/tree.h"
#include "note/open.h"
#include "output/line_sink.h"
#include "server/installed_log.h"
#include "server/error_status.h"
#include "server/log_heads.h"
#include "server/handlers_log.h"
#include "server/handlers_merkle.h"
#include "server/mgo_inserter.h"

namespace pm::server {

using http::Context;

namespace {

constexpr std::string_view kNotConfigured = "signing is not configured (PM_SIGNING_KEY)";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

struct HeadSigning {
  note::Signer signer;
  std::string verifier_key;
};

// Set once before serving and never changed or freed after.
std::atomic<const HeadSigning*> installed{nullptr};

// The signed state note over a tree of size leaves with this root, dated now.
Result<std::string> SignNewHead(const HeadSigning& signing, uint64_t size, const merkle::Hash& root,
                                const std::optional<uint64_t>& log_size) {
  merkle::TreeHead head;
  head.origin = signing.signer.name();
  head.tree_size = size;
  head.root = root;
  head.time = merkle::Rfc3339Utc(std::chrono::system_clock::now());
  // The size of the change log's checkpoint the tree was derived at: the
  // tree is that of its first log_size entries.
  if (log_size) head.extensions.push_back("log " + std::to_string(*log_size));
  // A head this service made that cannot be signed is its own failure.
  auto signed_head = note::SignNote(merkle::FormatHeadText(head), signing.signer);
  if (!signed_head) return InternalError(std::move(signed_head.error().message));
  return signed_head;
}

// The last head signed, given again while its state stands: one head per
// state, not one signature per request, and the same note for every client
// that asks about that state. Its time says when the state was first signed.
struct LastHead {
  Mutex mu;
  uint64_t size GUARDED_BY(mu) = 0;
  merkle::Hash root GUARDED_BY(mu);
  std::optional<uint64_t> log_size GUARDED_BY(mu);
  std::string text GUARDED_BY(mu);  // empty: none signed yet
};

LastHead& LastHeadOfProcess() {
  static LastHead& last = *new LastHead;
  return last;
}

// The signed state note over a tree of size leaves with this root, with
// the log line log_size when given: the last one when it is of this state,
// else a new one dated now.
Result<std::string> signHead(const HeadSigning& signing, uint64_t size, const merkle::Hash& root,
                             const std::optional<uint64_t>& log_size) {
  LastHead& last = LastHeadOfProcess();
  {
    MutexLock lock(last.mu);
    if (!last.text.empty() && last.size == size && last.root == root && last.log_size == log_size) {
      return last.text;
    }
  }
  auto head = SignNewHead(signing, size, root, log_size);
  if (!head) return head;
  MutexLock lock(last.mu);
  last.size = size;
  last.root = root;
  last.log_size = log_size;
  last.text = *head;
  return head;
}

// The tree a head or proof is over, and the log size for its log line:
// with the change log, the tree derived from it at the checkpoint its
// routes serve (server/log_heads.h); without, the hash query's (LoadTreeAndFind), with
// no log line. Answers c itself and gives nullopt when there is nothing more
// to do: 503 with the reason when the log's tree cannot be had, 404 (the
// id as a JSON string, or an empty body for a head) when there is no tree,
// as the hash query answers otherwise.
struct HeadTree {
  merkle::SharedTree tree;  // never null
  std::optional<uint64_t> log_size;
  bool in_log = true;  // no head entry to add
};

std::optional<HeadTree> TreeForHeads(Context& c, std::optional<std::string_view> id,
                                     output::LineBatch& out, const HeadSigning& signing) {
  tlog::ChangeLog* log = InstalledChangeLog();
  if (log == nullptr) {
    if (id) {
      auto lookup = LoadTreeAndFind(c, *id, out);
      if (!lookup) return std::nullopt;
      return HeadTree{std::move(lookup->tree), std::nullopt, true};
    }
    auto tree = merkle::LoadTreeShared(HandleFrom(c), out);
    if (!tree) {
      AbortWithTreeFailure(c, tree.error());
      return std::nullopt;
    }
    if (*tree == nullptr) {
      c.AbortWithStatus(404);
      return std::nullopt;
    }
    return HeadTree{std::move(*tree), std::nullopt, true};
  }
  // The log as its routes serve it; the log's own reader where no route
  // reader is given.
  tlog::LogReader* reader = LogReaderOf(c);
  auto derived = LatestLogTree(reader != nullptr ? *reader : log->Reader(), signing.signer);
  if (!derived) {
    AbortWithLogFailure(c, derived.error());
    return std::nullopt;
  }
  if (derived->tree == nullptr) {
    if (id) {
      c.JSON(404, json::JsonString(*id));
    } else {
      c.AbortWithStatus(404);
    }
    return std::nullopt;
  }
  return HeadTree{std::move(derived->tree), derived->log_size, derived->in_log};
}

// Signs the head of t, and records it in the log when no head entry has
// its tree yet (tlog::ChangeLog::NoteHead: one claim at a time, none for a
// head claimed already). A failed record is written to standard error and
// leaves the answer as it is: the next head asks again.
Result<std::string> SignAndRecord(const HeadSigning& signing, const HeadTree& t) {
  const uint64_t size = merkle::TreeSize(*t.tree);
  auto head = signHead(signing, size, t.tree->MerkleRoot(), t.log_size);
  if (!head || t.in_log || !t.log_size) return head;
  if (tlog::ChangeLog* log = InstalledChangeLog(); log != nullptr) {
    if (auto noted = log->NoteHead(size, t.tree->MerkleRoot(), *t.log_size); !noted) {
      output::Stderr().Write("change log: the head of " + std::to_string(size) +
                             " leaves could not be recorded: " + noted.error().message + "\n");
    }
  }
  return head;
}

}  // namespace

void InstallHeadSigner(note::Signer signer) {
  auto verifier = signer.MakeVerifier();
  std::string vkey = verifier ? verifier->String() : std::string();
  installed.store(new HeadSigning{std::move(signer), std::move(vkey)}, std::memory_order_release);
}

const note::Signer* InstalledHeadSigner() {
  const HeadSigning* signing = installed.load(std::memory_order_acquire);
  return signing != nullptr ? &signing->signer : nullptr;
}

void GetTreeProofHandler(Context& c) {
  const HeadSigning* signing = installed.load(std::memory_order_acquire);
  if (signing == nullptr) return c.JSON(503, json::JsonString(kNotConfigured));
  const std::string id(c.Param("hash"));
  output::LineBatch out(output::Stdout());
  auto leaf = codec::HexDecode(id);
  if (!leaf && InstalledChangeLog() != nullptr) return c.AbortWithStatus(400);
  // A hash that is no leaf's (an interior node's included) is answered as
  // one that is not found.
  auto t = TreeForHeads(c, id, out, *signing);
  if (!t) return;
  std::optional<merkle::InclusionProof> proof;
  if (leaf) proof = merkle::ProveInclusion(*t->tree, *leaf);
  if (!proof) return c.JSON(404, json::JsonString(id));
  auto head = SignAndRecord(*signing, *t);
  if (!head) return AbortWithFailure(c, head.error());

  c.JSON(200, merkle::FormatProofAnswer(*proof, *head));
}

void GetTreeHeadHandler(Context& c) {
  const HeadSigning* signing = installed.load(std::memory_order_acquire);
  if (signing == nullptr) return c.JSON(503, json::JsonString(kNotConfigured));
  output::LineBatch out(output::Stdout());
  auto t = TreeForHeads(c, std::nullopt, out, *signing);
  if (!t) return;
  auto head = SignAndRecord(*signing, *t);
  if (!head) return AbortWithFailure(c, head.error());
  c.Text(200, kTextPlain, std::move(*head));
}

void GetTreeKeyHandler(Context& c) {
  const HeadSigning* signing = installed.load(std::memory_order_acquire);
  if (signing == nullptr) return c.JSON(503, json::JsonString(kNotConfigured));
  c.Text(200, kTextPlain, signing->verifier_key);
}

}  // namespace pm::server
