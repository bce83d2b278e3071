// The JSON writer's strings and numbers, and the leaf text. A string written
// by AppendString must be one valid JSON string literal in valid UTF-8 that
// decodes to RepairUtf8 of the input, and contain none of < > & U+2028
// U+2029 raw. A finite double must read back as the same double. A leaf text
// must be valid JSON whose id decodes to the repaired id.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/writer.h"
#include "merkle/content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  simdjson::dom::parser parser;

  std::string out;
  json::AppendString(out, input);
  auto doc = fuzz::MustParseJson(parser, out);
  std::string_view decoded;
  fuzz::Check(doc.get(decoded) == simdjson::SUCCESS, "not a JSON string", out);
  const std::string repaired = json::RepairUtf8(input);
  fuzz::Check(decoded == repaired, "decodes to something else than the repaired input", out);
  fuzz::Check(fuzz::ValidUtf8(repaired), "RepairUtf8 output is not valid UTF-8", repaired);
  fuzz::Check(json::RepairUtf8(repaired) == repaired, "RepairUtf8 is not idempotent", repaired);
  fuzz::Check(out.find_first_of("<>&") == std::string::npos, "raw < > or & in output", out);
  fuzz::Check(out.find("\xe2\x80\xa8") == std::string::npos && out.find("\xe2\x80\xa9") == std::string::npos,
              "raw U+2028 or U+2029 in output", out);

  if (size >= 8) {
    double v;
    std::memcpy(&v, data, sizeof v);
    std::string num;
    const bool ok = json::AppendDouble(num, v);
    fuzz::Check(ok == std::isfinite(v), "AppendDouble refuses a finite number or takes a non-finite one");
    if (ok) {
      fuzz::MustBeJson(num);
      fuzz::Check(std::strtod(num.c_str(), nullptr) == v, "number reads back as another value", num);
      const double mag = std::fabs(v);
      const bool exponent = num.find_first_of("eE") != std::string::npos;
      fuzz::Check(exponent == (v != 0 && (mag < 1e-6 || mag >= 1e21)), "exponent form chosen wrongly", num);
    }
  }

  // The leaf text over the input as id and a sequence number from its head.
  int64_t seq = 0;
  if (size >= 8) std::memcpy(&seq, data, sizeof seq);
  merkle::TestContent content(merkle::M_DataPoint{merkle::Header2{std::string(input), {seq}}});
  std::string leaf;
  content.AppendLeafText(leaf);
  auto ld = fuzz::MustParseJson(parser, leaf);
  std::string_view id;
  int64_t got_seq = 0;
  fuzz::Check(ld["header"]["id"].get(id) == simdjson::SUCCESS && id == repaired, "leaf id", leaf);
  fuzz::Check(ld["header"]["additional_properties"]["sequence_id"].get(got_seq) == simdjson::SUCCESS &&
                  got_seq == seq,
              "leaf sequence_id", leaf);
  return 0;
}
