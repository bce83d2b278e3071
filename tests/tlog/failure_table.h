// A row of docs/log-failures.md's failure table (failure_table_test.cc): the
// situation it sets up and what follows. The rows are kept by area.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "log_world.h"

namespace pm::tlog::testing {

struct Expected {
  std::optional<ErrorCode> fails_with{};  // the row's change; nullopt: it succeeds
  std::vector<std::string> points{};      // the header ids stored, in order
  std::vector<std::string> published{};   // the entries, in order
  bool replays = true;                    // replaying them gives the store
  size_t locks_left = 0;
  std::vector<Call> never{};              // calls no process made
  std::string errors_have{};              // a part of the standard error lines
  bool served = true;  // the log routes answer (a signed checkpoint, no rollback)
};

struct Row {
  std::string name;
  // Sets the row up and makes its change; gives the change's answer.
  std::function<Status(World&)> act;
  Expected expected;
};

// gtest names a row by its name (found next to Row).
inline void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The rows of the writers' steps: locks, claims, data writes, unlocks and
// the take-over of a dead writer's lock (failure_table_writes.cc).
const std::vector<Row>& WriteRows();
// The rows of a writer of the database who is not the service: forged and
// altered intents, settles and closed gaps (failure_table_trust.cc).
const std::vector<Row>& TrustRows();

// The rows of a log started over a store that holds data points
// (failure_table_baseline.cc).
const std::vector<Row>& BaselineRows();

}  // namespace pm::tlog::testing
