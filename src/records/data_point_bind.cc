// Binding a request body to a DataPoint: the first value is cut out
// (first_value.h), the header goes through simdjson's DOM parser, the id is
// read from its text, the body straight into its compact form (body.h).
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "codec/hex.h"
#include "records/body.h"
#include "records/data_point.h"
#include "records/first_value.h"
#include "records/rfc3339.h"

namespace pm::records {
namespace {

namespace dom = simdjson::dom;

const char* KindName(dom::element v) {
  switch (v.type()) {
    case dom::element_type::ARRAY: return "array";
    case dom::element_type::OBJECT: return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return "number";
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "boolean";
    case dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

std::unexpected<Error> KindError(dom::element v, std::string_view path, std::string_view want) {
  return InvalidArgumentError(std::string("cannot bind JSON ") + KindName(v) + " to " + std::string(path) +
                   " (" + std::string(want) + ")");
}

// One code point of key at i folded the way Unicode simple case folding
// relates it to an ASCII letter; 0 when it has no ASCII counterpart.
char FoldedAscii(std::string_view key, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(key[i]);
  if (c < 0x80) {
    ++i;
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  }
  if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
    i += 2;
    return 's';
  }
  if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
    i += 3;
    return 'k';
  }
  return 0;
}

bool EqualFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    const char folded = FoldedAscii(key, i);
    const char want = (n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n;
    if (folded == 0 || folded != want) return false;
  }
  return i == key.size();
}

// The index of the field named key: an exact match first, else the first that
// matches ignoring case; -1 for a key the record does not have.
int MatchKey(std::string_view key, std::span<const std::string_view> names) {
  for (size_t f = 0; f < names.size(); ++f) {
    if (names[f] == key) return static_cast<int>(f);
  }
  for (size_t f = 0; f < names.size(); ++f) {
    if (EqualFold(key, names[f])) return static_cast<int>(f);
  }
  return -1;
}

// Applies each member of a JSON object whose key names a field, in order.
// null has no effect; anything but an object fails.
template <typename Apply>
Status BindRecord(dom::element v, std::string_view path, std::span<const std::string_view> names,
                  Apply apply) {
  if (v.is_null()) return {};
  if (!v.is_object()) return KindError(v, path, "object");
  for (dom::key_value_pair member : dom::object(v)) {
    const int field = MatchKey(member.key, names);
    if (field < 0) continue;
    if (Status s = apply(field, member.value); !s) return s;
  }
  return {};
}

std::string Join(std::string_view path, std::string_view key) {
  std::string out(path);
  out.push_back('.');
  out.append(key);
  return out;
}

Status BindText(dom::element v, std::string& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return KindError(v, path, "text");
  out = std::string(v.get_string().value_unsafe());
  return {};
}

Status BindInteger(dom::element v, int64_t& out, std::string_view path) {
  if (v.is_null()) return {};
  // The parser types a token without fraction or exponent as int64 when it
  // fits ("-0" included) and as uint64 above that; every other number is a
  // double, "1.0" and "1e2" alike.
  if (v.type() != dom::element_type::INT64) {
    if (v.is_number()) {
      return InvalidArgumentError("cannot bind JSON number " + simdjson::minify(v) + " to " +
                       std::string(path) + " (64-bit integer)");
    }
    return KindError(v, path, "integer");
  }
  out = v.get_int64().value_unsafe();
  return {};
}

Status BindInstant(dom::element v, Instant& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return KindError(v, path, "RFC 3339 date-time");
  const std::string_view s = v.get_string().value_unsafe();
  std::optional<Instant> t = ParseRfc3339(s);
  if (!t) {
    return InvalidArgumentError("invalid RFC 3339 date-time in " + std::string(path) + ": " +
                     simdjson::minify(v));
  }
  out = *t;
  return {};
}

// The refusal of an id, quoting the value that failed as it came, the
// blanks between its tokens left out; why is the hex decoder's message.
std::unexpected<Error> InvalidObjectId(std::string_view raw, std::string_view why = {}) {
  std::string compact(raw.size(), '\0');
  size_t size = 0;
  if (simdjson::minify(raw.data(), raw.size(), compact.data(), size) == simdjson::SUCCESS) {
    compact.resize(size);
  } else {
    compact = raw;
  }
  std::string text = "invalid ObjectId in JSON: " + compact;
  if (!why.empty()) text += " (" + std::string(why) + ")";
  return InvalidArgumentError(std::move(text));
}

// Calls visit(key, value) for each member of the checked JSON object text,
// value being the member's text.
template <typename Visit>
Status ForEachMember(std::string_view object, Visit visit) {
  size_t at = SkipJsonSpace(object, 1);
  while (at < object.size() && object[at] != '}') {
    Result<std::string> key = ReadJsonString(object, at);
    if (!key) return std::unexpected(key.error());
    at = SkipJsonSpace(object, SkipJsonSpace(object, at) + 1);  // past ':'
    const size_t value_start = at;
    if (Status s = SkipJsonValue(object, at); !s) return s;
    if (Status s = visit(*key, object.substr(value_start, at - value_start)); !s) return s;
    at = SkipJsonSpace(object, at);
    if (at < object.size() && object[at] == ',') at = SkipJsonSpace(object, at + 1);
  }
  return {};
}

// "id" takes a 24-digit hex string, "" or null (no ObjectId), or a 24-digit
// hex string inside {"$oid": ..} or {"$oidFunc": {"Id": ..}}, "$oid" winning
// when given. A wrapper states that an ObjectId follows, so an empty or null
// value inside one is refused rather than read as "no ObjectId". Read from
// the checked text of the value, so that a refusal quotes the value that
// failed as the client wrote it.
Status BindObjectId(std::string_view value, std::optional<ObjectId>& out) {
  std::string_view data = value;
  const bool wrapped = value.front() == '{';
  if (wrapped) {
    static constexpr std::string_view kForms[] = {"$oid", "$oidFunc"};
    static constexpr std::string_view kFuncFields[] = {"Id"};
    std::optional<std::string_view> oid;
    std::optional<std::string_view> func_id;
    bool well_formed = true;
    const auto member_of = [&](std::string_view key, std::string_view member) -> Status {
      if (!well_formed) return {};
      const int form = MatchKey(key, kForms);
      if (form == 0) {
        oid = member;
      } else if (form == 1) {
        if (member == "null") return {};
        if (member.front() != '{') {
          well_formed = false;
          return {};
        }
        return ForEachMember(member, [&](std::string_view inner_key, std::string_view inner) {
          if (MatchKey(inner_key, kFuncFields) == 0) func_id = inner;
          return Status{};
        });
      }
      return {};
    };
    if (Status walked = ForEachMember(value, member_of); !walked) return walked;
    // A malformed wrapper, or one holding neither form, is reported whole,
    // like any other value.
    if (well_formed) {
      if (oid) {
        data = *oid;
      } else if (func_id) {
        data = *func_id;
      } else {
        return InvalidObjectId(value);
      }
    }
  }
  if (data == "null" && !wrapped) {
    out.reset();
    return {};
  }
  if (data.front() != '"') return InvalidObjectId(data);
  size_t at = 0;
  Result<std::string> digits = ReadJsonString(data, at);
  if (!digits) return std::unexpected(digits.error());
  if (digits->empty() && !wrapped) {
    out.reset();
    return {};
  }
  if (digits->size() != 24) return InvalidObjectId(data);
  Result<std::string> bytes = codec::HexDecode(*digits);
  if (!bytes) return InvalidObjectId(data, bytes.error().message);
  ObjectId id;
  std::memcpy(id.bytes.data(), bytes->data(), id.bytes.size());
  out = id;
  return {};
}

// The fields of a record as binding reads them: for each key, the record it
// holds (nullptr for a field that holds no record).
struct RecordShape {
  std::span<const std::string_view> names;
  std::span<const RecordShape* const> records;
};

constexpr std::string_view kVersionNames[] = {"major", "minor"};
constexpr const RecordShape* kNoRecords[] = {nullptr, nullptr, nullptr};
constexpr RecordShape kVersionShape{kVersionNames, std::span(kNoRecords, 2)};
constexpr std::string_view kSchemaNames[] = {"namespace", "name", "version"};
constexpr const RecordShape* kSchemaRecords[] = {nullptr, nullptr, &kVersionShape};
constexpr RecordShape kSchemaShape{kSchemaNames, kSchemaRecords};
constexpr std::string_view kProvenanceNames[] = {"source_name", "source_creation_date_time",
                                                 "modality"};
constexpr RecordShape kProvenanceShape{kProvenanceNames, std::span(kNoRecords, 3)};
constexpr std::string_view kAdditionalNames[] = {"sequence_id", "delete"};
constexpr RecordShape kAdditionalShape{kAdditionalNames, std::span(kNoRecords, 2)};
constexpr std::string_view kHeaderNames[] = {"id",        "creation_date_time",
                                             "schema_id", "acquisition_provenance",
                                             "user_id",   "additional_properties"};
constexpr const RecordShape* kHeaderRecords[] = {nullptr,        nullptr, &kSchemaShape,
                                                 &kProvenanceShape, nullptr, &kAdditionalShape};
constexpr RecordShape kHeaderShape{kHeaderNames, kHeaderRecords};

Status BindVersion(dom::element v, Version& out, std::string_view path) {
  const auto& kNames = kVersionNames;
  return BindRecord(v, path, kNames, [&](int field, dom::element value) -> Status {
    const std::string sub = Join(path, kNames[field]);
    return BindInteger(value, field == 0 ? out.Major : out.Minor, sub);
  });
}

Status BindSchemaId(dom::element v, SchemaID& out, std::string_view path) {
  const auto& kNames = kSchemaNames;
  return BindRecord(v, path, kNames, [&](int field, dom::element value) -> Status {
    const std::string sub = Join(path, kNames[field]);
    switch (field) {
      case 0: return BindText(value, out.NameSpace, sub);
      case 1: return BindText(value, out.Name, sub);
      default: return BindVersion(value, out.Version, sub);
    }
  });
}

Status BindProvenance(dom::element v, AcquisitionProvenance& out, std::string_view path) {
  const auto& kNames = kProvenanceNames;
  return BindRecord(v, path, kNames, [&](int field, dom::element value) -> Status {
    const std::string sub = Join(path, kNames[field]);
    switch (field) {
      case 0: return BindText(value, out.SourceName, sub);
      case 1: return BindText(value, out.SourceCreationDateTime, sub);
      default: return BindText(value, out.Modality, sub);
    }
  });
}

Status BindAdditional(dom::element v, AdditionalProperties& out, std::string_view path) {
  const auto& kNames = kAdditionalNames;
  return BindRecord(v, path, kNames, [&](int field, dom::element value) -> Status {
    const std::string sub = Join(path, kNames[field]);
    return BindInteger(value, field == 0 ? out.SequenceID : out.Delete, sub);
  });
}

Status BindHeader(dom::element v, Header& out) {
  const auto& kNames = kHeaderNames;
  constexpr std::string_view path = "header";
  return BindRecord(v, path, kNames, [&](int field, dom::element value) -> Status {
    const std::string sub = Join(path, kNames[field]);
    switch (field) {
      case 0: return BindText(value, out.ID, sub);
      case 1: return BindInstant(value, out.CreationDateTime, sub);
      case 2: return BindSchemaId(value, out.SchemaID, sub);
      case 3: return BindProvenance(value, out.AcquisitionProvenance, sub);
      case 4: return BindText(value, out.UserID, sub);
      default: return BindAdditional(value, out.AdditionalProperties, sub);
    }
  });
}

// Appends to out the JSON value at text[pos] with what binding never looks at
// left out: members whose keys name no field, and the contents of arrays and
// of objects where no record is wanted (binding refuses those by their kind
// alone). The parser's document of the whole value could take ten times its
// text; what is left is a few scalars and their keys.
Status AppendBindable(std::string_view text, size_t& pos, const RecordShape* shape,
                      std::string& out) {
  pos = SkipJsonSpace(text, pos);
  const size_t start = pos;
  if (Status s = SkipJsonValue(text, pos); !s) return s;
  const char first = text[start];
  if (first == '[') {
    out.append("[]");
    return {};
  }
  if (first != '{') {
    out.append(text, start, pos - start);
    return {};
  }
  if (shape == nullptr) {
    out.append("{}");
    return {};
  }
  // The value is well-formed: walk its members again.
  size_t at = start + 1;
  bool any = false;
  out.push_back('{');
  for (;;) {
    at = SkipJsonSpace(text, at);
    if (text[at] == '}') break;
    const size_t key_start = at;
    Result<std::string> key = ReadJsonString(text, at);
    if (!key) return std::unexpected(key.error());
    const size_t key_end = at;
    at = SkipJsonSpace(text, at) + 1;  // past ':'
    const int field = MatchKey(*key, shape->names);
    if (field < 0) {
      if (Status s = SkipJsonValue(text, at); !s) return s;
    } else {
      if (any) out.push_back(',');
      any = true;
      out.append(text, key_start, key_end - key_start);
      out.push_back(':');
      if (Status s = AppendBindable(text, at, shape->records[field], out); !s) return s;
    }
    at = SkipJsonSpace(text, at);
    if (text[at] == ',') ++at;
  }
  out.push_back('}');
  return {};
}

}  // namespace

Result<DataPoint> BindDataPoint(std::string_view body) {
  Result<std::optional<FirstValue>> cut = CutFirstValue(body);
  if (!cut) return std::unexpected(cut.error());
  DataPoint dp;
  if (!cut->has_value()) return dp;  // a top-level null
  const std::string_view text = (*cut)->Text(body);

  // The top-level object is read member by member. "header" is small and
  // goes through the DOM parser; "id" is read from its text; the body, which
  // may be as large as the request, is converted straight to its compact
  // form; other members are only checked.
  static constexpr std::string_view kNames[] = {"id", "header", "body"};
  dom::parser parser;
  size_t pos = SkipJsonSpace(text, 1);
  if (pos < text.size() && text[pos] == '}') return dp;
  for (;;) {
    pos = SkipJsonSpace(text, pos);
    if (pos >= text.size() || text[pos] != '"') return InvalidArgumentError("malformed JSON: expected a key");
    Result<std::string> key = ReadJsonString(text, pos);
    if (!key) return std::unexpected(key.error());
    pos = SkipJsonSpace(text, pos);
    if (pos >= text.size() || text[pos] != ':') return InvalidArgumentError("malformed JSON: expected ':'");
    pos = SkipJsonSpace(text, pos + 1);
    const size_t start = pos;
    const int field = MatchKey(*key, kNames);
    if (field == 2) {
      Result<Body> value = ReadJsonBody(text, pos);
      if (!value) return std::unexpected(value.error());
      dp.Body = std::move(*value);
    } else {
      if (Status s = SkipJsonValue(text, pos); !s) return std::unexpected(s.error());
      Status bound;
      if (field == 0) {
        bound = BindObjectId(text.substr(start, pos - start), dp.ID);
      } else if (field == 1) {
        std::string header;
        size_t at = start;
        bound = AppendBindable(text, at, &kHeaderShape, header);
        if (bound) {
          dom::element value;
          if (auto err = parser.parse(header).get(value)) {
            return InvalidArgumentError(std::string("malformed JSON: ") + simdjson::error_message(err));
          }
          bound = BindHeader(value, dp.Header);
        }
      }
      if (!bound) return std::unexpected(bound.error());
    }
    pos = SkipJsonSpace(text, pos);
    if (pos >= text.size()) return InvalidArgumentError("malformed JSON: unexpected end of input");
    if (text[pos] == '}') break;
    if (text[pos] != ',') return InvalidArgumentError("malformed JSON: expected ',' or '}'");
    ++pos;
  }
  return dp;
}

}  // namespace pm::records
