// The document form of a tree row: its layout, the way back, and what reading
// takes from a document that other programs wrote.
#include "db/tree_row_document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"

namespace pm::db {
namespace {

using records::TreeJSON;

// 32 bytes 00 01 ... 1f, and their standard Base64.
std::string Counting() {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i));
  return s;
}
constexpr char kCountingB64[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

std::string Json(const TreeJSON& row) {
  json::JsonWriter w;
  WriteJson(w, row);
  return w.Take();
}

// The keys of a document with the type and subtype of each value.
std::vector<std::string> Layout(const bson_t* doc) {
  std::vector<std::string> out;
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init(&it, doc));
  while (bson_iter_next(&it)) {
    std::string e = bson_iter_key(&it);
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      e += ":string=" + std::string(bson_iter_utf8(&it, nullptr));
    } else if (BSON_ITER_HOLDS_BINARY(&it)) {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      e += ":binary" + std::to_string(subtype) + "/" + std::to_string(len);
    } else {
      e += ":type" + std::to_string(bson_iter_type(&it));
    }
    out.push_back(e);
  }
  return out;
}

TEST(TreeJSONTest, DocumentFormAndBack) {
  const std::string h = Counting();
  const std::string other(32, 'x');
  using L = std::vector<std::string>;
  struct {
    TreeJSON row;
    L layout;
  } cases[] = {
      {{"test_id", h, other, std::nullopt, std::nullopt},
       L{"user_id:string=test_id", "node:binary0/32", "parent:binary0/32"}},
      {{"test_id", h, other, other, std::nullopt},
       L{"user_id:string=test_id", "node:binary0/32", "parent:binary0/32", "left:binary0/32"}},
      {{"test_id", h, std::string(), h, other},
       L{"user_id:string=test_id", "node:binary0/32", "parent:binary0/0", "left:binary0/32",
         "right:binary0/32"}},
  };
  for (const auto& c : cases) {
    auto doc = ToDocument(c.row);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(Layout(doc->get()), c.layout);
    EXPECT_EQ(TreeJSONFromDocument(doc->get()), c.row);
  }

  // Empty children are left out, so they read back absent.
  auto doc = ToDocument({"test_id", h, h, std::string(), std::string()});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(Layout(doc->get()),
            (L{"user_id:string=test_id", "node:binary0/32", "parent:binary0/32"}));
  EXPECT_EQ(TreeJSONFromDocument(doc->get()),
            (TreeJSON{"test_id", h, h, std::nullopt, std::nullopt}));
}

TEST(TreeJSONTest, ReadingTakesOnlyTheFiveKeysAsBytesAndText) {
  const std::string h = Counting();
  Bson doc;
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(doc.get(), "_id", &oid);
  BSON_APPEND_UTF8(doc.get(), "user_id", "someone");
  BSON_APPEND_INT32(doc.get(), "depth", 3);
  BSON_APPEND_BINARY(doc.get(), "node", BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(h.data()), 32);
  // parent left out; left null; right a string.
  BSON_APPEND_NULL(doc.get(), "left");
  BSON_APPEND_UTF8(doc.get(), "right", "AAAA");
  const TreeJSON row = TreeJSONFromDocument(doc.get());
  EXPECT_EQ(row, (TreeJSON{"someone", h, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(Json(row), std::string(R"({"user_id":"someone","node":")") + kCountingB64 +
                           R"(","parent":null,"left":null,"right":null})");
}

// The compact form a hash query reads must take from every document what the
// full form takes: the same kind of each byte field and the same hash.
TEST(StoredRowTest, ReadsWhatTheFullFormReads) {
  const std::string h = Counting();
  const auto bin = [](bson_t* d, const char* key, std::string_view bytes, bson_subtype_t sub) {
    BSON_APPEND_BINARY(d, key, sub, reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
  };
  std::vector<Bson> docs(5);
  // A leaf row as written; a root row with an empty parent.
  bin(docs[0].get(), "node", h, BSON_SUBTYPE_BINARY);
  bin(docs[0].get(), "parent", h, BSON_SUBTYPE_BINARY);
  bin(docs[1].get(), "node", h, BSON_SUBTYPE_BINARY);
  bin(docs[1].get(), "parent", "", BSON_SUBTYPE_BINARY);
  bin(docs[1].get(), "left", h, BSON_SUBTYPE_BINARY);
  // Another subtype, lengths of 31 and 33 bytes, a string and a null.
  bin(docs[2].get(), "node", h, BSON_SUBTYPE_UUID);
  bin(docs[2].get(), "parent", h.substr(1), BSON_SUBTYPE_BINARY);
  bin(docs[2].get(), "left", h + "x", BSON_SUBTYPE_BINARY);
  BSON_APPEND_UTF8(docs[2].get(), "right", "AAAA");
  BSON_APPEND_NULL(docs[3].get(), "node");
  // A key given twice: the last value counts.
  bin(docs[4].get(), "node", h, BSON_SUBTYPE_BINARY);
  BSON_APPEND_INT32(docs[4].get(), "node", 7);
  bin(docs[4].get(), "right", "", BSON_SUBTYPE_BINARY);
  bin(docs[4].get(), "right", h, BSON_SUBTYPE_BINARY);

  const auto same = [](const records::RowField& a, const records::RowField& b) {
    return a.kind() == b.kind() && a.hash() == b.hash();
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    const records::StoredRow want(TreeJSONFromDocument(docs[i].get()));
    const records::StoredRow got = StoredRowFromDocument(docs[i].get());
    EXPECT_TRUE(same(got.Node, want.Node)) << i;
    EXPECT_TRUE(same(got.Parent, want.Parent)) << i;
    EXPECT_TRUE(same(got.Left, want.Left)) << i;
    EXPECT_TRUE(same(got.Right, want.Right)) << i;
  }
  // And the kinds are the ones meant, not merely the same on both sides.
  const records::StoredRow odd = StoredRowFromDocument(docs[2].get());
  EXPECT_EQ(odd.Node.kind(), records::RowField::Kind::kHash);
  EXPECT_EQ(odd.Parent.kind(), records::RowField::Kind::kOther);
  EXPECT_EQ(odd.Left.kind(), records::RowField::Kind::kOther);
  EXPECT_EQ(odd.Right.kind(), records::RowField::Kind::kAbsent);
  EXPECT_EQ(StoredRowFromDocument(docs[1].get()).Parent.kind(), records::RowField::Kind::kEmpty);
  EXPECT_EQ(StoredRowFromDocument(docs[4].get()).Node.kind(), records::RowField::Kind::kAbsent);
  EXPECT_EQ(StoredRowFromDocument(docs[4].get()).Right.hash(), h);
}

// The _ids of one write sort in row order, also where the counter of three
// bytes wraps (and carries into the time) within the write; the written row
// carries its _id first, and the compact form reads it back as its place.
TEST(RowIdsTest, SortInRowOrderAcrossTheCounterWrap) {
  bson_oid_t first;
  bson_oid_init_from_string(&first, "65a1b2c3aabbccddeefffffe");
  RowIds ids(first);
  std::vector<std::string> hex;
  for (int i = 0; i < 4; ++i) {
    const bson_oid_t id = ids.Next();
    char text[25];
    bson_oid_to_string(&id, text);
    hex.push_back(text);
  }
  EXPECT_EQ(hex, (std::vector<std::string>{"65a1b2c3aabbccddeefffffe", "65a1b2c3aabbccddeeffffff",
                                           "65a1b2c4aabbccddee000000", "65a1b2c4aabbccddee000001"}));

  Bson doc;
  const bson_oid_t id = RowIds(first).Next();
  const TreeJSON written{"test_id", Counting(), "", std::nullopt, std::nullopt};
  ASSERT_TRUE(WriteDocument(doc.get(), id, records::TreeRowView(written)));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, doc.get()) && bson_iter_next(&it));
  EXPECT_STREQ(bson_iter_key(&it), "_id");
  const records::StoredRow row = StoredRowFromDocument(doc.get());
  EXPECT_TRUE(row.WriteOrder.known);
  EXPECT_EQ(0, std::memcmp(row.WriteOrder.object_id.data(), first.bytes, 12));
  EXPECT_EQ(row.Node.hash(), Counting());
  EXPECT_FALSE(StoredRowFromDocument(ToDocument(TreeJSON{})->get()).WriteOrder.known);
}

}  // namespace
}  // namespace pm::db
