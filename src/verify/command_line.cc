/*
 * Turns the program's arguments into one Command, or an error sentence for the user.
 * ParseCommandLine picks a parser by the first word. The two option forms go through ReadOptions,
 * which checks names and pairing and gives a map; the parser then checks which options are missing
 * or conflict, and last moves the values out with Take. keygen takes its arguments by position and
 * skips the map.
 */
#include "verify/command_line.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "codec/hex.h"
#include "note/format.h"

namespace pm::verify {

const std::string_view kUsage =
    "usage: pm-verify --key <verifier key or file> (--url <base url> | --proof <file>)\n"
    "                 --id <header id> --seq <sequence id> [--save <file>]\n"
    "       pm-verify log --key <verifier key or file> --url <base url> --state <file>\n"
    "                 [--id <header id> [--record <file> | --digest <hex sha256>]]\n"
    "                 [--head <signed head or saved proof answer file>]\n"
    "                 [--policy <witness policy file>]\n"
    "       pm-verify keygen <key name> <private key file>\n"
    "       pm-verify --help | --version\n"
    "Exit status: 0 verified (keygen: key made), 1 a check failed, 2 wrong usage,\n"
    "3 (log with --record or --digest) verified, but the record was superseded or\n"
    "deleted later: the entry that did it is named.\n";

namespace {

using Options = std::map<std::string, std::string, std::less<>>;

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// "--a", "--a and --b", "--a, --b and --c".
std::string JoinNames(const std::vector<std::string_view>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 puts ", " before the second and i = 2, where i + 1 is the size, puts
    // " and " before the third.
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The "--name value" pairs of args, each name one of allowed and given once;
// or the help or version asked for in the place of a name.
Result<std::variant<Options, HelpCommand, VersionCommand>> ReadOptions(
    std::span<const std::string_view> args, std::span<const std::string_view> allowed) {
  Options opts;
  // Names stand at even positions, and whatever follows one is its value, even if it looks like an
  // option: "--id --help" sets the id to "--help".
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string_view name = args[i];
    // Arguments are read left to right, so help wins over mistakes after it but not over one
    // before it.
    if (IsHelp(name)) return HelpCommand{};
    if (name == "--version") return VersionCommand{};
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return InvalidArgumentError("unknown argument " + std::string(name));
    }
    if (i + 1 >= args.size()) return InvalidArgumentError(std::string(name) + " needs a value");
    // emplace leaves an existing entry alone and says so in second, which is how a repeated name
    // is noticed.
    if (!opts.emplace(name, args[i + 1]).second) {
      return InvalidArgumentError(std::string(name) + " given twice");
    }
  }
  return opts;
}

// Moves the value out but leaves its name in the map, so contains still holds afterwards while the
// string is spent. Take each option once, after the checks that read it.
std::optional<std::string> Take(Options& opts, std::string_view name) {
  auto it = opts.find(name);
  if (it == opts.end()) return std::nullopt;
  return std::move(it->second);
}

// Looks through all the words before counting them, so "keygen --help" gives help rather than a
// missing argument. A word that begins with a dash is never taken as the key name or file; such a
// file can be given as "./-name".
Result<Command> ParseKeygen(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (IsHelp(arg)) return HelpCommand{};
    if (arg == "--version") return VersionCommand{};
    if (arg.starts_with('-')) return InvalidArgumentError("unknown argument " + std::string(arg));
  }
  if (args.empty()) {
    return InvalidArgumentError("keygen is missing <key name> and <private key file>");
  }
  if (args.size() == 1) return InvalidArgumentError("keygen is missing <private key file>");
  if (args.size() > 2) {
    return InvalidArgumentError("keygen takes two arguments; " + std::string(args[2]) +
                                " is one too many");
  }
  if (!note::IsValidKeyName(args[0])) {
    return InvalidArgumentError("keygen: " + std::string(args[0]) +
                                " is not a key name (non-empty UTF-8 without spaces or +)");
  }
  return KeygenCommand{std::string(args[0]), std::string(args[1])};
}

Result<Command> ParseProof(std::span<const std::string_view> args) {
  constexpr std::string_view kAllowed[] = {"--key", "--url", "--proof", "--id", "--seq", "--save"};
  auto read = ReadOptions(args, kAllowed);
  if (!read) return std::unexpected(std::move(read.error()));
  if (std::holds_alternative<HelpCommand>(*read)) return HelpCommand{};
  if (std::holds_alternative<VersionCommand>(*read)) return VersionCommand{};
  Options& opts = std::get<Options>(*read);

  // Missing names are gathered rather than reported one at a time. An empty command line ends here
  // with "missing --key, --id, --seq and one of --url and --proof".
  std::vector<std::string_view> missing;
  for (std::string_view name : {"--key", "--id", "--seq"}) {
    if (!opts.contains(name)) missing.push_back(name);
  }
  if (!opts.contains("--url") && !opts.contains("--proof")) {
    missing.push_back("one of --url and --proof");
  }
  if (!missing.empty()) return InvalidArgumentError("missing " + JoinNames(missing));
  if (opts.contains("--url") && opts.contains("--proof")) {
    return InvalidArgumentError("give only one of --url and --proof");
  }
  if (opts.contains("--save") && !opts.contains("--url")) {
    return InvalidArgumentError("--save goes with --url (it keeps the answer fetched)");
  }
  ProofCommand c;
  // operator[] would add an empty entry for an absent name; the check above has made sure it is
  // there.
  const std::string& seq = opts["--seq"];
  // from_chars takes a leading minus but no plus or space, and reports overflow in ec. It stops
  // quietly at the first character that doesn't fit, so "12x" is caught only by comparing end.
  const auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), c.seq);
  if (ec != std::errc() || end != seq.data() + seq.size()) {
    return InvalidArgumentError("--seq " + seq + " is not a 64-bit integer");
  }
  // The dereferences rely on the missing check above; url and proof stay optional, and exactly one
  // of them is set by now.
  c.key = *Take(opts, "--key");
  c.id = *Take(opts, "--id");
  c.url = Take(opts, "--url");
  c.proof = Take(opts, "--proof");
  c.save = Take(opts, "--save");
  return c;
}

Result<Command> ParseLog(std::span<const std::string_view> args) {
  constexpr std::string_view kAllowed[] = {"--key", "--url",    "--state", "--id",
                                           "--record", "--digest", "--head",
                                           "--policy"};
  auto read = ReadOptions(args, kAllowed);
  if (!read) return std::unexpected(std::move(read.error()));
  if (std::holds_alternative<HelpCommand>(*read)) return HelpCommand{};
  if (std::holds_alternative<VersionCommand>(*read)) return VersionCommand{};
  Options& opts = std::get<Options>(*read);

  std::vector<std::string_view> missing;
  for (std::string_view name : {"--key", "--url", "--state"}) {
    if (!opts.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) return InvalidArgumentError("log is missing " + JoinNames(missing));
  if (opts.contains("--record") && opts.contains("--digest")) {
    return InvalidArgumentError("give at most one of --record and --digest");
  }
  // Runs after the check that the two are not both given, so past this point there is at most one
  // of them, and always with an id.
  if ((opts.contains("--record") || opts.contains("--digest")) && !opts.contains("--id")) {
    return InvalidArgumentError("--record and --digest go with --id");
  }
  LogCommand c;
  // Decoded here so that a malformed digest is a usage error; two digits make a byte, so the size
  // check also refuses a digest cut short. A --record value stays a file name.
  if (auto digest = Take(opts, "--digest")) {
    auto bytes = codec::HexDecode(*digest);
    if (!bytes || bytes->size() != tlog::kHashSize) {
      return InvalidArgumentError("--digest is not 64 hex digits");
    }
    c.digest = std::move(*bytes);
  }
  c.key = *Take(opts, "--key");
  c.url = *Take(opts, "--url");
  c.state = *Take(opts, "--state");
  c.id = Take(opts, "--id");
  c.record = Take(opts, "--record");
  c.head = Take(opts, "--head");
  c.policy = Take(opts, "--policy");
  return c;
}

}  // namespace

// The command word counts only in first place: in "--key k log" the word is read as an option name
// and refused as unknown. Everything else, including an empty line or a lone --help, goes to
// ParseProof, whose ReadOptions answers help and version.
Result<Command> ParseCommandLine(std::span<const std::string_view> args) {
  if (!args.empty() && args[0] == "keygen") return ParseKeygen(args.subspan(1));
  if (!args.empty() && args[0] == "log") return ParseLog(args.subspan(1));
  return ParseProof(args);
}

}  // namespace pm::verify
