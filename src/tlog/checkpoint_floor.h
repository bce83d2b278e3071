// CheckpointFloor: the largest checkpoint this process has served or
// signed, below which its log routes serve nothing (tlog/serve_check.h).
// What "seen" means across processes and restarts is the state file: it
// holds the checkpoint the processes of the state folder signed last, so
// the floor takes it in whenever the file changes. Only checkpoints that
// open with the log's key raise it, so that nothing written into the
// database can move it. Thread-safe.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "note/ed25519.h"
#include "tlog/checkpoint.h"
#include "tlog/serve_check.h"

namespace pm::tlog {

class CheckpointFloor {
 public:
  // state_file "" keeps none; key nullopt raises the floor from nothing
  // (no checkpoint can be signed then).
  CheckpointFloor(std::string state_file, std::optional<note::Verifier> key)
      : state_file_(std::move(state_file)), key_(std::move(key)) {}

  // The floor now: first raised to the state file's checkpoint when the
  // file changed since it was last read. Ask before reading the checkpoint
  // to judge: one signed after that read is no reason to refuse it.
  [[nodiscard]] std::optional<SeenCheckpoint> Current() EXCLUDES(mu_);
  // Raises the floor to seen when it is larger.
  void Raise(const SeenCheckpoint& seen) EXCLUDES(mu_);
  // The checkpoint of note when it opens with the key.
  [[nodiscard]] std::optional<Checkpoint> Opened(std::string_view note) const;

 private:
  void RaiseLocked(const SeenCheckpoint& seen) REQUIRES(mu_);

  const std::string state_file_;
  const std::optional<note::Verifier> key_;
  Mutex mu_;
  std::optional<SeenCheckpoint> seen_ GUARDED_BY(mu_);
  // The state file as last read: renamed into place whole, so a new inode
  // or time says it changed.
  struct Stamp {
    ino_t inode = 0;
    timespec modified{};
    off_t size = -1;
  };
  Stamp read_ GUARDED_BY(mu_);
};

// The verifier of signer's key; nullopt without a signer.
[[nodiscard]] std::optional<note::Verifier> VerifierOf(const note::Signer* signer);

}  // namespace pm::tlog
