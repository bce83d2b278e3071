// The data point: the record the service stores and serves, and its JSON
// forms (binding in data_point_bind.cc, output in data_point_json.cc).
// Clients send and receive it as JSON; the collection "dataPoints" holds it
// as one BSON document (db/data_point_document.h). Both forms list the fields
// in declaration order, with the keys noted beside each field.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/civil.h"
#include "base/error.h"
#include "json/writer.h"
#include "records/body.h"

namespace pm::records {

// MongoDB's 12-byte object identifier: 4-byte big-endian seconds since the
// Unix epoch, 5 bytes fixed for the process, 3-byte counter.
struct ObjectId {
  std::array<uint8_t, 12> bytes{};

  [[nodiscard]] std::string Hex() const;  // 24 lower-case hex digits
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

struct Version {
  int64_t Major = 0;  // "major"
  int64_t Minor = 0;  // "minor"
};

struct SchemaID {
  std::string NameSpace;    // "namespace"
  std::string Name;         // "name"
  records::Version Version;  // "version"
};

struct AcquisitionProvenance {
  std::string SourceName;              // "source_name"
  std::string SourceCreationDateTime;  // "source_creation_date_time", plain text
  std::string Modality;                // "modality"
};

struct AdditionalProperties {
  int64_t SequenceID = 0;  // "sequence_id"; left out of the document when 0
  int64_t Delete = 0;      // "delete"; 1 marks the point for the nightly purge;
                           // left out of the document when 0
};

struct Header {
  std::string ID;                                      // "id"; the client's own key
  Instant CreationDateTime;                            // "creation_date_time"
  records::SchemaID SchemaID;                           // "schema_id"
  records::AcquisitionProvenance AcquisitionProvenance; // "acquisition_provenance"
  std::string UserID;                                  // "user_id", the owner
  records::AdditionalProperties AdditionalProperties;   // "additional_properties"
};

struct DataPoint {
  std::optional<ObjectId> ID;  // JSON "id", document "_id"; left out when absent
  records::Header Header;       // "header"
  records::Body Body;           // "body"
};

// The reduced record of the id listing: read from documents, written as JSON
// under "Header" (capital H).
struct Header2 {
  std::string ID;
  records::AdditionalProperties AdditionalProperties;
};

struct IdDataPoint {
  Header2 Header;
};

// Bind from JSON. Reads the first JSON value of body and ignores whatever
// follows it. That value must be an object (or null, which binds like {}),
// nested at most 100 levels deep. Keys match a field's key exactly, else
// ignoring case; unknown keys are ignored; keys apply in order, so a later key
// overwrites and a nested record given twice is merged into. null leaves a
// field as it is, except "id" (cleared) and "body" (set to null). Bytes where
// no valid UTF-8 sequence begins, and unpaired surrogate escapes, read as
// U+FFFD. Kind mismatches fail; "id" fails with
// "invalid ObjectId in JSON: %s" or "invalid ObjectId in JSON: %s (%s)", %s
// the value that failed as written, the blanks between its tokens left out.
[[nodiscard]] Result<DataPoint> BindDataPoint(std::string_view body);

// Write as JSON. Marks w failed on an instant whose year, in its own zone,
// lies outside 0..9999, and on a non-finite number in the body.
void WriteJson(json::JsonWriter& w, const DataPoint& dp);
void WriteJson(json::JsonWriter& w, const IdDataPoint& dp);

}  // namespace pm::records
