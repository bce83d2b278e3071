// The witnesses of the change log's checkpoints as the integrator last saw
// them (tlog/witnessing.h): per witness, the size it last cosigned, the
// time of that cosignature and whether an alarm of it stands. Shown by
// Metrics::Text() with the other families; none before the first Set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pm::metrics {

struct WitnessShown {
  std::string name;
  std::optional<uint64_t> size;  // nullopt: none cosigned yet
  uint64_t timestamp = 0;        // POSIX seconds; 0 with no cosignature
  bool alarm = false;
};

// Replaces what is shown. Thread-safe.
void SetWitnesses(std::vector<WitnessShown> witnesses);
// The exposition of what was set last, one block per family (for Text()).
[[nodiscard]] std::string WitnessText();

}  // namespace pm::metrics
