// Witnessing of the change log's checkpoints: one thread per witness of the
// list submits the newest checkpoint offered (older ones offered meanwhile
// are passed over: witnesses are built for logs that submit now and then),
// keeps the cosignatures that check, and serves the newest checkpoint with
// the quorum, the cosignature lines after the log's own signature. Nothing
// here ever holds a write up: Offer and Served only take a lock.
//
// A witness that fails (no answer, a time-out, an answer of no use) is
// tried again after a back-off that doubles from backoff_min to
// backoff_max. One that refuses our history or key (witness/add_checkpoint.h)
// raises an alarm: one line on the sink naming the witness and the sizes,
// kept in Alarms() until it cosigns again, and tried at backoff_max. When
// nothing new comes, the latest checkpoint is submitted again at
// refresh_fraction of the list's max-age, so the cosignatures stay younger
// than a verifier told the same max-age accepts.
//
// Several processes on one log: only the lease holder submits (HoldUntil),
// and the others serve the cosigned checkpoint it shares through the log
// database (Adopt), checked here before it is served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "output/line_sink.h"
#include "note/ed25519.h"
#include "tlog/checkpoint.h"
#include "tlog/clock.h"
#include "tlog/witness_submit.h"
#include "note/witness_list.h"

namespace pm::tlog {

struct WitnessingOptions {
  note::WitnessList list;  // every witness with its URL
  // Called from the witness threads, several at once: must be thread-safe.
  ProofSource proofs;
  // The Post each witness thread uses (tests give a fake); default: an
  // HttpPoster with the time-out below.
  std::function<Post(size_t witness)> make_post;
  output::LineSink* alarms = nullptr;  // default: standard error
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds backoff_min{std::chrono::seconds(1)};
  std::chrono::milliseconds backoff_max{std::chrono::minutes(5)};
  double refresh_fraction = 0.25;
  // The log's own key: a checkpoint adopted from another process is served
  // only when it opens with it. Without one nothing is adopted.
  std::optional<note::Verifier> log_key;
  // The clock HoldUntil's deadline is of; default: the system's.
  const Clock* clock = nullptr;
};

// A checkpoint note with the quorum's cosignature lines after our
// signature, and its size.
struct CosignedCheckpoint {
  uint64_t size = 0;
  std::string note;
};

struct WitnessStatus {
  std::string name;
  std::optional<uint64_t> size;  // the size it last cosigned, as we know it
  uint64_t timestamp = 0;        // of the last cosignature we hold
  int failures = 0;              // in a row
  std::string alarm;             // empty: none
};

class Witnessing {
 public:
  // Starts the threads. Errors: a witness without a URL.
  [[nodiscard]] static Result<std::unique_ptr<Witnessing>> Start(WitnessingOptions options);
  // Stops the threads, waiting for a POST under way (at most the time-out).
  ~Witnessing();
  Witnessing(const Witnessing&) = delete;
  Witnessing& operator=(const Witnessing&) = delete;

  // A new signed checkpoint of the log (its parsed text and the note). One
  // smaller than an earlier one replaces every larger one: the log went
  // back, and the witnesses are asked to cosign what it now is.
  void Offer(const tlog::Checkpoint& checkpoint, std::string note);

  // The lease: until until_ms (of the options' clock) this process holds
  // it and submits; past it the threads submit nothing, not even a
  // refresh, and an alarm answered past it is not raised (the witness may
  // have cosigned a larger checkpoint of the new holder's). Its own alarms
  // are not shown past it either. Without a call: no deadline.
  void HoldUntil(int64_t until_ms);

  // A cosigned checkpoint another process of the log (the lease holder)
  // shares: kept, to be served, when it opens with the log's key, holds
  // the quorum of cosignatures fresh at now, and is no smaller than the
  // one adopted before. Errors: why it is not kept.
  [[nodiscard]] Result<void> Adopt(const std::string& note, int64_t now);
  // The alarms the lease holder shares: those Alarms gives while this
  // process does not hold the lease.
  void AdoptAlarms(std::vector<std::string> alarms);

  // The newest checkpoint, offered or adopted, that holds the quorum of
  // cosignatures younger than max-age at now (POSIX seconds): its note with
  // the lines added. nullopt while none does, or while the newest that
  // does is smaller than one served before (a reader must never see the
  // log go back).
  [[nodiscard]] std::optional<CosignedCheckpoint> Cosigned(int64_t now) const;
  [[nodiscard]] std::optional<std::string> Served(int64_t now) const;
  // Its size, so the log keeps the tiles it needs.
  [[nodiscard]] std::optional<uint64_t> ServedSize(int64_t now) const;

  [[nodiscard]] std::vector<WitnessStatus> Status() const;
  // The alarms standing, one message each; empty when none. Ours while we
  // hold the lease, else the holder's (AdoptAlarms).
  [[nodiscard]] std::vector<std::string> Alarms() const;

 private:
  struct State;
  explicit Witnessing(std::unique_ptr<State> state);
  void Run(size_t witness);
  std::unique_ptr<State> state_;
};

}  // namespace pm::tlog
