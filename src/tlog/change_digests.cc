/*
 * Reduces the record before and after a change to hex SHA-256 digests and a creation time, which
 * DescribeChange puts into a log intent.
 */
#include "tlog/change_digests.h"

#include <utility>

#include "codec/hex.h"
#include "db/data_point_document.h"
#include "json/writer.h"
#include "merkle/content.h"
#include "merkle/sha256.h"
#include "tlog/entry.h"

namespace pm::tlog {

Result<std::string> RecordDigest(const records::DataPoint& dp) {
  auto bytes = db::CanonicalRecord(dp);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return codec::HexEncode(merkle::Sha256(*bytes));
}

// Hashes the JSON text, not the canonical bytes RecordDigest takes, so the two digests are not
// interchangeable.
std::string JsonRecordDigest(const records::DataPoint& dp) {
  json::JsonWriter w;
  records::WriteJson(w, dp);
  return codec::HexEncode(merkle::Sha256(w.text()));
}

// Only the ID and SequenceID are copied into the leaf, so a change to other fields leaves this
// digest as it was.
std::string LeafDigest(const records::DataPoint& dp) {
  merkle::M_DataPoint leaf;
  leaf.Header.ID = dp.Header.ID;
  leaf.Header.AdditionalProperties.SequenceID = dp.Header.AdditionalProperties.SequenceID;
  std::string text;
  merkle::TestContent(std::move(leaf)).AppendLeafText(text);
  return codec::HexEncode(merkle::Sha256(text));
}

int64_t CreatedMillis(const records::DataPoint& dp) { return dp.Header.CreationDateTime.UnixMillis(); }

// At least one record must be non-null, as before is dereferenced when after is null. On an error
// intent may already be partly filled.
Status DescribeChange(db::LogIntent& intent, const records::DataPoint* before,
                      const records::DataPoint* after) {
  intent.version = kEntryVersion;
  for (auto [dp, out] : {std::pair{before, &intent.before}, std::pair{after, &intent.after}}) {
    if (dp == nullptr) continue;
    auto digest = RecordDigest(*dp);
    if (!digest) return std::unexpected(std::move(digest.error()));
    *out = std::move(*digest);
  }
  const records::DataPoint& shown = after != nullptr ? *after : *before;
  intent.leaf = LeafDigest(shown);
  intent.created = CreatedMillis(shown);
  return {};
}

}  // namespace pm::tlog
