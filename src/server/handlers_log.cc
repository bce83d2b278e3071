#include "server/handlers_log.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "json/writer.h"
#include "note/format.h"
#include "server/error_status.h"
#include "tlog/checkpoint.h"
#include "tlog/proof.h"
#include "tlog/serve_check.h"
#include "tlog/tile.h"
#include "tlog/witnessed_reader.h"

namespace pm::server {

using http::Context;

namespace {

constexpr std::string_view kNotConfigured = "the change log is not configured";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// The checkpoint changes at most every second: clients see a new one soon.
constexpr std::string_view kShortLived = "max-age=2";


}  // namespace

tlog::LogReader* LogReaderOf(const Context& c) {
  const std::any& v = c.MustGet(kLogKey);
  tlog::LogReader* const* reader = std::any_cast<tlog::LogReader*>(&v);
  if (reader == nullptr) throw http::Panic("\"LOG\" does not hold a log reader");
  return *reader;
}

namespace {

// The reader, or nullptr after answering 503. Every log route names the
// witness alarms standing in a header, one line: a witness refused our
// history or key, so what is served may be a rolled-back or split log.
tlog::LogReader* ReaderOrAnswer(Context& c) {
  tlog::LogReader* reader = LogReaderOf(c);
  if (reader == nullptr) {
    c.JSON(503, json::JsonString(kNotConfigured));
    return nullptr;
  }
  std::string alarms;
  for (std::string a : reader->Alarms()) {
    // A witness's words may carry any byte: a header takes none of control.
    for (char& ch : a) ch = static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? ' ' : ch;
    alarms += (alarms.empty() ? "" : "; ") + a;
  }
  if (!alarms.empty()) c.SetHeader(kWitnessAlarmHeader, alarms);
  return reader;
}

// The latest checkpoint: of size 0 before the first one; nullopt after
// answering a failure.
std::optional<tlog::Checkpoint> Latest(Context& c, tlog::LogReader& reader) {
  Result<std::string> latest = reader.LatestCheckpoint();
  if (!latest) {
    if (latest.error().code == ErrorCode::kNotFound) return tlog::Checkpoint{};
    AbortWithLogFailure(c, latest.error());
    return std::nullopt;
  }
  Result<note::Note> parsed = note::ParseNote(*latest);
  Result<tlog::Checkpoint> checkpoint =
      parsed ? tlog::ParseCheckpoint(parsed->text) : std::unexpected(parsed.error());
  if (!checkpoint) {
    AbortWithLogFailure(c, Error{ErrorCode::kInternal, "stored checkpoint: " + checkpoint.error().message});
    return std::nullopt;
  }
  return std::move(*checkpoint);
}

std::optional<uint64_t> LatestSize(Context& c, tlog::LogReader& reader) {
  std::optional<tlog::Checkpoint> latest = Latest(c, reader);
  if (!latest) return std::nullopt;
  return latest->size;
}

// Whether a proof computed from the stored tiles leads to the latest
// checkpoint's root (tlog/serve_check.h); false after answering: a proof
// that does not is never served, and the log is served no longer.
bool Proved(Context& c, tlog::LogReader& reader, const Result<tlog::Refusal>& refusal) {
  if (!refusal) {
    AbortWithLogFailure(c, refusal.error());
    return false;
  }
  if (!*refusal) return true;
  const std::string why = reader.Refuse(**refusal);
  c.AddError(why);
  c.JSON(503, json::JsonString(why));
  return false;
}

// A query parameter as a decimal without sign or leading zeros below 2^64,
// or nullopt after answering 400.
std::optional<uint64_t> SizeParam(Context& c, std::string_view name) {
  std::optional<std::string> text = c.Query(name);
  uint64_t v = 0;
  // from_chars would accept leading zeros, so they are refused here: "0" passes, "007" and an
  // empty value do not. This must be tested first, because the from_chars call below dereferences
  // text.
  const bool canonical = text && !text->empty() && (text->size() == 1 || (*text)[0] != '0');
  // The whole text must be consumed without error: "12a" stops at the a, "-1" does not start an
  // unsigned number, and 18446744073709551616 is out of range.
  if (!canonical ||
      std::from_chars(text->data(), text->data() + text->size(), v) !=
          std::from_chars_result{text->data() + text->size(), std::errc{}}) {
    c.JSON(400, json::JsonString(std::string(name) + " must be a decimal integer from 0 to 2^64 - 1"));
    return std::nullopt;
  }
  return v;
}

void WriteProof(Context& c, std::string_view first_key, uint64_t first, std::string_view second_key,
                uint64_t second, const std::vector<tlog::Hash>& hashes) {
  json::JsonWriter w;
  w.BeginObject();
  w.Key(first_key);
  w.Int(static_cast<int64_t>(first));
  w.Key(second_key);
  w.Int(static_cast<int64_t>(second));
  w.Key("hashes");
  w.BeginArray();
  for (const tlog::Hash& h : hashes) w.String(codec::Base64Encode(h));
  w.EndArray();
  w.EndObject();
  c.JSON(200, w);
}

std::string Beyond(std::string_view what, uint64_t v, uint64_t size) {
  return std::string(what) + " " + std::to_string(v) + " is beyond the latest checkpoint's size " +
         std::to_string(size);
}

}  // namespace

http::Stage LogInserter(tlog::LogReader* reader) {
  // Set must come before Next, which runs the later stages. The pointer's type has to stay the one
  // ReaderFrom casts to.
  return [reader](Context& c) {
    c.Set(kLogKey, reader);
    c.Next();
  };
}

void GetLogCheckpointHandler(Context& c) {
  tlog::LogReader* reader = ReaderOrAnswer(c);
  if (reader == nullptr) return;
  Result<std::string> latest = reader->LatestCheckpoint();
  if (!latest) return AbortWithLogFailure(c, latest.error());
  c.SetHeader("Cache-Control", kShortLived);
  c.SetHeader(kCosignaturesHeader, std::to_string(tlog::CosignatureCount(*latest)));
  c.Text(200, "text/plain; charset=utf-8", std::move(*latest));
}

void GetLogTileHandler(Context& c) {
  tlog::LogReader* reader = ReaderOrAnswer(c);
  if (reader == nullptr) return;
  const std::string path = "tile/" + std::string(c.Param("path"));
  Result<tlog::TileAddress> address = tlog::ParseTilePath(path);
  if (!address) {
    c.AddError(address.error().message);
    return c.JSON(404, json::JsonString(path + " is not a tile path: " + address.error().message));
  }
  std::optional<uint64_t> size = LatestSize(c, *reader);
  if (!size) return;
  // A tile exists once a checkpoint covers it: index·256 + width hashes of
  // its level within the latest size. Partial tiles of earlier sizes are
  // served while stored.
  const uint64_t level_width = tlog::LevelWidth(address->level, *size);
  // The first test keeps the subtraction from wrapping below zero, and dividing instead of
  // multiplying the index keeps a huge index from overflowing. With a level width of 1000, a full
  // tile of 256 gives (1000 - 256) / 256 = 2, so indexes 0 to 2 pass; a partial tile of 232 gives
  // 3, and index 3 ends exactly at 1000.
  if (level_width < address->width ||
      address->index > (level_width - address->width) / tlog::kTileWidth) {
    return c.JSON(404, json::JsonString(path + " is beyond the latest checkpoint"));
  }
  Result<std::string> bytes =
      address->entries ? reader->ReadEntryBundle(address->index, address->width)
                       : reader->ReadTile(address->level, address->index, address->width);
  // A partial tile can pass the range test and yet no longer be stored; a kNotFound from the read
  // then answers 404.
  if (!bytes) return AbortWithLogFailure(c, bytes.error());
  // Set only once the bytes are in hand, so that a refusal is not cached for a year as immutable.
  c.SetHeader("Cache-Control", kImmutable);
  c.Text(200, "application/octet-stream", std::move(*bytes));
}

void GetLogProofHandler(Context& c) {
  tlog::LogReader* reader = ReaderOrAnswer(c);
  if (reader == nullptr) return;
  std::optional<uint64_t> index = SizeParam(c, "index");
  if (!index) return;
  std::optional<uint64_t> size = SizeParam(c, "size");
  if (!size) return;
  std::optional<tlog::Checkpoint> latest = Latest(c, *reader);
  if (!latest) return;
  if (*size > latest->size) {
    return c.JSON(400, json::JsonString(Beyond("size", *size, latest->size)));
  }
  if (*index >= *size) {
    return c.JSON(400, json::JsonString("index " + std::to_string(*index) +
                                        " is not below the size " + std::to_string(*size)));
  }
  tlog::TileHashReader hashes(*reader, latest->size);
  Result<std::vector<tlog::Hash>> proof = tlog::InclusionProof(*index, *size, hashes);
  if (!proof) return AbortWithLogFailure(c, proof.error());
  if (!Proved(c, *reader, tlog::InclusionRefusal(*index, *size, *proof, *latest, hashes))) return;
  WriteProof(c, "index", *index, "size", *size, *proof);
}

void GetLogConsistencyHandler(Context& c) {
  tlog::LogReader* reader = ReaderOrAnswer(c);
  if (reader == nullptr) return;
  std::optional<uint64_t> old_size = SizeParam(c, "old");
  if (!old_size) return;
  std::optional<uint64_t> new_size = SizeParam(c, "new");
  if (!new_size) return;
  std::optional<tlog::Checkpoint> latest = Latest(c, *reader);
  if (!latest) return;
  if (*new_size > latest->size) {
    return c.JSON(400, json::JsonString(Beyond("new", *new_size, latest->size)));
  }
  if (*old_size > *new_size) {
    return c.JSON(400, json::JsonString("old " + std::to_string(*old_size) +
                                        " is beyond new " + std::to_string(*new_size)));
  }
  tlog::TileHashReader hashes(*reader, latest->size);
  Result<std::vector<tlog::Hash>> proof = tlog::ConsistencyProof(*old_size, *new_size, hashes);
  if (!proof) return AbortWithLogFailure(c, proof.error());
  if (!Proved(c, *reader,
              tlog::ConsistencyRefusal(*old_size, *new_size, *proof, *latest, hashes))) {
    return;
  }
  WriteProof(c, "old", *old_size, "new", *new_size, *proof);
}

}  // namespace pm::server
