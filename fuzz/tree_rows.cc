// Tree rows read back from arbitrary BSON documents, and Deserialize over
// them. The input is a leaf count byte followed by BSON documents back to
// back (each structurally valid, as the driver hands them out). A row must
// be written as valid JSON and survive its document form; Deserialize must
// refuse rows that do not fit, and a tree it accepts must be whole: every
// row one node, the root hash the last row's, every hash findable.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/hex.h"
#include "db/tree_row_document.h"
#include "fuzz_check.h"
#include "merkle/row_check.h"
#include "merkle/storage.h"
#include "merkle/tree.h"
#include "output/line_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm;
  using records::TreeJSON;
  if (size < 1) return 0;
  const size_t n = data[0] % 12;
  std::vector<TreeJSON> rows;
  for (size_t pos = 1; pos + 4 <= size;) {
    const uint32_t len = uint32_t(data[pos]) | uint32_t(data[pos + 1]) << 8 |
                         uint32_t(data[pos + 2]) << 16 | uint32_t(data[pos + 3]) << 24;
    if (len < 5 || len > size - pos) break;
    bson_t doc;
    size_t offset = 0;
    if (!bson_init_static(&doc, data + pos, len) || !bson_validate(&doc, BSON_VALIDATE_NONE, &offset)) break;
    TreeJSON row = db::TreeJSONFromDocument(&doc);
    json::JsonWriter w;
    records::WriteJson(w, row);
    fuzz::Check(!w.failed(), "row cannot be written");
    fuzz::MustBeJson(w.text());
    auto back = db::ToDocument(row);
    fuzz::Check(back.has_value(), "row has no document form", w.text());
    TreeJSON again = db::TreeJSONFromDocument(back->get());
    auto back2 = db::ToDocument(again);
    fuzz::Check(back2.has_value() && db::TreeJSONFromDocument(back2->get()) == again,
                "document form is not stable", w.text());
    rows.push_back(std::move(row));
    pos += len;
  }

  std::vector<merkle::Content> cs;
  for (size_t i = 0; i < n; ++i) {
    cs.emplace_back(merkle::M_DataPoint{merkle::Header2{"id" + std::to_string(i), {int64_t(i)}}});
  }
  auto tree = merkle::Deserialize(rows, cs);
  const bool fits = merkle::CheckTreeRows(rows, n).has_value();
  fuzz::Check(tree.has_value() == fits, "Deserialize and CheckTreeRows disagree");
  if (!tree) return 0;
  fuzz::Check(tree->Root != nullptr, "accepted tree has no root");
  fuzz::Check(tree->Leafs.size() == rows.size(), "not one node per row");
  fuzz::Check(tree->MerkleRoot() == *rows.back().Node, "root hash is not the last row's");
  output::CaptureSink sink;
  output::LineBatch out(sink);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string hex = codec::HexEncode(*rows[i].Node);
    auto found = merkle::Find(*tree, hex, out);
    fuzz::Check(found.has_value() && *found, "a stored hash is not found", hex);
    fuzz::Check(tree->Leafs[i]->Hash == *rows[i].Node, "node hash is not its row's", hex);
    fuzz::Check(tree->Leafs[i] == tree->Root || tree->Leafs[i]->Parent != nullptr, "node without parent", hex);
  }
  return 0;
}
