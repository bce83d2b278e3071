// A change log in memory, served by the service's own log routes: what
// pm-verify's log tests check against, and tamper with on the way.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/dispatch.h"
#include "merkle/sha256.h"
#include "note/ed25519.h"
#include "proof_fixture.h"
#include "server/handlers_log.h"
#include "server/routes.h"
#include "tlog/entry.h"
#include "tlog/memory_log.h"
#include "verify/log_check.h"

namespace pm::verify {

inline tlog::Hash RecordDigest(uint64_t i) { return merkle::Sha256("record " + std::to_string(i)); }

inline note::Verifier TrustedKey() {
  return note::Signer::Parse(kPeterSkey).value().MakeVerifier().value();
}

// A log served by the log routes; `salt` makes logs with other entries.
// Entry i of GrowTo is a create of "id-<i mod 100><salt>" with the record
// digest RecordDigest(i).
struct ServedLog {
  note::Signer signer;
  tlog::MemoryLog log;
  http::Router router;
  std::string salt;
  uint64_t written = 0;

  explicit ServedLog(std::string salt_ = "", const char* skey = kPeterSkey)
      : signer(note::Signer::Parse(skey).value()), salt(std::move(salt_)) {
    router.Use(server::LogInserter(&log));
    server::RegisterRoutes(router);
  }

  // Appends up to size and publishes; gives the signed checkpoint.
  std::string GrowTo(uint64_t size) {
    std::vector<std::string> batch;
    for (; written < size; ++written) {
      tlog::LogEntry e{tlog::EntryKind::kCreate, "id-" + std::to_string(written % 100) + salt,
                       std::nullopt, written, std::nullopt, RecordDigest(written), std::nullopt,
                       "2026-01-02T03:04:05Z"};
      batch.push_back(tlog::FormatEntry(e));
    }
    EXPECT_TRUE(log.Append(batch).has_value());
    EXPECT_TRUE(log.Publish(signer).has_value());
    return log.LatestCheckpoint().value();
  }

  // Appends entry (its seq the next index) and publishes.
  std::string Add(tlog::LogEntry entry) {
    entry.seq = written++;
    EXPECT_TRUE(log.Append(std::vector<std::string>{tlog::FormatEntry(entry)}).has_value());
    EXPECT_TRUE(log.Publish(signer).has_value());
    return log.LatestCheckpoint().value();
  }

  // GET of a path under /dsu/log/, answered by the routes.
  Result<HttpAnswer> Get(const std::string& path) {
    http::Request req(http::http::verb::get, "/dsu/log/" + path, 11);
    const http::Plan plan = http::MakePlan(router, req);
    http::Response r = http::Execute(router, plan, req, "10.1.2.3");
    return HttpAnswer{static_cast<long>(r.result_int()), r.body()};
  }

  LogFetch Fetch() {
    return [this](const std::string& path) { return Get(path); };
  }
};

}  // namespace pm::verify
