#include "merkle/content.h"

#include <string_view>

#include "codec/hex.h"
#include "json/writer.h"

namespace pm::merkle {
namespace {

constexpr std::string_view kHead = R"({"header":{"id":)";
constexpr std::string_view kMiddle = R"(,"additional_properties":{"sequence_id":)";
constexpr std::string_view kTail = "}}}";
constexpr std::string_view kHashLabel = "hash: \n";

// Room for "-9223372036854775808" and the two quotes around the id.
constexpr size_t kNumberAndQuotes = 22;

constexpr size_t LeafTextSizeHint(size_t id_size) {
  return kHead.size() + id_size + kMiddle.size() + kNumberAndQuotes + kTail.size();
}

}  // namespace

void TestContent::AppendLeafText(std::string& out) const {
  out.reserve(out.size() + LeafTextSizeHint(x.Header.ID.size()));
  out.append(kHead);
  json::AppendString(out, x.Header.ID);
  out.append(kMiddle);
  json::AppendInt(out, x.Header.AdditionalProperties.SequenceID);
  out.append(kTail);
}

Hash TestContent::CalculateHash(output::LineBatch& out) const {
  // The leaf text is built in place in the batch and hashed there, so a leaf
  // costs no buffer of its own.
  std::string& buf = out.buffer();
  buf.reserve(buf.size() + LeafTextSizeHint(x.Header.ID.size()) + 1 + kHashLabel.size() +
              3 * kHashSize);
  const size_t start = buf.size();
  AppendLeafText(buf);
  Hash digest = Sha256(std::string_view(buf).substr(start));
  buf.push_back('\n');
  buf.append(kHashLabel);
  codec::AppendHexSpaced(buf, digest);
  buf.push_back('\n');
  out.Commit();
  return digest;
}

}  // namespace pm::merkle
