// pm-bench-backend: a FerretDB for scripts/bench on the backend that
// PM_TEST_BACKEND names (sqlite or postgresql), started and stopped by the
// integration tests' own harness (tests/integration/harness.h), so that the
// benchmarks run on exactly the servers the tests run on: for PostgreSQL a
// throw-away cluster of its own, removed again at the end.
//
//   PM_TEST_BACKEND=postgresql pm-bench-backend
//
// Prints one line "uri=mongodb://127.0.0.1:PORT/ pid=PID" once FerretDB
// answers, then holds it until standard input ends, and stops it. It is a
// GoogleTest program because the harness records its failures as test
// failures and stops the shared cluster when the tests end.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "harness.h"

namespace {

TEST(BenchBackend, ServesUntilStandardInputEnds) {
  std::unique_ptr<pm::testing::FerretDb> db = pm::testing::FerretDb::Start();
  ASSERT_NE(db, nullptr);
  std::printf("uri=%s pid=%d\n", db->Uri().c_str(), static_cast<int>(db->Pid()));
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  EXPECT_TRUE(db->Running()) << db->Stderr();
}

}  // namespace
