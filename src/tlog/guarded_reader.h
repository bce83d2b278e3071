// GuardedReader: the published log as the routes serve it, never less
// than this process has served or signed. Every route reads the checkpoint
// first: one smaller than the floor (tlog/checkpoint_floor.h), of another
// root at its size, or larger but not extending it over the stored tiles,
// is refused, and so is a proof the routes computed from stored tiles that
// does not lead to the checkpoint's root (Refuse). A refusal stops the
// log's serving for good in this process (stop: 503 with the reason, one
// line on standard error, pm_log_rolled_back), as a rollback found against
// the state file does. Tiles and bundles are the inner reader's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "tlog/checkpoint_floor.h"
#include "tlog/reader.h"

namespace pm::tlog {

class GuardedReader final : public LogReader {
 public:
  // Stops serving the log for why (the log database <name> + why), once;
  // gives the message the routes answer with.
  using Stop = std::function<std::string(const std::string& why)>;

  // inner and floor outlive the reader.
  GuardedReader(LogReader& inner, CheckpointFloor& floor, Stop stop)
      : inner_(inner), floor_(floor), stop_(std::move(stop)) {}

  Result<std::string> LatestCheckpoint() override;
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override {
    return inner_.ReadTile(level, index, width);
  }
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override {
    return inner_.ReadEntryBundle(index, width);
  }
  std::vector<std::string> Alarms() override { return inner_.Alarms(); }
  std::string Refuse(const std::string& why) override { return stop_(why); }

 private:
  // The checkpoint note judged against seen, raising the floor when it
  // passes; an error the routes answer otherwise.
  Result<std::string> Judge(const std::optional<SeenCheckpoint>& seen, std::string note)
      EXCLUDES(mu_);

  LogReader& inner_;
  CheckpointFloor& floor_;
  Stop stop_;
  Mutex mu_;
  // The note last passed, and its size: served again without a look at the
  // tiles while the floor has not passed it.
  std::string passed_ GUARDED_BY(mu_);
  uint64_t passed_size_ GUARDED_BY(mu_) = 0;
};

}  // namespace pm::tlog
