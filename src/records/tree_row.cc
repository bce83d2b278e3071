#include "merkle/tree_row.h"

#include <cstdint>
#include <string_view>

#include "codec/base64.h"

namespace pm::merkle {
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

void WriteBytes(json::JsonWriter& w, std::string_view key, const std::optional<std::string>& b) {
  w.Key(key);
  if (b) {
    w.String(codec::Base64Encode(*b));
  } else {
    w.Null();
  }
}

}  // namespace

Result<db::Bson> ToDocument(const TreeJSON& row) {
  db::Bson doc;
  bool ok = bson_append_utf8(doc.get(), "user_id", -1, row.UserID.data(),
                             static_cast<int>(row.UserID.size()));
  ok = ok && AppendBytes(doc.get(), "node", row.Node.value_or(std::string()));
  ok = ok && AppendBytes(doc.get(), "parent", row.Parent.value_or(std::string()));
  if (ok && row.Left && !row.Left->empty()) ok = AppendBytes(doc.get(), "left", *row.Left);
  if (ok && row.Right && !row.Right->empty()) ok = AppendBytes(doc.get(), "right", *row.Right);
  if (!ok) return MakeError("tree row does not fit in a document");
  return doc;
}

TreeJSON TreeJSONFromDocument(const bson_t* doc) {
  TreeJSON row;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return row;
  // Keys apply in document order, so a key given twice keeps its last value.
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == "user_id") {
      if (BSON_ITER_HOLDS_UTF8(&it)) {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        row.UserID.assign(s, len);
      } else {
        row.UserID.clear();
      }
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

void WriteJson(json::JsonWriter& w, const TreeJSON& row) {
  w.BeginObject();
  w.Key("user_id");
  w.String(row.UserID);
  WriteBytes(w, "node", row.Node);
  WriteBytes(w, "parent", row.Parent);
  WriteBytes(w, "left", row.Left);
  WriteBytes(w, "right", row.Right);
  w.EndObject();
}

}  // namespace pm::merkle
