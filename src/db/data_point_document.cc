/*
 * Turns data points into BSON documents and back. On the way out, nested scopes open and close the
 * subdocuments of the header while one writer gathers the outcome of their appends, so a single
 * check after the header covers them all; the body follows as a copy of its stored element. On the
 * way in, the elements are walked once in whatever order they stand, and those with a known key
 * and a fitting type are copied into a default record. The body is carried in both directions as a
 * small BSON document of one element, so its value is not interpreted here.
 */
#include "db/data_point_document.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "db/bson_fields.h"
#include "records/rfc3339.h"

namespace pm::db {

using records::AdditionalProperties;
using records::Body;
using records::DataPoint;
using records::Header;
using records::IdDataPoint;
using records::LocalInstant;
using records::ObjectId;

namespace {

// Keeps track of whether every append succeeded.
class DocWriter {
 public:
  bool ok() const { return ok_; }
  // A failure sticks: later successful appends do not clear it, so callers can write many fields
  // and ask ok() once.
  void Check(bool appended) { ok_ = ok_ && appended; }

  // Picks the narrower type that holds v: 2147483647 is stored as int32, 2147483648 as int64.
  // ReadInteger accepts both, so the value reads back the same. The choice is part of the
  // canonical bytes, so changing it would change record digests.
  void Integer(bson_t* doc, std::string_view key, int64_t v) {
    if (v >= INT32_MIN && v <= INT32_MAX) {
      Check(bson_append_int32(doc, key.data(), static_cast<int>(key.size()),
                              static_cast<int32_t>(v)));
    } else {
      Check(bson_append_int64(doc, key.data(), static_cast<int>(key.size()), v));
    }
  }
  void Text(bson_t* doc, std::string_view key, std::string_view v) {
    Check(bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), v.data(),
                           static_cast<int>(v.size())));
  }

 private:
  bool ok_ = true;
};

// A document or array appended in place to its parent, closed when it goes
// out of scope. The child shares the parent's buffer: it is ended, never
// destroyed.
class Nested {
 public:
  enum Kind { kDocument, kArray };
  // Until this object is gone, the parent must not be appended to directly, only through get().
  // Scopes nested inside one another close in the right order because C++ destroys locals in
  // reverse order of declaration.
  Nested(DocWriter& dw, bson_t* parent, std::string_view key, Kind kind)
      : dw_(dw), parent_(parent), kind_(kind) {
    const int len = static_cast<int>(key.size());
    open_ = kind == kArray ? bson_append_array_begin(parent, key.data(), len, &child_)
                           : bson_append_document_begin(parent, key.data(), len, &child_);
    dw_.Check(open_);
  }
  // Ending can fail too and is reported to dw_, which must therefore outlive this object; ok() is
  // final only once every scope has closed. A child that was never begun is not ended.
  ~Nested() {
    if (!open_) return;
    dw_.Check(kind_ == kArray ? bson_append_array_end(parent_, &child_)
                              : bson_append_document_end(parent_, &child_));
  }
  // A copy would end the same child twice.
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

  bool open() const { return open_; }
  bson_t* get() { return &child_; }

 private:
  DocWriter& dw_;
  bson_t* parent_;
  Kind kind_;
  bool open_ = false;
  bson_t child_;
};

// Reading documents: each reader takes the element an iterator stands on and
// leaves its target alone when the element has another type.

std::string_view Key(const bson_iter_t* it) { return KeyOf(it); }

// Calls apply with the key and iterator of each direct element of a subdocument. The key views the
// document's own buffer, so apply must copy what it wants to keep. If a key occurs twice, the
// later element of a fitting type wins.
template <typename Apply>
void ReadRecord(const bson_iter_t* it, Apply apply) {
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return;
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return;
  while (bson_iter_next(&child)) apply(Key(&child), &child);
}

void ReadAdditional(const bson_iter_t* it, AdditionalProperties& out) {
  ReadRecord(it, [&](std::string_view key, const bson_iter_t* v) {
    if (key == "sequence_id") {
      ReadInteger(v, out.SequenceID);
    } else if (key == "delete") {
      ReadInteger(v, out.Delete);
    }
  });
}

void ReadHeader(const bson_iter_t* it, Header& out) {
  ReadRecord(it, [&](std::string_view key, const bson_iter_t* v) {
    if (key == "id") {
      ReadText(v, out.ID);
    } else if (key == "creation_date_time") {
      // Only a BSON date counts; a creation time stored as text leaves the field unchanged.
      if (BSON_ITER_HOLDS_DATE_TIME(v)) out.CreationDateTime = LocalInstant(bson_iter_date_time(v));
    } else if (key == "schema_id") {
      ReadRecord(v, [&](std::string_view k, const bson_iter_t* s) {
        if (k == "namespace") {
          ReadText(s, out.SchemaID.NameSpace);
        } else if (k == "name") {
          ReadText(s, out.SchemaID.Name);
        } else if (k == "version") {
          ReadRecord(s, [&](std::string_view vk, const bson_iter_t* n) {
            if (vk == "major") {
              ReadInteger(n, out.SchemaID.Version.Major);
            } else if (vk == "minor") {
              ReadInteger(n, out.SchemaID.Version.Minor);
            }
          });
        }
      });
    } else if (key == "acquisition_provenance") {
      ReadRecord(v, [&](std::string_view k, const bson_iter_t* p) {
        if (k == "source_name") {
          ReadText(p, out.AcquisitionProvenance.SourceName);
        } else if (k == "source_creation_date_time") {
          // Unlike the header's creation time, this one is kept as plain text and is neither
          // parsed nor checked.
          ReadText(p, out.AcquisitionProvenance.SourceCreationDateTime);
        } else if (k == "modality") {
          ReadText(p, out.AcquisitionProvenance.Modality);
        }
      });
    } else if (key == "user_id") {
      ReadText(v, out.UserID);
    } else if (key == "additional_properties") {
      ReadAdditional(v, out.AdditionalProperties);
    }
  });
}

}  // namespace

ObjectId NewObjectId() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  ObjectId id;
  std::memcpy(id.bytes.data(), oid.bytes, id.bytes.size());
  return id;
}

// The order of the fields, their types and the rules for leaving some out also fix the bytes of
// CanonicalRecord, so changing any of them changes the digests of records already logged.
Result<Bson> ToDocument(const DataPoint& dp) {
  Bson doc;
  DocWriter dw;
  bson_t* root = doc.get();
  const Header& h = dp.Header;
  // A point without an ID gets no "_id" element, so its canonical bytes differ from those of the
  // same point with one.
  if (dp.ID) {
    bson_oid_t oid;
    std::memcpy(oid.bytes, dp.ID->bytes.data(), sizeof oid.bytes);
    dw.Check(bson_append_oid(root, "_id", 3, &oid));
  }
  {
    // The block around this scope ends the header before the body is appended to root.
    Nested header(dw, root, "header", Nested::kDocument);
    bson_t* hd = header.get();
    // Of the header's texts only the id is left out when empty; the others are written even then.
    // Both read back as empty text.
    if (!h.ID.empty()) dw.Text(hd, "id", h.ID);
    // BSON dates count whole milliseconds; anything finer is not stored.
    dw.Check(bson_append_date_time(hd, "creation_date_time", -1, h.CreationDateTime.UnixMillis()));
    {
      Nested schema(dw, hd, "schema_id", Nested::kDocument);
      dw.Text(schema.get(), "namespace", h.SchemaID.NameSpace);
      dw.Text(schema.get(), "name", h.SchemaID.Name);
      // Declared after schema in the same block, so it is closed before schema is.
      Nested version(dw, schema.get(), "version", Nested::kDocument);
      dw.Integer(version.get(), "major", h.SchemaID.Version.Major);
      dw.Integer(version.get(), "minor", h.SchemaID.Version.Minor);
    }
    {
      Nested prov(dw, hd, "acquisition_provenance", Nested::kDocument);
      dw.Text(prov.get(), "source_name", h.AcquisitionProvenance.SourceName);
      dw.Text(prov.get(), "source_creation_date_time", h.AcquisitionProvenance.SourceCreationDateTime);
      dw.Text(prov.get(), "modality", h.AcquisitionProvenance.Modality);
    }
    dw.Text(hd, "user_id", h.UserID);
    {
      Nested extra(dw, hd, "additional_properties", Nested::kDocument);
      // Zeros are omitted but the subdocument is always there: sequence 7 with delete 0 gives
      // {"sequence_id": 7}, and two zeros give {}.
      if (h.AdditionalProperties.SequenceID != 0) {
        dw.Integer(extra.get(), "sequence_id", h.AdditionalProperties.SequenceID);
      }
      if (h.AdditionalProperties.Delete != 0) {
        dw.Integer(extra.get(), "delete", h.AdditionalProperties.Delete);
      }
    }
  }
  // Has to come after the header's block, because the closing of the scopes can still report a
  // failure.
  if (!dw.ok()) return InternalError("data point cannot be stored as BSON: the document is too large");
  if (Status st = AppendBody(root, "body", dp.Body); !st) return std::unexpected(st.error());
  return doc;
}

Result<std::string> CanonicalRecord(const DataPoint& dp) {
  auto doc = ToDocument(dp);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The length counts the whole document, its leading size field and closing zero byte included.
  // The bytes are copied because doc frees its buffer on return.
  return std::string(reinterpret_cast<const char*>(bson_get_data(doc->get())), doc->get()->len);
}

// Everything is copied out, so the result stays valid after a cursor moves on and frees doc. There
// is no error result: a null or unreadable document gives a default point.
DataPoint DataPointFromDocument(const bson_t* doc) {
  DataPoint dp;
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init(&it, doc)) return dp;
  while (bson_iter_next(&it)) {
    const std::string_view key = Key(&it);
    if (key == "_id") {
      // An "_id" of another type leaves dp.ID unset, and the rest of the point is still read.
      if (BSON_ITER_HOLDS_OID(&it)) {
        ObjectId id;
        std::memcpy(id.bytes.data(), bson_iter_oid(&it)->bytes, id.bytes.size());
        dp.ID = id;
      }
    } else if (key == "header") {
      ReadHeader(&it, dp.Header);
    } else if (key == "body") {
      dp.Body = BodyFromElement(&it);
    }
  }
  return dp;
}

// Looks at nothing but the header's id and additional properties, so it also serves documents cut
// down by a projection, as in ReadAllForTree.
IdDataPoint IdDataPointFromDocument(const bson_t* doc) {
  IdDataPoint dp;
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init(&it, doc)) return dp;
  while (bson_iter_next(&it)) {
    if (Key(&it) != "header") continue;
    ReadRecord(&it, [&](std::string_view key, const bson_iter_t* v) {
      if (key == "id") {
        ReadText(v, dp.Header.ID);
      } else if (key == "additional_properties") {
        ReadAdditional(v, dp.Header.AdditionalProperties);
      }
    });
  }
  return dp;
}

// Wraps the value in a document of its own under the key "body": a stored 5 becomes the bytes of
// {"body": 5}. A null becomes the default Body instead, without a copy.
Body BodyFromElement(const bson_iter_t* element) {
  if (BSON_ITER_HOLDS_NULL(element)) return Body();
  Bson doc;
  if (!bson_append_iter(doc.get(), "body", 4, element)) return Body();
  return Body::FromDocument(
      std::string(reinterpret_cast<const char*>(bson_get_data(doc.get())), doc.get()->len));
}

Status AppendBody(bson_t* doc, std::string_view key, const Body& body) {
  const int len = static_cast<int>(key.size());
  // The state is settled before the document is looked at: nothing is kept of a refused body, so
  // without this step it could be taken for the empty form and stored as null.
  switch (body.state()) {
    case Body::State::kKeyHoldsNul:
      return InternalError("data point cannot be stored as BSON: a body key holds a NUL byte");
    case Body::State::kTooLarge:
      return InternalError("data point cannot be stored: its document would exceed " +
                           std::to_string(records::kMaxDocumentBytes) + " bytes");
    case Body::State::kValue:
      break;
  }
  const std::string& stored = body.document();
  bool appended = false;
  // No stored bytes stand for a null body.
  if (stored.empty()) {
    appended = bson_append_null(doc, key.data(), len);
  } else {
    // Undoes the wrapping of BodyFromElement: the iterator steps onto the first element and its
    // value is copied under the caller's key, whatever key it had inside. The && chain stops at
    // the first failure, so the iterator is never used before it stands on an element.
    bson_iter_t it;
    appended = bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(stored.data()),
                                        stored.size()) &&
               bson_iter_next(&it) && bson_append_iter(doc, key.data(), len, &it);
  }
  if (!appended) {
    return InternalError("data point cannot be stored as BSON: the document is too large");
  }
  return {};
}

}  // namespace pm::db
