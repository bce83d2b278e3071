#include "verify/record_file.h"

#include <cstdint>

#include "db/data_point_document.h"
#include "merkle/sha256.h"
#include "records/data_point.h"

namespace pm::verify {

bool IsCanonicalForm(std::string_view bytes) {
  if (bytes.size() < 5 || bytes.back() != '\0') return false;
  uint32_t length = 0;
  for (int i = 3; i >= 0; --i) {
    length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  }
  return length == bytes.size();
}

Result<tlog::Hash> RecordDigestOf(std::string_view bytes) {
  if (IsCanonicalForm(bytes)) return merkle::Sha256(bytes);
  // The JSON answer: bound as the service binds a record, then written in
  // the form the store writes (numbers of the body as doubles, the instant
  // in milliseconds, UTC).
  Result<records::DataPoint> dp = records::BindDataPoint(bytes);
  if (!dp) {
    return InvalidArgumentError("neither a record's canonical bytes nor its JSON (" +
                                dp.error().message + ")");
  }
  Result<std::string> canonical = db::CanonicalRecord(*dp);
  if (!canonical) return InvalidArgumentError(std::move(canonical.error().message));
  return merkle::Sha256(*canonical);
}

}  // namespace pm::verify
