// The JSON form of the data point records.
#include <string_view>

#include "codec/hex.h"
#include "records/data_point.h"
#include "records/rfc3339.h"

namespace pm::records {
namespace {

// Shared by both record forms below, so a change here shows in both. Delete goes out as an
// integer, not as a JSON boolean.
void WriteAdditional(json::JsonWriter& w, const AdditionalProperties& a) {
  w.BeginObject();
  w.Key("sequence_id");
  w.Int(a.SequenceID);
  w.Key("delete");
  w.Int(a.Delete);
  w.EndObject();
}

}  // namespace

std::string ObjectId::Hex() const {
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Keys appear in the order of the calls. The writer may be marked failed on return; WriteInstant
// and Body::WriteJson then still put a null after their key, so keys and values stay paired.
void WriteJson(json::JsonWriter& w, const DataPoint& dp) {
  const Header& h = dp.Header;
  w.BeginObject();
  // A record without an ID gets no "id" key at all, rather than a null one.
  if (dp.ID) {
    w.Key("id");
    w.String(dp.ID->Hex());
  }
  w.Key("header");
  w.BeginObject();
  w.Key("id");
  w.String(h.ID);
  w.Key("creation_date_time");
  WriteInstant(w, h.CreationDateTime);
  w.Key("schema_id");
  w.BeginObject();
  w.Key("namespace");
  w.String(h.SchemaID.NameSpace);
  w.Key("name");
  w.String(h.SchemaID.Name);
  w.Key("version");
  w.BeginObject();
  w.Key("major");
  w.Int(h.SchemaID.Version.Major);
  w.Key("minor");
  w.Int(h.SchemaID.Version.Minor);
  w.EndObject();
  w.EndObject();
  w.Key("acquisition_provenance");
  w.BeginObject();
  w.Key("source_name");
  w.String(h.AcquisitionProvenance.SourceName);
  w.Key("source_creation_date_time");
  w.String(h.AcquisitionProvenance.SourceCreationDateTime);
  w.Key("modality");
  w.String(h.AcquisitionProvenance.Modality);
  w.EndObject();
  w.Key("user_id");
  w.String(h.UserID);
  w.Key("additional_properties");
  WriteAdditional(w, h.AdditionalProperties);
  w.EndObject();
  w.Key("body");
  dp.Body.WriteJson(w);
  w.EndObject();
}

// The outer key is "Header" with a capital, where the full form writes "header", so one
// case-sensitive reader cannot serve both forms.
void WriteJson(json::JsonWriter& w, const IdDataPoint& dp) {
  w.BeginObject();
  w.Key("Header");
  w.BeginObject();
  w.Key("id");
  w.String(dp.Header.ID);
  w.Key("additional_properties");
  WriteAdditional(w, dp.Header.AdditionalProperties);
  w.EndObject();
  w.EndObject();
}

}  // namespace pm::records
