// Writing a body as JSON. The body is held in its BSON form, which this reads
// with libbson's iterator: every type another program may have stored has
// its JSON form here.
#include <bson/bson.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"
#include "records/body.h"
#include "records/data_point.h"
#include "records/rfc3339.h"

namespace pm::records {
namespace {

// Writing a stored value as JSON.
void WriteValue(json::JsonWriter& w, const bson_iter_t* it);

// Passes over the keys alone first, so an object already in order is streamed without a member
// list; only one out of order or with a repeated key pays for the sort below.
void WriteDocument(json::JsonWriter& w, const bson_iter_t* it) {
  bson_iter_t child;
  w.BeginObject();
  // The object is open by now, so content that cannot be entered still gets its closing brace and
  // reads as {}.
  if (!bson_iter_recurse(it, &child)) {
    w.EndObject();
    return;
  }
  // Bound bodies and most stored ones are in order already.
  bson_iter_t scan = child;
  std::string_view prev;
  bool ordered = true;
  bool first = true;
  while (bson_iter_next(&scan)) {
    const std::string_view key(bson_iter_key(&scan), bson_iter_key_len(&scan));
    // An equal key counts as disorder too, since the direct path would write both members.
    if (!first && !(prev < key)) {
      ordered = false;
      break;
    }
    prev = key;
    first = false;
  }
  if (ordered) {
    while (bson_iter_next(&child)) {
      w.Key(std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)));
      WriteValue(w, &child);
    }
    w.EndObject();
    return;
  }
  // Members are kept as offsets (an iterator is large and over-aligned) and
  // visited again in key order.
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  // Gives the bytes of this embedded document, the same base the child iterator's offsets count
  // from.
  bson_iter_document(it, &length, &data);
  struct Member {
    std::string_view key;
    uint32_t offset;
  };
  std::vector<Member> members;
  while (bson_iter_next(&child)) {
    members.push_back({std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)),
                       bson_iter_offset(&child)});
  }
  // Stability keeps equal keys in stored order, so the last of a run is the one stored last: b=1,
  // a=2, b=3 sorts to a=2, b=1, b=3, and the loop writes a=2, b=3.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    bson_iter_t at;
    // Runs before the key is written, so a member that cannot be revisited is left out whole, not
    // as a key without a value.
    if (!bson_iter_init_from_data_at_offset(&at, data, length, members[i].offset,
                                            static_cast<uint32_t>(members[i].key.size()))) {
      continue;
    }
    w.Key(members[i].key);
    WriteValue(w, &at);
  }
  w.EndObject();
}

// Writes exactly one JSON value whatever the type, as a caller that has just written a key needs.
// Objects go through WriteDocument, which calls back here, so the recursion is as deep as the
// stored nesting.
void WriteValue(json::JsonWriter& w, const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      w.Double(bson_iter_double(it));
      break;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      w.String(std::string_view(s, len));
      break;
    }
    case BSON_TYPE_DOCUMENT:
      WriteDocument(w, it);
      break;
    case BSON_TYPE_ARRAY: {
      // Elements go out in stored order without their index keys. The closing bracket is outside
      // the test below, so an array that cannot be entered reads as [].
      w.BeginArray();
      bson_iter_t child;
      if (bson_iter_recurse(it, &child)) {
        while (bson_iter_next(&child)) WriteValue(w, &child);
      }
      w.EndArray();
      break;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      w.String(codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), len)));
      break;
    }
    case BSON_TYPE_OID: {
      ObjectId id;
      std::memcpy(id.bytes.data(), bson_iter_oid(it)->bytes, id.bytes.size());
      w.String(id.Hex());
      break;
    }
    case BSON_TYPE_BOOL:
      w.Bool(bson_iter_bool(it));
      break;
    case BSON_TYPE_DATE_TIME:
      WriteInstant(w, LocalInstant(bson_iter_date_time(it)));
      break;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      // These keys are written by hand, so they must stay in ascending order like those of a
      // sorted object.
      w.BeginObject();
      w.Key("options");
      w.String(options ? options : "");
      w.Key("pattern");
      w.String(pattern ? pattern : "");
      w.EndObject();
      break;
    }
    case BSON_TYPE_CODE:
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0;
      const char* code = nullptr;
      if (bson_iter_type(it) == BSON_TYPE_CODE) {
        code = bson_iter_code(it, &len);
      } else {
        uint32_t scope_len = 0;
        const uint8_t* scope = nullptr;
        code = bson_iter_codewscope(it, &len, &scope_len, &scope);
      }
      w.String(std::string_view(code ? code : "", code ? len : 0));
      break;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      w.String(std::string_view(s ? s : "", s ? len : 0));
      break;
    }
    case BSON_TYPE_INT32:
      w.Int(bson_iter_int32(it));
      break;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0;
      uint32_t i = 0;
      bson_iter_timestamp(it, &t, &i);
      w.BeginObject();
      w.Key("i");
      w.Int(i);
      w.Key("t");
      w.Int(t);
      w.EndObject();
      break;
    }
    case BSON_TYPE_INT64:
      w.Int(bson_iter_int64(it));
      break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      // A decimal128 holds up to 34 digits, more than a double keeps, and may be NaN or infinite,
      // which a JSON number cannot express; a string carries them all.
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      w.String(text);
      break;
    }
    default:  // null, undefined, MinKey, MaxKey, DBPointer
      w.Null();
      break;
  }
}

}  // namespace

void Body::WriteJson(json::JsonWriter& w) const {
  if (state_ != State::kValue) {
    // The null gives a key already written its value before the writer is marked failed.
    w.Null();
    w.Fail("body cannot be written: it cannot be stored either");
    return;
  }
  bson_iter_t it;
  // Steps from the wrapping document to its one element, whose key is not looked at. A document
  // that libbson cannot read is written as null, like an empty one.
  if (document_.empty() ||
      !bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(document_.data()),
                                document_.size()) ||
      !bson_iter_next(&it)) {
    w.Null();
    return;
  }
  WriteValue(w, &it);
}

}  // namespace pm::records
