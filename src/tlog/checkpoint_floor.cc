/*
 * Keeps a floor that only rises and feeds it from two sides: callers raise it directly, and each
 * query first compares the state file's stamp and rereads the file when that moved. What the file
 * holds counts only if it opens with the key and names the key as its origin. Both paths end in
 * one comparison under the mutex.
 */
#include "tlog/checkpoint_floor.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "note/open.h"

namespace pm::tlog {

std::optional<note::Verifier> VerifierOf(const note::Signer* signer) {
  if (signer == nullptr) return std::nullopt;
  Result<note::Verifier> key = signer->MakeVerifier();
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::optional<Checkpoint> CheckpointFloor::Opened(std::string_view note) const {
  if (!key_) return std::nullopt;
  Result<std::string> text = note::OpenNote(note, *key_);
  if (!text) return std::nullopt;
  Result<Checkpoint> checkpoint = ParseCheckpoint(*text);
  if (!checkpoint || checkpoint->origin != key_->name()) return std::nullopt;
  return std::move(*checkpoint);
}

std::optional<SeenCheckpoint> CheckpointFloor::Current() {
  MutexLock lock(mu_);
  struct stat st {};
  if (!state_file_.empty() && ::stat(state_file_.c_str(), &st) == 0) {
    const Stamp now{st.st_ino, st.st_mtim, st.st_size};
    if (now.inode != read_.inode || now.size != read_.size ||
        now.modified.tv_sec != read_.modified.tv_sec ||
        now.modified.tv_nsec != read_.modified.tv_nsec) {
      // Kept before the read: a file replaced in between is read again next time, and one that
      // does not open is not retried until it changes.
      read_ = now;
      std::ifstream in(state_file_, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      if (std::optional<Checkpoint> kept = Opened(s.str())) {
        RaiseLocked(SeenCheckpoint{kept->size, kept->root});
      }
    }
  }
  return seen_;
}

void CheckpointFloor::Raise(const SeenCheckpoint& seen) {
  MutexLock lock(mu_);
  RaiseLocked(seen);
}

void CheckpointFloor::RaiseLocked(const SeenCheckpoint& seen) {
  // At an equal size the root seen first stays.
  if (!seen_ || seen.size > seen_->size) seen_ = seen;
}

}  // namespace pm::tlog
