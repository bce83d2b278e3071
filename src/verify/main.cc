// pm-verify: checks, as a client who trusts nothing but a verifier key, that
// a data point is in the tree a pm-server signed.
//
//   pm-verify --key <vkey or file> --url http://host:22132 --id <id> --seq <n> [--save FILE]
//   pm-verify --key <vkey or file> --proof FILE --id <id> --seq <n>
//   pm-verify keygen <name> <file>
//   pm-verify log --key <vkey or file> --url http://host:22132 --state FILE
//                 [--id <id> [--record FILE | --digest <hex sha256>]]
//
// Exit status: 0 verified (or key made), 1 a check failed (the line says
// which), 2 wrong usage.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "codec/hex.h"
#include "json/writer.h"
#include "note/key_file.h"
#include "merkle/sha256.h"
#include "verify/http_get.h"
#include "verify/log_check.h"
#include "verify/proof_check.h"

namespace {

using pm::Result;

constexpr const char kUsage[] =
    "usage: pm-verify --key <verifier key or file> (--url <base url> | --proof <file>)\n"
    "                 --id <header id> --seq <sequence id> [--save <file>]\n"
    "       pm-verify keygen <key name> <private key file>\n"
    "       pm-verify log --key <verifier key or file> --url <base url> --state <file>\n"
    "                 [--id <header id> [--record <file> | --digest <hex sha256>]]\n";

int usage(std::string_view why) {
  std::cerr << "pm-verify: " << why << "\n" << kUsage;
  return 2;
}

// The counterpart of usage for a well-formed command that did not succeed, whether a check failed
// or a file or the service could not be read.
int failed(std::string_view what) {
  std::cerr << "pm-verify: FAILED: " << what << "\n";
  return 1;
}

// Reads in binary mode so that the bytes reach hashing and parsing unchanged. An empty file is no
// error: inserting an empty buffer sets failbit on s, but s.str() still gives the empty string.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return pm::InvalidArgumentError("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The key as given, else the first line of the file it names.
Result<pm::note::Verifier> loadVerifier(const std::string& arg) {
  // The argument is tried as a key before it is taken for a path, so a file whose name happens to
  // be a valid key is not opened. The error of this first try is kept for the message below.
  auto direct = pm::note::Verifier::Parse(arg);
  if (direct) return direct;
  auto text = readFile(arg);
  if (!text) return pm::InvalidArgumentError("--key is neither a verifier key (" + direct.error().message +
                                  ") nor a readable file");
  std::string_view line(*text);
  line = line.substr(0, line.find('\n'));
  // A file with CRLF line ends leaves a carriage return before the cut, which would otherwise be
  // parsed as part of the key.
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto from_file = pm::note::Verifier::Parse(line);
  if (!from_file) return pm::InvalidArgumentError(arg + ": " + from_file.error().message);
  return from_file;
}

int keygen(int argc, char** argv) {
  // Four counts the program name and the word keygen too. The command line has the key name in
  // argv[2] and the file in argv[3], while CreateKeyFile takes the file first.
  if (argc != 4) return usage("keygen takes a key name and a file");
  auto vkey = pm::note::CreateKeyFile(argv[3], argv[2]);
  if (!vkey) return failed(vkey.error().message);
  std::cout << *vkey << "\n";
  return 0;
}

// Replaces path's content by text, never leaving a half-written file.
pm::Status writeFileAtomically(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // The flush pushes buffered bytes out while the result can still be tested, for example on a
    // full disk; the destructor at the end of this block would close the file without reporting a
    // failure. A failed write returns here, before path is touched.
    if (!(out << text) || !out.flush()) return pm::InvalidArgumentError("cannot write " + tmp);
  }
  // On POSIX systems rename replaces an existing target in one step, so a reader of path sees
  // either the old text or the new.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return pm::InvalidArgumentError("cannot replace " + path);
  }
  return {};
}

// The order matters: option names and combinations are checked first, then the key and the local
// files are read, then CheckLog goes over the network, and the state file is written only once
// CheckLog has succeeded.
int logCheck(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> opts;
  for (int i = 2; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name != "--key" && name != "--url" && name != "--state" && name != "--id" &&
        name != "--record" && name != "--digest") {
      return usage("unknown argument " + std::string(name));
    }
    if (i + 1 >= argc) return usage(std::string(name) + " needs a value");
    // emplace does not overwrite: for a name already present it keeps the first value and gives
    // false, which is how a repeated option is noticed.
    if (!opts.emplace(name, argv[i + 1]).second) return usage(std::string(name) + " given twice");
  }
  if (!opts.contains("--key") || !opts.contains("--url") || !opts.contains("--state")) {
    return usage("log needs --key, --url and --state");
  }
  if (opts.contains("--record") && opts.contains("--digest")) {
    return usage("give at most one of --record and --digest");
  }
  if ((opts.contains("--record") || opts.contains("--digest")) && !opts.contains("--id")) {
    return usage("--record and --digest go with --id");
  }
  auto key = loadVerifier(opts["--key"]);
  if (!key) return failed(key.error().message);

  std::optional<pm::verify::ChangeQuery> change;
  if (opts.contains("--id")) {
    change = pm::verify::ChangeQuery{opts["--id"], std::nullopt};
    if (opts.contains("--record")) {
      auto record = readFile(opts["--record"]);
      if (!record) return failed(record.error().message);
      // The digest covers the file's exact bytes, so an added trailing newline gives another hash
      // and the change would not be matched.
      change->after = pm::merkle::Sha256(*record);
    } else if (opts.contains("--digest")) {
      auto digest = pm::codec::HexDecode(opts["--digest"]);
      // HexDecode takes either letter case, so the length is what remains to check: 64 digits
      // decode to 32 bytes.
      if (!digest || digest->size() != pm::merkle::kHashSize) {
        return usage("--digest is not 64 hex digits");
      }
      change->after = std::move(*digest);
    }
  }
  const std::string& state = opts["--state"];
  std::optional<std::string> saved;
  if (std::ifstream probe(state); probe) {
    auto text = readFile(state);
    if (!text) return failed(text.error().message);
    saved = std::move(*text);
  }

  // Trailing slashes are dropped so that the join has exactly one, however many the base ended in.
  std::string base = opts["--url"];
  while (base.ends_with('/')) base.pop_back();
  base += "/dsu/log/";
  const pm::verify::LogFetch fetch = [&base](const std::string& path) {
    return pm::verify::HttpGet(base + path);
  };
  auto v = pm::verify::CheckLog(fetch, *key, saved, change);
  if (!v) return failed(v.error().message);
  // Saving comes after the check, so a failed check leaves the previous checkpoint as the one the
  // next run compares with. It also comes before the report, so nothing is printed as verified
  // when the state could not be saved.
  if (auto s = writeFileAtomically(state, v->checkpoint_note); !s) return failed(s.error().message);

  std::cout << "verified: the log's checkpoint of size " << v->checkpoint.size << "\n"
            << "  root " << pm::codec::HexEncode(v->checkpoint.root) << "\n"
            << "  signed by " << key->String() << "\n";
  if (v->saved_size) {
    std::cout << "  is consistent with the saved checkpoint of size " << *v->saved_size << "\n";
  } else {
    std::cout << "  (no saved checkpoint: trusted on first use)\n";
  }
  // entry is read on the strength of index alone, so CheckLog has to set the two together.
  if (v->index) {
    std::cout << "  and holds entry " << *v->index << ": "
              << pm::tlog::FormatEntry(*v->entry) << "\n";
  }
  std::cout << "  saved to " << state << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "keygen") return keygen(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "log") return logCheck(argc, argv);

  std::map<std::string, std::string, std::less<>> opts;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name != "--key" && name != "--url" && name != "--proof" && name != "--id" &&
        name != "--seq" && name != "--save") {
      return usage("unknown argument " + std::string(name));
    }
    if (i + 1 >= argc) return usage(std::string(name) + " needs a value");
    if (!opts.emplace(name, argv[i + 1]).second) return usage(std::string(name) + " given twice");
  }
  if (!opts.contains("--key") || !opts.contains("--id") || !opts.contains("--seq")) {
    return usage("--key, --id and --seq are required");
  }
  // Equal here means both given or neither, so one comparison refuses both cases.
  if (opts.contains("--url") == opts.contains("--proof")) {
    return usage("give exactly one of --url and --proof");
  }
  const std::string& seq_text = opts["--seq"];
  int64_t seq = 0;
  // from_chars skips no blanks and takes no plus sign, and it stops at the first character that
  // does not fit. Comparing end with the end of the text therefore refuses 12x, while -5 passes; a
  // number beyond int64_t sets ec.
  const auto [end, ec] = std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
  if (ec != std::errc() || end != seq_text.data() + seq_text.size()) {
    return usage("--seq is not a 64-bit integer");
  }
  const std::string& id = opts["--id"];

  auto key = loadVerifier(opts["--key"]);
  if (!key) return failed(key.error().message);
  // Computed from the arguments before anything is fetched, because its hex form is the last part
  // of the path asked for below. CheckProofAnswer computes it again for itself.
  const pm::merkle::Hash leaf = pm::verify::LeafHashOf(id, seq);

  std::string answer;
  if (opts.contains("--proof")) {
    auto text = readFile(opts["--proof"]);
    if (!text) return failed(text.error().message);
    answer = std::move(*text);
  } else {
    std::string url = opts["--url"];
    while (url.ends_with('/')) url.pop_back();
    url += "/dsu/merkle_proof/" + pm::codec::HexEncode(leaf);
    auto got = pm::verify::HttpGet(url);
    if (!got) return failed(got.error().message);
    if (got->status == 404) {
      return failed("the service has no leaf " + pm::codec::HexEncode(leaf) +
                    " in the tree it serves (404)");
    }
    if (got->status != 200) {
      return failed("GET " + url + " answered " + std::to_string(got->status) + " " + got->body);
    }
    answer = std::move(got->body);
    // The raw answer is written before it is checked, so one that fails the check is kept as well.
    // The file can be given to --proof later.
    if (opts.contains("--save")) {
      std::ofstream out(opts["--save"], std::ios::binary | std::ios::trunc);
      if (!(out << answer) || !out.flush()) return failed("cannot write " + opts["--save"]);
    }
  }

  auto v = pm::verify::CheckProofAnswer(answer, *key, id, seq);
  if (!v) return failed(v.error().message);
  std::cout << "verified: the data point with header id " << pm::json::JsonString(id)
            << " and sequence_id " << seq << "\n"
            << "  leaf hash " << pm::codec::HexEncode(v->leaf_hash) << "\n"
            << "  is leaf " << v->leaf_index << " of " << v->head.tree_size << " (pm-merkle-sha256-v1)\n"
            << "  under root " << pm::codec::HexEncode(v->head.root) << "\n"
            << "  in a head signed by " << key->String() << " at " << v->head.time << "\n"
            << "  (a leaf covers the header id and sequence number only)\n";
  return 0;
}
