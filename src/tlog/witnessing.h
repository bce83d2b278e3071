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
#include "tlog/checkpoint.h"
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

  // The newest offered checkpoint that holds the quorum of cosignatures
  // younger than max-age at now (POSIX seconds): its note with the lines
  // added. nullopt while none does.
  [[nodiscard]] std::optional<std::string> Served(int64_t now) const;
  // Its size, so the log keeps the tiles it needs.
  [[nodiscard]] std::optional<uint64_t> ServedSize(int64_t now) const;

  [[nodiscard]] std::vector<WitnessStatus> Status() const;
  // The alarms standing, one message each; empty when none.
  [[nodiscard]] std::vector<std::string> Alarms() const;

 private:
  struct State;
  explicit Witnessing(std::unique_ptr<State> state);
  void Run(size_t witness);
  std::unique_ptr<State> state_;
};

}  // namespace pm::tlog
