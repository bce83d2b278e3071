// pm-verify's command line: which command to run with which arguments, or
// why the line is wrong. Only the line is read here: no file, no key, no
// network, so every way of getting it wrong is told apart before any check
// runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "tlog/hash.h"

namespace pm::verify {

// Every form of the command line, as --help prints it.
extern const std::string_view kUsage;

struct HelpCommand {};
struct VersionCommand {};

// pm-verify keygen <key name> <private key file>
struct KeygenCommand {
  std::string name;  // a valid key name
  std::string file;
};

// pm-verify --key K (--url U | --proof F) --id I --seq N [--save F]
struct ProofCommand {
  std::string key;  // a verifier key or a file holding one, not yet read
  std::optional<std::string> url;
  std::optional<std::string> proof;  // exactly one of url and proof
  std::optional<std::string> save;   // only with url
  std::string id;
  int64_t seq = 0;
};

// pm-verify log --key K --url U --state F [--id I [--record F | --digest H]]
//               [--head F] [--policy F]
struct LogCommand {
  std::string key;
  std::string url;
  std::string state;
  std::optional<std::string> id;
  std::optional<std::string> record;  // record and digest only with id,
  std::optional<tlog::Hash> digest;   // at most one of them
  std::optional<std::string> head;    // a file: a signed head or a proof answer
  std::optional<std::string> policy;  // a witness list file (witness/witness_list.h)
};

using Command = std::variant<HelpCommand, VersionCommand, KeygenCommand, ProofCommand, LogCommand>;

// Reads args (the program name left out). -h, --help and --version in the
// place of an option name ask for that and nothing else. The error
// (kInvalidArgument) is one sentence naming the argument that is unknown,
// lacks its value, is given twice, conflicts with another or is malformed,
// or every one that is missing.
[[nodiscard]] Result<Command> ParseCommandLine(std::span<const std::string_view> args);

}  // namespace pm::verify
