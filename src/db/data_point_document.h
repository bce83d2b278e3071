// The document form of the data point records (records/data_point.h), as the
// collection "dataPoints" holds them: one BSON document per data point, the
// fields in declaration order under the keys noted beside each field, and
// fresh ObjectIds for new ones.
#pragma once

#include <bson/bson.h>

#include <string_view>

#include "base/error.h"
#include "db/bson.h"
#include "records/body.h"
#include "records/data_point.h"

namespace pm::db {

// A fresh identifier from libbson's process-wide context, which is safe to
// use from any thread and draws the 5 process bytes at random.
[[nodiscard]] records::ObjectId NewObjectId();

// Write as document. Fails (internal) for a body that cannot be stored (a key holding a
// NUL byte, or a body whose document form alone exceeds kMaxDocumentBytes:
// the binding knows that, and keeps nothing of such a body).
[[nodiscard]] Result<Bson> ToDocument(const records::DataPoint& dp);

// The record's canonical bytes, which the change log's record digests are
// taken over: its document exactly as ToDocument writes it for storage (BSON,
// the creation instant in UTC milliseconds, numbers with their stored types),
// so no setting of the process (its time zone) changes them. Fails as
// ToDocument does.
[[nodiscard]] Result<std::string> CanonicalRecord(const records::DataPoint& dp);

// Read from document. Unknown keys and elements of an unexpected type are
// ignored; missing keys leave zero values. The creation datetime comes back
// in the host's local zone (the offset localtime_r gives at that instant), or
// as the zero instant for -62135596800000. Integer fields take int32, int64
// and doubles (truncated toward zero; NaN and values beyond int64 are
// ignored).
//
// In the body: documents become objects, arrays arrays, doubles doubles,
// int32 and int64 integers, strings, booleans and null themselves. Types only
// other programs write are read as: ObjectId -> its 24 hex digits; datetime ->
// an instant like the creation time; binary -> its bytes in standard Base64;
// decimal128 -> its decimal text; symbol and JavaScript code (scope dropped)
// -> their text; regex -> {"pattern":..,"options":..}; timestamp ->
// {"t":..,"i":..}; undefined, MinKey, MaxKey and DBPointer -> null.
// The body keeps the stored element as it is and converts it when written.
[[nodiscard]] records::DataPoint DataPointFromDocument(const bson_t* doc);
[[nodiscard]] records::IdDataPoint IdDataPointFromDocument(const bson_t* doc);

// The body of a stored document: a copy of the element's value as it is.
[[nodiscard]] records::Body BodyFromElement(const bson_iter_t* element);

// Appends body under key to doc. Fails (internal), appending nothing, for a
// body that cannot be stored: a key holding a NUL byte, or a document form
// beyond records::kMaxDocumentBytes.
[[nodiscard]] Status AppendBody(bson_t* doc, std::string_view key, const records::Body& body);

}  // namespace pm::db
