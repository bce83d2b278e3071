#include "tlog/change_digests.h"

#include <utility>

#include "codec/hex.h"
#include "db/data_point_document.h"
#include "json/writer.h"
#include "merkle/content.h"
#include "merkle/sha256.h"

namespace pm::tlog {

Result<std::string> RecordDigest(const records::DataPoint& dp) {
  auto bytes = db::CanonicalRecord(dp);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return codec::HexEncode(merkle::Sha256(*bytes));
}

std::string JsonRecordDigest(const records::DataPoint& dp) {
  json::JsonWriter w;
  records::WriteJson(w, dp);
  return codec::HexEncode(merkle::Sha256(w.text()));
}

std::string LeafDigest(const records::DataPoint& dp) {
  merkle::M_DataPoint leaf;
  leaf.Header.ID = dp.Header.ID;
  leaf.Header.AdditionalProperties.SequenceID = dp.Header.AdditionalProperties.SequenceID;
  std::string text;
  merkle::TestContent(std::move(leaf)).AppendLeafText(text);
  return codec::HexEncode(merkle::Sha256(text));
}

int64_t CreatedMillis(const records::DataPoint& dp) { return dp.Header.CreationDateTime.UnixMillis(); }

}  // namespace pm::tlog
