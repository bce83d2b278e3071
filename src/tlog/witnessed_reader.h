// The published log as served with witnesses: the checkpoint is the newest
// one that holds the witnesses' quorum of fresh cosignatures (our signature,
// then their lines), and our own newest signed one, without cosignatures,
// while none does, so that the service stays readable when the witnesses
// are down or not yet reached. A client that needs the cosignatures asks
// for them with a policy (pm-verify log --policy) and refuses the rest.
// Tiles and bundles are the inner reader's; the log keeps the partial
// tiles of the size served (docs/log.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tlog/clock.h"
#include "tlog/reader.h"
#include "tlog/witnessing.h"

namespace pm::tlog {

class WitnessedReader final : public LogReader {
 public:
  // inner, witnesses and clock outlive the reader.
  WitnessedReader(LogReader& inner, const Witnessing& witnesses, const Clock& clock = SystemClock())
      : inner_(inner), witnesses_(witnesses), clock_(clock) {}

  // The inner reader's errors first (a rollback, no key, the database
  // down), so that nothing is served that the log itself would not serve.
  Result<std::string> LatestCheckpoint() override;
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override {
    return inner_.ReadTile(level, index, width);
  }
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override {
    return inner_.ReadEntryBundle(index, width);
  }
  std::vector<std::string> Alarms() override { return witnesses_.Alarms(); }
  std::string Refuse(const std::string& why) override { return inner_.Refuse(why); }

 private:
  LogReader& inner_;
  const Witnessing& witnesses_;
  const Clock& clock_;
};

// The number of cosignature lines of a served checkpoint note: its
// signature lines after the first (ours).
[[nodiscard]] size_t CosignatureCount(const std::string& note);

}  // namespace pm::tlog
