#include "verify/log_check.h"

#include <simdjson.h>

#include <vector>

#include "codec/base64.h"
#include "note/open.h"
#include "tlog/hash.h"
#include "tlog/proof.h"
#include "tlog/tile.h"

namespace pm::verify {
namespace {

namespace dom = simdjson::dom;

// The body of a 200 answer to GET path, else an error naming the status.
Result<std::string> Get(const LogFetch& fetch, const std::string& path) {
  Result<HttpAnswer> got = fetch(path);
  if (!got) return std::unexpected(got.error());
  if (got->status != 200) {
    return UnavailableError("GET " + path + " answered " + std::to_string(got->status) + " " +
                            got->body);
  }
  return std::move(got->body);
}

// The "hashes" of a proof answer, checking that its two numbers are the ones
// asked for.
Result<std::vector<tlog::Hash>> ProofHashes(std::string_view answer, std::string_view first_key,
                                            uint64_t first, std::string_view second_key,
                                            uint64_t second) {
  dom::parser parser;
  const simdjson::padded_string padded(answer);
  dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
    return InvalidArgumentError("the proof answer is not JSON");
  }
  uint64_t a = 0, b = 0;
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
  if (latest.size < saved.size) {
    return InvalidArgumentError("rollback: the log's checkpoint has size " +
                                std::to_string(latest.size) + ", smaller than the saved " +
                                std::to_string(saved.size));
  }
  std::vector<tlog::Hash> hashes;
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

struct FoundChange {
  uint64_t index = 0;
  std::string text;  // the entry's bytes as served: what its leaf hashes
  tlog::LogEntry entry;
};

// Whether e changed query.id: a replace that moved a record (its "to")
// changed both ids, and its record written is the new id's.
bool IsChangeOf(const tlog::LogEntry& e, const ChangeQuery& query) {
  if (query.after) return e.after == query.after && e.to.value_or(e.id.value_or("")) == query.id;
  return e.id == query.id || e.to == query.id;
}

// The latest change of query.id (with query.after) in the tree of size
// entries, from the last bundle back.
Result<FoundChange> FindChange(const LogFetch& fetch, uint64_t size,
                                                       const ChangeQuery& query) {
  for (uint64_t n = (size + tlog::kTileWidth - 1) / tlog::kTileWidth; n-- > 0;) {
    const uint32_t width =
        static_cast<uint32_t>(std::min<uint64_t>(tlog::kTileWidth, size - n * tlog::kTileWidth));
    Result<std::string> bytes = Get(fetch, tlog::EntriesPath(n, width));
    if (!bytes) return std::unexpected(bytes.error());
    Result<std::vector<std::string>> entries = tlog::ParseEntryBundle(*bytes);
    if (!entries || entries->size() != width) {
      return InvalidArgumentError("entry bundle " + tlog::EntriesPath(n, width) + " is malformed");
    }
    for (size_t k = entries->size(); k-- > 0;) {
      Result<tlog::LogEntry> e = tlog::ParseEntry((*entries)[k]);
      if (!e || !IsChangeOf(*e, query)) continue;
      return FoundChange{n * tlog::kTileWidth + k, std::move((*entries)[k]), std::move(*e)};
    }
  }
  return InvalidArgumentError("no change of " + query.id +
                              (query.after ? " with that record digest" : std::string()) +
                              " is in the log's first " + std::to_string(size) + " entries");
}

}  // namespace

Result<tlog::Checkpoint> OpenCheckpoint(std::string_view note, const note::Verifier& trusted) {
  Result<std::string> text = note::OpenNote(note, trusted);
  if (!text) return InvalidArgumentError("the checkpoint does not open: " + text.error().message);
  Result<tlog::Checkpoint> checkpoint = tlog::ParseCheckpoint(*text);
  if (!checkpoint) return InvalidArgumentError("the checkpoint: " + checkpoint.error().message);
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
                             const std::optional<ChangeQuery>& change) {
  LogVerified v;
  Result<std::string> note = Get(fetch, "checkpoint");
  if (!note) return std::unexpected(note.error());
  Result<tlog::Checkpoint> latest = OpenCheckpoint(*note, trusted);
  if (!latest) return std::unexpected(latest.error());
  v.checkpoint = std::move(*latest);
  v.checkpoint_note = std::move(*note);
  if (saved_note) {
    Result<tlog::Checkpoint> saved = OpenCheckpoint(*saved_note, trusted);
    if (!saved) return InvalidArgumentError("the saved state: " + saved.error().message);
    if (Status s = CheckConsistent(fetch, *saved, v.checkpoint); !s) return std::unexpected(s.error());
    v.saved_size = saved->size;
  }
  if (change) {
    auto found = FindChange(fetch, v.checkpoint.size, *change);
    if (!found) return std::unexpected(found.error());
    const uint64_t index = found->index;
    const uint64_t size = v.checkpoint.size;
    Result<std::string> answer =
        Get(fetch, "proof?index=" + std::to_string(index) + "&size=" + std::to_string(size));
    if (!answer) return std::unexpected(answer.error());
    Result<std::vector<tlog::Hash>> proof = ProofHashes(*answer, "index", index, "size", size);
    if (!proof) return std::unexpected(proof.error());
    const tlog::Hash leaf = tlog::LeafHash(found->text);
    if (Status s = tlog::VerifyInclusion(index, size, leaf, *proof, v.checkpoint.root); !s) {
      return InvalidArgumentError("entry " + std::to_string(index) +
                                  " is not in the checkpoint's tree: " + s.error().message);
    }
    v.index = index;
    v.entry = std::move(found->entry);
  }
  return v;
}

}  // namespace pm::verify
