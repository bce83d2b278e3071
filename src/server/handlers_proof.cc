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
  // The change log's size at its latest checkpoint, so that a head also
  // says how much history stands behind this state.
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

// The signed state note over a tree of size leaves with this root: the last
// one when it is of this state, else a new one dated now.
Result<std::string> signHead(const HeadSigning& signing, uint64_t size, const merkle::Hash& root) {
  std::optional<uint64_t> log_size;
  if (const tlog::ChangeLog* log = InstalledChangeLog(); log != nullptr) log_size = log->PublishedSize();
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
  // The hash query's tree, lines and refusals; a hash that is no leaf's
  // (an interior node's included) is answered as one that is not found.
  auto lookup = LoadTreeAndFind(c, id, out);
  if (!lookup) return;
  std::optional<merkle::InclusionProof> proof;
  if (lookup->found) {
    proof = merkle::ProveInclusion(*lookup->tree, codec::HexDecode(id).value_or(""));
  }
  if (!proof) return c.JSON(404, json::JsonString(id));
  auto head = signHead(*signing, proof->tree_size, proof->root);
  if (!head) return AbortWithFailure(c, head.error());

  c.JSON(200, merkle::FormatProofAnswer(*proof, *head));
}

void GetTreeHeadHandler(Context& c) {
  const HeadSigning* signing = installed.load(std::memory_order_acquire);
  if (signing == nullptr) return c.JSON(503, json::JsonString(kNotConfigured));
  const db::Database& db = HandleFrom(c);
  output::LineBatch out(output::Stdout());
  auto tree = merkle::LoadTreeShared(db, out);
  if (!tree) return AbortWithTreeFailure(c, tree.error());
  if (*tree == nullptr) return c.AbortWithStatus(404);
  auto head = signHead(*signing, merkle::TreeSize(**tree), (*tree)->MerkleRoot());
  if (!head) return AbortWithFailure(c, head.error());
  c.Text(200, kTextPlain, std::move(*head));
}

void GetTreeKeyHandler(Context& c) {
  const HeadSigning* signing = installed.load(std::memory_order_acquire);
  if (signing == nullptr) return c.JSON(503, json::JsonString(kNotConfigured));
  c.Text(200, kTextPlain, signing->verifier_key);
}

}  // namespace pm::server
