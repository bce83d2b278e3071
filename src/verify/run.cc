/*
 * Carries out a parsed pm-verify command and turns its outcome into output and an exit status.
 * RunPmVerify picks the function for the command; the checking commands load their key and files,
 * ask the service through get where needed, run the checks and only then print. Input that cannot
 * be used ends in Usage, and a failed request or check in Failed, both of which write to err.
 * CheckLogCommand also carries state from run to run: the checkpoint note it reads at the start is
 * replaced by the new one once the checks have passed.
 */
#include "verify/run.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "codec/hex.h"
#include "json/writer.h"
#include "note/key_file.h"
#include "verify/command_line.h"
#include "verify/http_get.h"
#include "verify/log_check.h"
#include "verify/policy.h"
#include "verify/proof_check.h"
#include "verify/record_file.h"
#include "note/witness_quorum.h"
#include "note/witness_list.h"

namespace pm::verify {
namespace {

// Each message goes out in one write, usage text included.
int Usage(std::ostream& err, std::string_view why) {
  err << "pm-verify: " + std::string(why) + "\n" + std::string(kUsage);
  return kExitUsage;
}

int Failed(std::ostream& err, std::string_view what) {
  err << "pm-verify: FAILED: " + std::string(what) + "\n";
  return kExitFailed;
}

Result<std::string> ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as they are in the file, which matters for a record in canonical
  // form, as its digest covers every byte. An empty file gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  if (!in) return InvalidArgumentError("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The key as given, else the first line of the file it names.
Result<note::Verifier> LoadVerifier(const std::string& arg) {
  // The argument is tried as a key first. The error of that try is kept, because the message needs
  // it when the argument names no readable file either.
  auto direct = note::Verifier::Parse(arg);
  if (direct) return direct;
  auto text = ReadFile(arg);
  if (!text) {
    return InvalidArgumentError("--key is neither a verifier key (" + direct.error().message +
                                ") nor a readable file");
  }
  std::string_view line(*text);
  // Without a newline, find gives npos and substr takes the whole text. From a file with CRLF line
  // ends, the line "k\r" is cut to "k" below.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto from_file = note::Verifier::Parse(line);
  if (!from_file) return InvalidArgumentError("--key " + arg + ": " + from_file.error().message);
  return from_file;
}

// Replaces path's content by text, never leaving a half-written file.
Status WriteFileAtomically(const std::string& path, std::string_view text) {
  // The temporary file lies beside path, so the rename stays within one directory and on POSIX
  // replaces the target in one step. A run cut short before that leaves the old content in place.
  const std::string tmp = path + ".tmp";
  {
    // The enclosing block closes the file before it is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // The explicit flush brings a write error out here; left to the destructor, it would be lost
    // and a short file could replace the good one.
    if (!(out << text) || !out.flush()) return InvalidArgumentError("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return InvalidArgumentError("cannot replace " + path);
  }
  return {};
}

int Keygen(const KeygenCommand& c, std::ostream& out, std::ostream& err) {
  auto vkey = note::CreateKeyFile(c.file, c.name);
  if (!vkey) return Failed(err, vkey.error().message);
  out << *vkey + "\n";
  return kExitVerified;
}

int CheckProof(const ProofCommand& c, const UrlGet& get, std::ostream& out, std::ostream& err) {
  auto key = LoadVerifier(c.key);
  if (!key) return Usage(err, key.error().message);
  // The leaf hash is also the key the service looks the proof up by, so it is needed before the
  // request.
  const merkle::Hash leaf = LeafHashOf(c.id, c.seq);

  std::string answer;
  if (c.proof) {
    auto text = ReadFile(*c.proof);
    if (!text) return Usage(err, "--proof: " + text.error().message);
    answer = std::move(*text);
  } else {
    std::string url = *c.url;
    while (url.ends_with('/')) url.pop_back();
    url += "/dsu/merkle_proof/" + codec::HexEncode(leaf);
    auto got = get(url);
    if (!got) return Failed(err, got.error().message);
    if (got->status == 404) {
      return Failed(err, "the service has no leaf " + codec::HexEncode(leaf) +
                             " in the tree it serves (404)");
    }
    if (got->status != 200) {
      return Failed(err,
                    "GET " + url + " answered " + std::to_string(got->status) + " " + got->body);
    }
    answer = std::move(got->body);
    // Saved before it is checked, so an answer that then fails is kept too, with the bytes as they
    // were served.
    if (c.save) {
      std::ofstream file(*c.save, std::ios::binary | std::ios::trunc);
      if (!(file << answer) || !file.flush()) return Failed(err, "cannot write " + *c.save);
    }
  }

  // Both sources meet here: an answer read from a file passes the same checks as one just fetched.
  auto v = CheckProofAnswer(answer, *key, c.id, c.seq);
  if (!v) return Failed(err, v.error().message);
  out << "verified: the data point with header id " + json::JsonString(c.id) +
             " and sequence_id " + std::to_string(c.seq) + "\n" +
             "  leaf hash " + codec::HexEncode(v->leaf_hash) + "\n" +
             "  is leaf " + std::to_string(v->leaf_index) + " of " +
             std::to_string(v->head.tree_size) + " (pm-merkle-sha256-v1)\n" +
             "  under root " + codec::HexEncode(v->head.root) + "\n" +
             "  in a head signed by " + key->String() + " at " + v->head.time + "\n" +
             "  (a leaf covers the header id and sequence number only)\n";
  return kExitVerified;
}

int CheckLogCommand(const LogCommand& c, const UrlGet& get, std::ostream& out,
                    std::ostream& err) {
  auto key = LoadVerifier(c.key);
  if (!key) return Usage(err, key.error().message);
  // The policy, the record and the head are read before the first request, so a file that cannot
  // be used ends the run as a usage error with the state file untouched.
  std::optional<note::WitnessList> policy;
  if (c.policy) {
    auto list = note::ReadWitnessList(*c.policy);
    if (!list) return Usage(err, "--policy: " + list.error().message);
    policy = std::move(*list);
  }

  std::optional<ChangeQuery> change;
  if (c.id) {
    change = ChangeQuery{*c.id, c.digest};
    if (c.record) {
      auto record = ReadFile(*c.record);
      if (!record) return Usage(err, "--record: " + record.error().message);
      auto digest = RecordDigestOf(*record);
      if (!digest) return Usage(err, "--record " + *c.record + ": " + digest.error().message);
      // From here on, a record file counts the same as a digest given directly, and takes its
      // place if both are set.
      change->after = std::move(*digest);
    }
  }
  std::optional<std::string> head;
  if (c.head) {
    auto text = ReadFile(*c.head);
    if (!text) return Usage(err, "--head: " + text.error().message);
    auto note = HeadNoteOf(*text);
    if (!note) return Usage(err, "--head " + *c.head + ": " + note.error().message);
    head = std::move(*note);
  }
  // No state file yet is the first use; a state file that is there but
  // cannot be read must not be taken for one.
  std::optional<std::string> saved;
  std::error_code ec;
  // This overload does not throw, and a file that is merely missing leaves ec clear, so ec set
  // means that the look itself failed.
  const bool there = std::filesystem::exists(c.state, ec);
  if (ec) return Usage(err, "--state: cannot look for " + c.state + ": " + ec.message());
  if (there) {
    auto text = ReadFile(c.state);
    if (!text) return Usage(err, "--state: " + text.error().message);
    saved = std::move(*text);
  }

  // A url "X//" becomes "X/dsu/log/", and a fetch of "checkpoint" then goes to
  // "X/dsu/log/checkpoint".
  std::string base = c.url;
  while (base.ends_with('/')) base.pop_back();
  base += "/dsu/log/";
  // The lambda holds base and get by reference, so base must be complete by now and must not
  // change while CheckLog runs.
  const LogFetch fetch = [&base, &get](const std::string& path) { return get(base + path); };
  auto v = CheckLog(fetch, *key, saved, change, head);
  if (!v) return Failed(err, v.error().message);
  // Checked before the state is saved: a checkpoint short of its witnesses
  // must not become the one the next run trusts.
  std::optional<note::Quorum> quorum;
  if (policy) {
    // The policy is checked on the note as served, since the cosignatures stand in the note and
    // not in the parsed checkpoint.
    auto q = CheckPolicy(v->checkpoint_note, *key, *policy, static_cast<int64_t>(std::time(nullptr)));
    if (!q) return Failed(err, q.error().message);
    quorum = std::move(*q);
  }
  // The state moves forward even when the run ends in kExitNotCurrent below: the checkpoint has
  // passed its checks, and only the record asked about has been overtaken.
  if (auto s = WriteFileAtomically(c.state, v->checkpoint_note); !s) {
    return Failed(err, s.error().message);
  }

  std::string report = "verified: the log's checkpoint of size " +
                       std::to_string(v->checkpoint.size) + "\n" + "  root " +
                       codec::HexEncode(v->checkpoint.root) + "\n" + "  signed by " +
                       key->String() + "\n";
  if (v->saved_size) {
    report += "  is consistent with the saved checkpoint of size " +
              std::to_string(*v->saved_size) + "\n";
  } else {
    report += "  (no saved checkpoint: trusted on first use)\n";
  }
  if (quorum) report += PolicyReport(*quorum, *policy);
  if (v->head) {
    const HeadAgainstLog& h = *v->head;
    report += "  the head signed at " + h.head.time + " (tree of " +
              std::to_string(h.head.tree_size) + " leaves) ";
    // The root is read whenever log_size is set, so CheckHeadAgainstLog has to fill both or
    // neither.
    report += h.log_size ? "says the log had " + std::to_string(*h.log_size) +
                               " entries: the first " + std::to_string(*h.log_size) +
                               " of this checkpoint, with the root " +
                               codec::HexEncode(*h.log_root) + "\n"
                         : "carries no log line: it says nothing of the log\n";
  }
  // CheckLog sets entry together with index, so testing index covers both.
  if (v->index) {
    report += "  and holds entry " + std::to_string(*v->index) + ": " +
              tlog::FormatEntry(*v->entry) + "\n";
  }
  if (v->ended_by) {
    // ended_by comes only from a search, and a search is made only with an id, so c.id holds a
    // value in this block.
    const IndexedEntry& end = *v->ended_by;
    const tlog::LogEntry& e = end.entry;
    std::string what = "superseded";
    // The order of the cases matters. A drop is named first; a replace entry is worded with its
    // new header id only if it removes this record; any other removing entry counts as a deletion.
    // An entry that is no drop and does not remove the record keeps the word "superseded".
    if (e.kind == tlog::EntryKind::kDrop) {
      what = "deleted by the drop";
    } else if (e.kind == tlog::EntryKind::kReplace && RemovesRecord(e, *c.id)) {
      what = "replaced by a record of header id " + json::JsonString(e.to.value_or(""));
    } else if (RemovesRecord(e, *c.id)) {
      what = "deleted";
    }
    report += "  but that record is not current: it was " + what + " at entry " +
              std::to_string(end.index) + ": " + tlog::FormatEntry(e) + "\n";
  }
  report += "  saved to " + c.state + "\n";
  out << report;
  // The checks passed in both cases. The separate status lets a script tell a record that is still
  // current from one ended by a later entry without reading the report.
  return v->ended_by ? kExitNotCurrent : kExitVerified;
}

}  // namespace

int RunPmVerify(std::span<const std::string_view> args, std::ostream& out, std::ostream& err,
                const UrlGet& get) {
  auto command = ParseCommandLine(args);
  if (!command) return Usage(err, command.error().message);
  // Has one overload for each command it can run. std::visit needs a match for every alternative
  // of the command, so a new command type needs its overload here. The references last as long as
  // the call, which is all the visit needs.
  struct Runner {
    std::ostream& out;
    std::ostream& err;
    const UrlGet& get;
    int operator()(const HelpCommand&) const {
      out << kUsage;
      return kExitVerified;
    }
    int operator()(const VersionCommand&) const {
      out << "pm-verify " PM_VERSION "\n";
      return kExitVerified;
    }
    int operator()(const KeygenCommand& c) const { return Keygen(c, out, err); }
    int operator()(const ProofCommand& c) const { return CheckProof(c, get, out, err); }
    int operator()(const LogCommand& c) const { return CheckLogCommand(c, get, out, err); }
  };
  return std::visit(Runner{out, err, get}, *command);
}

int RunPmVerify(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  return RunPmVerify(args, out, err, HttpGet);
}

}  // namespace pm::verify
