/*
 * Verifies a served change log, from its signed checkpoint down to a single entry. CheckLog
 * fetches and opens the latest checkpoint, ties it to the saved one, and from then on takes its
 * size and root as the fixed point for the head check, the search through the bundles and the
 * inclusion proof. Both kinds of proof answer pass through ProofHashes, which ties them to the
 * numbers asked for. Tiles and bundles come through FetchedLog, and one TileHashReader serves the
 * head check and the search. The first check that fails ends the run with its error; nothing here
 * writes the saved state.
 */
#include "verify/log_check.h"

#include <simdjson.h>

#include <vector>

#include "codec/base64.h"
#include "note/open.h"
#include "tlog/bundle_check.h"
#include "tlog/hash.h"
#include "tlog/proof.h"
#include "tlog/reader.h"
#include "tlog/tile.h"

namespace pm::verify {
namespace {

namespace dom = simdjson::dom;

// The body of a 200 answer to GET path, else an error naming the status.
Result<std::string> Get(const LogFetch& fetch, const std::string& path) {
  // An answer with an error status still counts as an answer, so the transport's error is passed
  // on as it is and the status is judged separately below.
  Result<HttpAnswer> got = fetch(path);
  if (!got) return std::unexpected(got.error());
  if (got->status != 200) {
    // 404: not there (a tile reader names what is missing); else not served.
    return MakeError(got->status == 404 ? ErrorCode::kNotFound : ErrorCode::kUnavailable,
                     "GET " + path + " answered " + std::to_string(got->status) + " " + got->body);
  }
  return std::move(got->body);
}

// The "hashes" of a proof answer, checking that its two numbers are the ones
// asked for.
Result<std::vector<tlog::Hash>> ProofHashes(std::string_view answer, std::string_view first_key,
                                            uint64_t first, std::string_view second_key,
                                            uint64_t second) {
  // The parsed elements point into parser and padded, so each hash is decoded into a string of its
  // own before the two go out of scope. simdjson needs the padding after the text.
  dom::parser parser;
  const simdjson::padded_string padded(answer);
  dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
    return InvalidArgumentError("the proof answer is not JSON");
  }
  uint64_t a = 0, b = 0;
  // A missing key, a negative number or a string makes the get fail, so it is refused just like a
  // wrong number. Asked for old 5 and new 9, an answer with old 5 and new 8 stops here, before its
  // hashes are looked at.
  if (doc[first_key].get_uint64().get(a) != simdjson::SUCCESS ||
      doc[second_key].get_uint64().get(b) != simdjson::SUCCESS || a != first || b != second) {
    return InvalidArgumentError("the proof answer is not for " + std::string(first_key) + " " +
                                std::to_string(first) + " and " + std::string(second_key) + " " +
                                std::to_string(second));
  }
  dom::array array;
  if (doc["hashes"].get_array().get(array) != simdjson::SUCCESS) {
    return InvalidArgumentError("the proof answer has no hashes array");
  }
  std::vector<tlog::Hash> hashes;
  for (dom::element e : array) {
    // An element that is no string is turned into an error here, so the one test below refuses it
    // together with bad Base64 and a wrong length.
    std::string_view text;
    Result<std::string> h = e.get_string().get(text) == simdjson::SUCCESS
                                ? codec::Base64Decode(text)
                                : InvalidArgumentError("not a string");
    if (!h || h->size() != tlog::kHashSize) {
      return InvalidArgumentError("a proof hash is not Base64 of 32 bytes");
    }
    hashes.push_back(std::move(*h));
  }
  return hashes;
}

Status CheckConsistent(const LogFetch& fetch, const tlog::Checkpoint& saved,
                       const tlog::Checkpoint& latest) {
  const std::string sizes = std::to_string(saved.size) + " to " + std::to_string(latest.size);
  // This comes before any request: a smaller log cannot be proved consistent, and the error can
  // name the rollback plainly.
  if (latest.size < saved.size) {
    return InvalidArgumentError("rollback: the log's checkpoint has size " +
                                std::to_string(latest.size) + ", smaller than the saved " +
                                std::to_string(saved.size));
  }
  std::vector<tlog::Hash> hashes;
  // A proof is fetched only when the log grew from a size above 0. For sizes 5 and 5, or 0 and 9,
  // hashes stays empty, but VerifyConsistency below still runs on the sizes and roots, so equal
  // sizes do not pass unchecked.
  if (latest.size > saved.size && saved.size > 0) {
    Result<std::string> answer = Get(fetch, "consistency?old=" + std::to_string(saved.size) +
                                                "&new=" + std::to_string(latest.size));
    if (!answer) return std::unexpected(answer.error());
    Result<std::vector<tlog::Hash>> proof =
        ProofHashes(*answer, "old", saved.size, "new", latest.size);
    if (!proof) return std::unexpected(proof.error());
    hashes = std::move(*proof);
  }
  if (Status s = tlog::VerifyConsistency(saved.size, latest.size, saved.root, latest.root, hashes);
      !s) {
    return InvalidArgumentError("rollback or fork: the checkpoint of size " +
                                std::to_string(latest.size) +
                                " is not consistent with the saved one (" + sizes + "): " +
                                s.error().message);
  }
  return {};
}

// The log's tiles and bundles as the service serves them, for
// tlog::TileHashReader: what is read is checked before it is believed.
class FetchedLog final : public tlog::LogReader {
 public:
  explicit FetchedLog(const LogFetch& fetch) : fetch_(fetch) {}

  Result<std::string> LatestCheckpoint() override { return Get(fetch_, "checkpoint"); }
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override {
    return Get(fetch_, tlog::TilePath(level, index, width));
  }
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override {
    return Get(fetch_, tlog::EntriesPath(index, width));
  }

 private:
  // Held by reference, so the LogFetch must outlive this object, as CheckLog's parameter does.
  const LogFetch& fetch_;
};

// The change query asks for, settled from the bundles of the tree that
// hashes reads, each checked against root before its entries are read, from
// the last bundle back; nullopt when it is not there.
Result<std::optional<FoundChange>> FindChange(tlog::LogReader& log, tlog::HashReader& hashes,
                                              const tlog::Hash& root, const ChangeQuery& query) {
  const uint64_t size = hashes.TreeSize();
  ChangeSearch search(query);
  // The division rounds up so that a partly filled last bundle counts. With W for kTileWidth, a
  // size of 2W + 3 gives 3, and since n is tested before it is lowered, the body sees 2, 1 and 0.
  // A size of 0 gives no pass at all.
  for (uint64_t n = (size + tlog::kTileWidth - 1) / tlog::kTileWidth; n-- > 0;) {
    // Just the last bundle can be short: at size 2W + 3, bundle 2 has width 3 and the others W.
    // The minimum is taken in 64 bits, before the cast, so a large remainder is not cut off.
    const uint32_t width =
        static_cast<uint32_t>(std::min<uint64_t>(tlog::kTileWidth, size - n * tlog::kTileWidth));
    const std::string path = tlog::EntriesPath(n, width);
    Result<std::string> bytes = log.ReadEntryBundle(n, width);
    if (!bytes) return std::unexpected(bytes.error());
    Result<std::vector<std::string>> entries = tlog::ParseEntryBundle(*bytes);
    if (!entries) {
      return InvalidArgumentError("entry bundle " + path + " is malformed: " +
                                  entries.error().message);
    }
    // The error keeps its own code here, so a tile that could not be read is not turned into
    // kInvalidArgument the way a malformed bundle is.
    if (Status s = tlog::VerifyEntryBundle(n, *entries, root, hashes); !s) {
      return std::unexpected(s.error());
    }
    // Backwards within the bundle too, so Feed sees strictly falling indexes and meets whatever
    // ended a record before the entry that wrote it.
    for (size_t k = entries->size(); k-- > 0;) {
      const uint64_t index = n * tlog::kTileWidth + k;
      // An entry the checkpoint covers but this reader cannot read could be
      // the very change asked for: nothing after it could be vouched for.
      Result<tlog::LogEntry> e = tlog::ParseEntry((*entries)[k]);
      if (!e) {
        return InvalidArgumentError("entry " + std::to_string(index) + " in " + path +
                                    " is not an entry this verifier reads: " + e.error().message);
      }
      // True from Feed ends the walk: older bundles are then neither fetched nor checked.
      if (search.Feed(index, *e)) return search.found();
    }
  }
  return search.found();
}

}  // namespace

Result<tlog::Checkpoint> OpenCheckpoint(std::string_view note, const note::Verifier& trusted) {
  // The text is parsed only once the signature holds, so an unsigned note fails as one that does
  // not open, whatever its body says.
  Result<std::string> text = note::OpenNote(note, trusted);
  if (!text) return InvalidArgumentError("the checkpoint does not open: " + text.error().message);
  Result<tlog::Checkpoint> checkpoint = tlog::ParseCheckpoint(*text);
  if (!checkpoint) return InvalidArgumentError("the checkpoint: " + checkpoint.error().message);
  // The signature alone would also let through a checkpoint that the same key signed under another
  // origin.
  if (checkpoint->origin != trusted.name()) {
    return InvalidArgumentError("the checkpoint's origin " + checkpoint->origin +
                                " is not the key's name " + trusted.name());
  }
  // Every later proof takes the root as given, and from size 0 none is
  // asked for: a wrong empty root would be carried along unchecked.
  if (checkpoint->size == 0 && checkpoint->root != tlog::EmptyRoot()) {
    return InvalidArgumentError("the checkpoint of size 0 has the root " +
                                codec::Base64Encode(checkpoint->root) +
                                ", not the empty log's (SHA-256 of nothing)");
  }
  return checkpoint;
}

Result<LogVerified> CheckLog(const LogFetch& fetch, const note::Verifier& trusted,
                             const std::optional<std::string>& saved_note,
                             const std::optional<ChangeQuery>& change,
                             const std::optional<std::string>& head_note) {
  LogVerified v;
  Result<std::string> note = Get(fetch, "checkpoint");
  if (!note) return std::unexpected(note.error());
  Result<tlog::Checkpoint> latest = OpenCheckpoint(*note, trusted);
  if (!latest) return std::unexpected(latest.error());
  v.checkpoint = std::move(*latest);
  v.checkpoint_note = std::move(*note);
  if (saved_note) {
    // The saved note must open with the same key as the latest one, so a state file that was
    // altered, or written under another key, stops the run instead of serving as a starting point.
    Result<tlog::Checkpoint> saved = OpenCheckpoint(*saved_note, trusted);
    if (!saved) return InvalidArgumentError("the saved state: " + saved.error().message);
    if (Status s = CheckConsistent(fetch, *saved, v.checkpoint); !s) return std::unexpected(s.error());
    v.saved_size = saved->size;
  }
  FetchedLog log(fetch);
  // Built on the size of the checkpoint just opened, so the head check and the search both read
  // hashes of that one tree.
  tlog::TileHashReader hashes(log, v.checkpoint.size);
  if (head_note) {
    Result<HeadAgainstLog> head = CheckHeadAgainstLog(*head_note, trusted, v.checkpoint, hashes);
    if (!head) return std::unexpected(head.error());
    v.head = std::move(*head);
  }
  if (change) {
    Result<std::optional<FoundChange>> found = FindChange(log, hashes, v.checkpoint.root, *change);
    if (!found) return std::unexpected(found.error());
    // An error above means the search could not be finished. The empty optional means it finished
    // without a match, which is reported as a failed check as well.
    if (!*found) {
      return InvalidArgumentError("no change of " + change->id +
                                  (change->after ? " with that record digest" : std::string()) +
                                  " is in the log's first " + std::to_string(v.checkpoint.size) +
                                  " entries");
    }
    const uint64_t index = (*found)->change.index;
    const uint64_t size = v.checkpoint.size;
    // The size is fixed in the query because the log may grow during the run: a proof for a newer
    // tree would not lead to this checkpoint's root.
    Result<std::string> answer =
        Get(fetch, "proof?index=" + std::to_string(index) + "&size=" + std::to_string(size));
    if (!answer) return std::unexpected(answer.error());
    Result<std::vector<tlog::Hash>> proof = ProofHashes(*answer, "index", index, "size", size);
    if (!proof) return std::unexpected(proof.error());
    // ParseEntry takes only the bytes FormatEntry writes: these are the
    // bundle's bytes of that entry.
    const tlog::Hash leaf = tlog::LeafHash(tlog::FormatEntry((*found)->change.entry));
    if (Status s = tlog::VerifyInclusion(index, size, leaf, *proof, v.checkpoint.root); !s) {
      return InvalidArgumentError("entry " + std::to_string(index) +
                                  " is not in the checkpoint's tree: " + s.error().message);
    }
    // Filled in only after the proof held. The entry is moved out last because the leaf hash was
    // computed from it.
    v.index = index;
    v.entry = std::move((*found)->change.entry);
    v.ended_by = std::move((*found)->ended_by);
  }
  return v;
}

}  // namespace pm::verify
