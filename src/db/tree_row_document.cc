#include "db/tree_row_document.h"

#include <cstdint>
#include <cstring>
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

bool AppendRowFields(bson_t* doc, const records::TreeRowView& row) {
  bool ok = bson_append_utf8(doc, "user_id", 7, row.UserID.data(),
                             static_cast<int>(row.UserID.size()));
  ok = ok && AppendBytes(doc, "node", row.Node.value_or(std::string_view()));
  ok = ok && AppendBytes(doc, "parent", row.Parent.value_or(std::string_view()));
  if (ok && row.Left && !row.Left->empty()) ok = AppendBytes(doc, "left", *row.Left);
  if (ok && row.Right && !row.Right->empty()) ok = AppendBytes(doc, "right", *row.Right);
  return ok;
}

}  // namespace

Result<Bson> ToDocument(const records::TreeJSON& row) {
  Bson doc;
  if (!AppendRowFields(doc.get(), records::TreeRowView(row))) {
    return InternalError("tree row does not fit in a document");
  }
  return doc;
}

bool WriteDocument(bson_t* doc, const bson_oid_t& id, const records::TreeRowView& row) {
  bson_reinit(doc);
  return bson_append_oid(doc, "_id", 3, &id) && AppendRowFields(doc, row);
}

RowIds::RowIds() { bson_oid_init(&next_, nullptr); }

bson_oid_t RowIds::Next() {
  const bson_oid_t id = next_;
  // Bytes 11, 10, 9 (the counter), then 3 to 0 (the time), big-endian: one
  // number of 56 bits, carried from the counter into the time.
  static constexpr int kDigits[] = {11, 10, 9, 3, 2, 1, 0};
  for (const int i : kDigits) {
    if (++next_.bytes[i] != 0) break;
  }
  return id;
}

namespace {

// The place of a row whose _id it is at.
records::WriteOrder WriteOrderAt(const bson_iter_t* it) {
  records::WriteOrder order;
  if (BSON_ITER_HOLDS_OID(it)) {
    std::memcpy(order.object_id.data(), bson_iter_oid(it)->bytes, 12);
    order.known = true;
  }
  return order;
}

// Reads the five keys into row and, when order is given, the _id into it.
void ReadTreeJSON(const bson_t* doc, records::TreeJSON& row, records::WriteOrder* order) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return;
  // Keys apply in document order, so a key given twice keeps its last value.
  while (bson_iter_next(&it)) {
    const std::string_view key = KeyOf(&it);
    if (key == "_id") {
      if (order != nullptr) *order = WriteOrderAt(&it);
    } else if (key == "user_id") {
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
}

}  // namespace

records::TreeJSON TreeJSONFromDocument(const bson_t* doc) {
  records::TreeJSON row;
  ReadTreeJSON(doc, row, nullptr);
  return row;
}

records::PlacedTreeJSON PlacedTreeJSONFromDocument(const bson_t* doc) {
  records::PlacedTreeJSON placed;
  ReadTreeJSON(doc, placed.Row, &placed.WriteOrder);
  return placed;
}

records::StoredRow StoredRowFromDocument(const bson_t* doc) {
  records::StoredRow row;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return row;
  // As TreeJSONFromDocument: a key given twice keeps its last value.
  while (bson_iter_next(&it)) {
    const std::string_view key = KeyOf(&it);
    if (key == "_id") {
      row.WriteOrder = WriteOrderAt(&it);
    } else if (key == "node") {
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
