#include "db/tree_row_document.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/bson_fields.h"

namespace pm::db {
namespace {

bool AppendBytes(bson_t* doc, const char* key, std::string_view bytes) {
  return bson_append_binary(doc, key, -1, BSON_SUBTYPE_BINARY,
                            reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size()));
}

// The bytes of a binary element of any subtype; nullopt for any other type.
std::optional<std::string> ReadBytes(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_BINARY(it)) return std::nullopt;
  bson_subtype_t subtype;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(it, &subtype, &len, &data);
  if (len == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The bytes of a binary element of any subtype in fixed room; absent for any
// other type.
records::RowField ReadField(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_BINARY(it)) return records::RowField();
  bson_subtype_t subtype;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(it, &subtype, &len, &data);
  return records::RowField(std::string_view(reinterpret_cast<const char*>(data), len));
}

}  // namespace

Result<Bson> ToDocument(const records::TreeJSON& row) {
  Bson doc;
  bool ok = bson_append_utf8(doc.get(), "user_id", -1, row.UserID.data(),
                             static_cast<int>(row.UserID.size()));
  ok = ok && AppendBytes(doc.get(), "node", row.Node.value_or(std::string()));
  ok = ok && AppendBytes(doc.get(), "parent", row.Parent.value_or(std::string()));
  if (ok && row.Left && !row.Left->empty()) ok = AppendBytes(doc.get(), "left", *row.Left);
  if (ok && row.Right && !row.Right->empty()) ok = AppendBytes(doc.get(), "right", *row.Right);
  if (!ok) return InternalError("tree row does not fit in a document");
  return doc;
}

records::TreeJSON TreeJSONFromDocument(const bson_t* doc) {
  records::TreeJSON row;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return row;
  // Keys apply in document order, so a key given twice keeps its last value.
  while (bson_iter_next(&it)) {
    const std::string_view key = KeyOf(&it);
    if (key == "user_id") {
      row.UserID.clear();
      ReadText(&it, row.UserID);
    } else if (key == "node") {
      row.Node = ReadBytes(&it);
    } else if (key == "parent") {
      row.Parent = ReadBytes(&it);
    } else if (key == "left") {
      row.Left = ReadBytes(&it);
    } else if (key == "right") {
      row.Right = ReadBytes(&it);
    }
  }
  return row;
}

records::StoredRow StoredRowFromDocument(const bson_t* doc) {
  records::StoredRow row;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return row;
  // As TreeJSONFromDocument: a key given twice keeps its last value.
  while (bson_iter_next(&it)) {
    const std::string_view key = KeyOf(&it);
    if (key == "node") {
      row.Node = ReadField(&it);
    } else if (key == "parent") {
      row.Parent = ReadField(&it);
    } else if (key == "left") {
      row.Left = ReadField(&it);
    } else if (key == "right") {
      row.Right = ReadField(&it);
    }
  }
  return row;
}

}  // namespace pm::db
