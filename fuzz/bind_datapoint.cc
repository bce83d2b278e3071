// BindDataPoint over arbitrary request bodies. Whatever binds must be written
// as valid JSON and UTF-8, must keep its header id through a JSON round trip,
// and must survive the document form and the read back from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/data_point_document.h"
#include "fuzz_check.h"
#include "records/data_point.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto dp = records::BindDataPoint(body);
  if (!dp) return 0;
  json::JsonWriter w;
  records::WriteJson(w, *dp);
  if (w.failed()) return 0;  // an instant out of range or a non-finite number
  const std::string text = w.Take();
  fuzz::MustBeJson(text);

  // The header id is written as the bound id.
  fuzz::Check(text.find("\"header\":{\"id\":" + json::JsonString(dp->Header.ID) + ",") != std::string::npos,
              "header.id changed on the way out", text);
  fuzz::Check(fuzz::ValidUtf8(dp->Header.ID), "bound text is not valid UTF-8", dp->Header.ID);

  // Binding the output again gives the same output.
  auto again = records::BindDataPoint(text);
  fuzz::Check(again.has_value(), "output does not bind", text);
  json::JsonWriter w2;
  records::WriteJson(w2, *again);
  fuzz::Check(!w2.failed() && w2.text() == text, "output is not stable under rebinding", text);

  // Document form and back.
  auto bson = db::ToDocument(*dp);
  if (!bson) return 0;  // a body key with a NUL byte
  records::DataPoint back = db::DataPointFromDocument(bson->get());
  fuzz::Check(back.Header.ID == dp->Header.ID, "header.id changed through the document", text);
  json::JsonWriter w3;
  records::WriteJson(w3, back);
  if (!w3.failed()) fuzz::MustBeJson(w3.text());
  json::JsonWriter w4;
  records::WriteJson(w4, db::IdDataPointFromDocument(bson->get()));
  fuzz::Check(!w4.failed(), "id listing record cannot be written", text);
  fuzz::MustBeJson(w4.text());
  return 0;
}
