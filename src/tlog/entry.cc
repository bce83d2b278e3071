/*
 * Turns log entries into their one JSON text and back, and packs such texts into length-prefixed
 * bundles. FormatEntry defines the form: ParseEntry checks each member's type and range, then
 * writes the result again and demands the same bytes, so a member added to one of them must be
 * added to the other. LargestEntrySize runs the same writer on a worst case, which lets a caller
 * refuse an id before anything is written. The bundle functions treat entries as opaque bytes and
 * do not parse them.
 */
#include "tlog/entry.h"

#include <simdjson.h>

#include <array>

#include "codec/hex.h"
#include "json/writer.h"

namespace pm::tlog {
namespace dom = simdjson::dom;
namespace {

// Indexed by the value of EntryKind when writing and searched for it when reading, so the order
// here must match the enum's.
constexpr std::array<std::string_view, 7> kKindNames = {"create", "replace",  "delete", "drop",
                                                        "void",   "baseline", "head"};

// The seq is an integer every JSON reader holds exactly.
constexpr uint64_t kMaxSeq = uint64_t{1} << 53;

// An absent hash writes no member at all, not a null.
void WriteHash(json::JsonWriter& w, std::string_view key, const std::optional<Hash>& h) {
  if (!h) return;
  w.Key(key);
  w.String(codec::HexEncode(*h));
}

Result<Hash> ReadHash(dom::element value, std::string_view key) {
  std::string_view hex;
  if (value.get_string().get(hex) != simdjson::SUCCESS || hex.size() != 2 * kHashSize) {
    return InvalidArgumentError(std::string(key) + " is not 64 hex digits");
  }
  Result<std::string> bytes = codec::HexDecode(hex);
  if (!bytes) return InvalidArgumentError(std::string(key) + " is not 64 hex digits");
  return std::move(*bytes);
}

// yyyy-mm-ddThh:mm:ss[.f{1,9}]Z, digits only where digits go.
bool IsUtcTime(std::string_view t) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // The extra character is the Z, so the shortest time has 20 characters and the loop below stays
  // within t.
  if (t.size() < kShape.size() + 1 || !t.ends_with('Z')) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = t[i] >= '0' && t[i] <= '9';
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return false;
  }
  // What lies between the seconds and the Z: ".123" for a time ending in "59.123Z".
  std::string_view fraction = t.substr(kShape.size(), t.size() - kShape.size() - 1);
  if (fraction.empty()) return true;
  // Ten characters are the dot and nine digits; a dot alone is refused.
  if (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 10) return false;
  return fraction.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string_view EntryKindName(EntryKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

// The order of the members is part of the format, since ParseEntry compares whole texts: moving
// one would make entries already written unreadable.
std::string FormatEntry(const LogEntry& entry) {
  json::JsonWriter w;
  w.BeginObject();
  // Version 1 is written without v, and members it does not know are left out even when set. That
  // omission is what makes ParseEntry's comparison fail for a text that carries them without v.
  const bool v2 = entry.version >= 2;
  if (v2) {
    w.Key("v");
    w.Int(entry.version);
  }
  w.Key("kind");
  w.String(EntryKindName(entry.kind));
  if (entry.id) {
    w.Key("id");
    w.String(*entry.id);
  }
  if (entry.to) {
    w.Key("to");
    w.String(*entry.to);
  }
  if (v2 && entry.oid) {
    w.Key("oid");
    w.String(*entry.oid);
  }
  w.Key("seq");
  w.Int(static_cast<int64_t>(entry.seq));
  if (v2 && entry.created) {
    w.Key("created");
    w.Int(*entry.created);
  }
  if (v2 && entry.tree_size) {
    w.Key("size");
    w.Int(static_cast<int64_t>(*entry.tree_size));
  }
  if (v2) WriteHash(w, "root", entry.root);
  if (v2 && entry.log_size) {
    w.Key("log");
    w.Int(static_cast<int64_t>(*entry.log_size));
  }
  WriteHash(w, "before", entry.before);
  WriteHash(w, "after", entry.after);
  WriteHash(w, "leaf", entry.leaf);
  w.Key("time");
  w.String(entry.time);
  w.EndObject();
  return w.Take();
}

Result<LogEntry> ParseEntry(std::string_view text) {
  dom::parser parser;
  dom::element doc;
  if (auto err = parser.parse(simdjson::padded_string(text)).get(doc); err != simdjson::SUCCESS) {
    return InvalidArgumentError(std::string("log entry is not JSON: ") + simdjson::error_message(err));
  }
  dom::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) {
    return InvalidArgumentError("log entry is not a JSON object");
  }
  LogEntry entry;
  bool has_kind = false, has_seq = false, has_time = false;
  for (dom::key_value_pair member : object) {
    std::string_view key = member.key;
    if (key == "v") {
      int64_t v = 0;
      // A version 1 text is known by having no v, so an explicit 1 is refused like any other
      // number.
      if (member.value.get_int64().get(v) != simdjson::SUCCESS || v != kEntryVersion) {
        return InvalidArgumentError("v is not 2");
      }
      entry.version = static_cast<int>(v);
    } else if (key == "oid") {
      std::string_view oid;
      if (member.value.get_string().get(oid) != simdjson::SUCCESS || oid.size() != 24 ||
          oid.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        return InvalidArgumentError("oid is not 24 lower-case hex digits");
      }
      entry.oid = std::string(oid);
    } else if (key == "created") {
      int64_t created = 0;
      if (member.value.get_int64().get(created) != simdjson::SUCCESS ||
          created > static_cast<int64_t>(kMaxSeq) || created < -static_cast<int64_t>(kMaxSeq)) {
        return InvalidArgumentError("created is not an integer from -2^53 to 2^53");
      }
      entry.created = created;
    } else if (key == "kind") {
      std::string_view name;
      if (member.value.get_string().get(name) != simdjson::SUCCESS) {
        return InvalidArgumentError("kind is not a string");
      }
      // The position of the name found is the enum value; reaching the end means no name matched.
      size_t i = 0;
      while (i < kKindNames.size() && kKindNames[i] != name) ++i;
      if (i == kKindNames.size()) return InvalidArgumentError("unknown kind \"" + std::string(name) + "\"");
      entry.kind = static_cast<EntryKind>(i);
      has_kind = true;
    } else if (key == "id") {
      std::string_view id;
      if (member.value.get_string().get(id) != simdjson::SUCCESS) {
        return InvalidArgumentError("id is not a string");
      }
      // Copied, because the view points into the parser's buffer, which is gone when this function
      // returns.
      entry.id = std::string(id);
    } else if (key == "to") {
      std::string_view to;
      if (member.value.get_string().get(to) != simdjson::SUCCESS) {
        return InvalidArgumentError("to is not a string");
      }
      entry.to = std::string(to);
    } else if (key == "seq" || key == "size" || key == "log") {
      uint64_t n = 0;
      // simdjson gives no uint64 for a negative number or one with a fraction, so only the upper
      // bound is left to check.
      if (member.value.get_uint64().get(n) != simdjson::SUCCESS || n > kMaxSeq) {
        return InvalidArgumentError(std::string(key) + " is not an integer from 0 to 2^53");
      }
      if (key == "seq") {
        entry.seq = n;
        has_seq = true;
      } else {
        (key == "size" ? entry.tree_size : entry.log_size) = n;
      }
    } else if (key == "before" || key == "after" || key == "leaf" || key == "root") {
      Result<Hash> h = ReadHash(member.value, key);
      if (!h) return std::unexpected(h.error());
      (key == "before"  ? entry.before
       : key == "after" ? entry.after
       : key == "leaf"  ? entry.leaf
                        : entry.root) = std::move(*h);
    } else if (key == "time") {
      std::string_view time;
      if (member.value.get_string().get(time) != simdjson::SUCCESS || !IsUtcTime(time)) {
        return InvalidArgumentError("time is not RFC 3339 UTC");
      }
      entry.time = std::string(time);
      has_time = true;
    } else {
      return InvalidArgumentError("unknown member \"" + std::string(key) + "\"");
    }
  }
  // FormatEntry writes these three whether or not they were read, so a text lacking one would fail
  // the comparison below too; checked here, the error says what is missing.
  if (!has_kind || !has_seq || !has_time) {
    return InvalidArgumentError("log entry lacks kind, seq or time");
  }
  // Order, duplicates, blanks, escapes and number forms: the only accepted
  // text is the one this entry is written as (a version 1 entry with oid,
  // created or a head's members is not).
  if (FormatEntry(entry) != text) return InvalidArgumentError("log entry is not in its canonical form");
  return entry;
}

// An upper bound for the entry of a change to id, measured by writing one with every field at its
// longest. The id goes through the JSON writer, so characters that need escaping count at their
// escaped length.
size_t LargestEntrySize(std::string_view id, std::optional<std::string_view> to) {
  // The bytes do not matter: any hash becomes 64 hex digits.
  const Hash longest(kHashSize, '\0');
  LogEntry e;
  e.version = kEntryVersion;
  e.kind = EntryKind::kReplace;
  e.id = std::string(id);
  if (to) e.to = std::string(*to);
  e.oid = std::string(24, '0');
  e.seq = kMaxSeq;
  // The negative bound is the longer one: 2^53 has 16 digits, and the sign makes 17 characters.
  e.created = -static_cast<int64_t>(kMaxSeq);
  e.before = e.after = e.leaf = longest;
  // Nine fraction digits, the most IsUtcTime accepts.
  e.time = "2026-12-31T23:59:59.123456789Z";
  return FormatEntry(e).size();
}

Result<std::string> EntryBundle(std::span<const std::string> entries) {
  std::string bundle;
  for (const std::string& e : entries) {
    // The length prefix has two bytes; a size beyond them would lose its high bits, and a reader
    // would split everything after it in the wrong places.
    if (e.size() > kMaxBundledEntry) {
      return InvalidArgumentError("a log entry of " + std::to_string(e.size()) +
                                  " bytes does not fit a bundle");
    }
    // High byte first: an entry of 300 bytes is preceded by 1 and 44, as 1 * 256 + 44 = 300.
    bundle.push_back(static_cast<char>(e.size() >> 8));
    bundle.push_back(static_cast<char>(e.size() & 0xff));
    bundle.append(e);
  }
  return bundle;
}

// Splits a bundle at its length prefixes. An empty bundle gives no entries, and one cut short is
// an error, not a shorter list.
Result<std::vector<std::string>> ParseEntryBundle(std::string_view bundle) {
  std::vector<std::string> entries;
  while (!bundle.empty()) {
    // Tested only while bytes remain, so exactly 256 entries pass and a 257th is refused.
    if (entries.size() == 256) return InvalidArgumentError("entry bundle holds more than 256 entries");
    if (bundle.size() < 2) return InvalidArgumentError("entry bundle ends inside a length");
    // Read as unsigned: where char is signed, a byte from 128 up would otherwise turn negative and
    // spoil the length.
    size_t length = static_cast<size_t>(static_cast<unsigned char>(bundle[0])) << 8 |
                    static_cast<unsigned char>(bundle[1]);
    bundle.remove_prefix(2);
    // Checked before substr, which would quietly return a shorter entry. A length of 0 gives an
    // empty entry, and the loop still moves on by the prefix.
    if (length > bundle.size()) return InvalidArgumentError("entry bundle ends inside an entry");
    entries.emplace_back(bundle.substr(0, length));
    bundle.remove_prefix(length);
  }
  return entries;
}

}  // namespace pm::tlog
