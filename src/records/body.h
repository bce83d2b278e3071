// Body: the free-form value of a data point ("body"), held in its BSON form,
// which is about as large as its document form and far smaller than a tree
// of one allocated node per element. Bound bodies hold null, booleans,
// doubles, strings, arrays and objects (keys in ascending byte order, each
// once); bodies read from documents hold whatever other programs stored.
//
// Also the reader of JSON text that binding uses outside the parser's
// document: text prepared by the cut of BindDataPoint (valid UTF-8, no
// unpaired surrogate escape, at most 100 levels deep), read by the grammar of
// RFC 8259 exactly as strictly as the parser reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "json/writer.h"

namespace pm::records {

// MongoDB's limit on one document: a body larger than this can never be
// stored, whatever the rest of its data point holds.
inline constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;

class Body {
 public:
  // A value, or why a bound body cannot be stored (nothing of it is kept).
  enum class State { kValue, kKeyHoldsNul, kTooLarge };

  Body() = default;  // null

  // Adopts document, the BSON document {"body": value} that holds a stored
  // body (empty for null); db/data_point_document.h makes it.
  static Body FromDocument(std::string document) {
    Body body;
    body.document_ = std::move(document);
    return body;
  }

  State state() const { return state_; }
  // The BSON document {"body": value}; empty for a body never given.
  const std::string& document() const { return document_; }

  // Writes the body as JSON: object keys in ascending byte order (the last of
  // equal keys wins), stored types as db::DataPointFromDocument describes.
  // Marks w failed for a body that cannot be stored, a non-finite number and
  // an instant out of range.
  void WriteJson(json::JsonWriter& w) const;

 private:
  friend class BodyBuilder;

  // The document {"body": value}; empty for null.
  std::string document_;
  State state_ = State::kValue;
};

// The blanks of JSON from pos on; the position of the first other byte.
size_t SkipJsonSpace(std::string_view text, size_t pos);

// Reads the JSON string literal at text[pos] and moves pos past it.
Result<std::string> ReadJsonString(std::string_view text, size_t& pos);

// Checks the JSON value at text[pos] and moves pos past it.
Status SkipJsonValue(std::string_view text, size_t& pos);

// Converts the JSON value at text[pos] and moves pos past it. Numbers become
// doubles (negative zero keeps its sign); objects keep the last of equal keys.
// A body whose document form grows beyond kMaxDocumentBytes is read to its
// end but not kept: it comes back as a body that cannot be stored (unless a
// later duplicate key drops the member that crossed the limit; then it is
// converted again, whole). So does a body with a key holding a NUL byte that
// no later duplicate drops.
Result<Body> ReadJsonBody(std::string_view text, size_t& pos);

}  // namespace pm::records
