// The permissive date parser over arbitrary text. An accepted value must be
// an instant the list filters can use: nanoseconds within a second, an offset
// within a day, and milliseconds that fit in 64 bits (UBSan reports an
// overflow in UnixMillis). A refusal must come with a text that the 400
// answer can carry as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dateparse/date_parser.h"
#include "fuzz_check.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = dateparse::ParseAny(text);
  if (r) {
    fuzz::Check(r->nanos >= 0 && r->nanos < 1000000000, "nanoseconds out of range", text);
    fuzz::Check(r->offset_seconds > -86400 && r->offset_seconds < 86400, "offset out of range", text);
    volatile int64_t ms = r->UnixMillis();
    (void)ms;
  } else {
    simdjson::dom::parser parser;
    fuzz::MustParseJson(parser, json::JsonString(r.error().message));
  }
  return 0;
}
