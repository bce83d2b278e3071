#include "tlog/witnessing.h"

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "note/format.h"
#include "note/open.h"
#include "tlog/witness_http.h"
#include "note/witness_quorum.h"

namespace pm::tlog {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Checkpoints offered and not yet behind the served one: enough for the
// witnesses to catch up from, few enough to bound memory when they do not.
constexpr size_t kMaxCandidates = 32;

struct Cosignature {
  note::Signature line;
  uint64_t timestamp = 0;
};

struct Candidate {
  tlog::Checkpoint checkpoint;
  std::string note;
  std::vector<std::optional<Cosignature>> cosignatures;  // by witness
};

struct PerWitness {
  WitnessStatus status;
  SteadyTime next_try{};
  SteadyTime last_cosigned{};
  std::string alarm_written;  // the last alarm line written, not to repeat it
};

// A cosigned checkpoint another process shared, checked.
struct Adopted {
  CosignedCheckpoint checkpoint;
  int64_t fresh_until = 0;  // POSIX seconds: past it, fewer than the quorum are fresh
};

}  // namespace

struct Witnessing::State {
  WitnessingOptions options;
  std::vector<WitnessEndpoint> endpoints;
  std::chrono::milliseconds refresh{0};
  mutable Mutex mu;
  CondVar wake;
  bool stop GUARDED_BY(mu) = false;
  std::map<uint64_t, std::shared_ptr<Candidate>> candidates GUARDED_BY(mu);  // by size
  std::vector<PerWitness> witnesses GUARDED_BY(mu);
  std::vector<std::thread> threads;
  int64_t hold_until GUARDED_BY(mu) = std::numeric_limits<int64_t>::max();
  std::optional<Adopted> adopted GUARDED_BY(mu);
  std::vector<std::string> adopted_alarms GUARDED_BY(mu);
  // The largest size served: nothing smaller is served after it.
  uint64_t served_floor GUARDED_BY(mu) = 0;

  int64_t NowMs() const {
    const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
        .count();
  }
  bool HoldingLocked() const REQUIRES(mu) { return NowMs() < hold_until; }

  // The newest of the offered and the adopted with the quorum fresh at now,
  // unless smaller than one served before.
  std::optional<CosignedCheckpoint> PickLocked(int64_t now) REQUIRES(mu) {
    std::optional<CosignedCheckpoint> best;
    if (const Candidate* c = ServedLocked(now)) {
      best = CosignedCheckpoint{c->checkpoint.size, c->note};
      for (const auto& cosig : c->cosignatures) {
        if (cosig) best->note += note::FormatSignatureLine(cosig->line);
      }
    }
    if (adopted && now <= adopted->fresh_until && (!best || adopted->checkpoint.size > best->size)) {
      best = adopted->checkpoint;
    }
    if (!best || best->size < served_floor) return std::nullopt;
    served_floor = best->size;
    return best;
  }

  // The newest candidate with quorum fresh cosignatures at now.
  const Candidate* ServedLocked(int64_t now) const REQUIRES(mu) {
    const int64_t max_age = options.list.max_age.count();
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      size_t fresh = 0;
      for (const auto& c : it->second->cosignatures) {
        const auto t = c ? static_cast<int64_t>(c->timestamp) : 0;
        if (c && t <= now + note::kClockSkew && now - t <= max_age) ++fresh;
      }
      if (fresh >= options.list.quorum) return it->second.get();
    }
    return nullptr;
  }

  // Drops candidates behind the newest one with a quorum of cosignatures
  // (fresh or not), then the oldest beyond the bound.
  void PruneLocked() REQUIRES(mu) {
    std::optional<uint64_t> quorum_size;
    for (auto it = candidates.rbegin(); it != candidates.rend() && !quorum_size; ++it) {
      const auto& cs = it->second->cosignatures;
      if (static_cast<size_t>(std::count_if(cs.begin(), cs.end(), [](const auto& c) {
            return c.has_value();
          })) >= options.list.quorum) {
        quorum_size = it->first;
      }
    }
    if (quorum_size) candidates.erase(candidates.begin(), candidates.lower_bound(*quorum_size));
    while (candidates.size() > kMaxCandidates) {
      auto victim = candidates.begin();
      if (quorum_size && victim->first == *quorum_size) ++victim;
      candidates.erase(victim);
    }
  }
};

Result<std::unique_ptr<Witnessing>> Witnessing::Start(WitnessingOptions options) {
  auto state = std::make_unique<State>();
  for (const note::Witness& w : options.list.witnesses) {
    if (!w.url) return InvalidArgumentError("the witness " + w.key.name() + " has no URL");
  }
  state->options = std::move(options);
  const note::WitnessList& list = state->options.list;
  state->refresh = std::chrono::duration_cast<std::chrono::milliseconds>(
      list.max_age * state->options.refresh_fraction);
  {
    MutexLock lock(state->mu);
    for (const note::Witness& w : list.witnesses) {
      state->endpoints.push_back(WitnessEndpoint{&w.key, *w.url + "/add-checkpoint"});
      PerWitness& p = state->witnesses.emplace_back();
      p.status.name = w.key.name();
    }
  }
  std::unique_ptr<Witnessing> witnessing(new Witnessing(std::move(state)));
  for (size_t i = 0; i < witnessing->state_->endpoints.size(); ++i) {
    witnessing->state_->threads.emplace_back([w = witnessing.get(), i] { w->Run(i); });
  }
  return witnessing;
}

Witnessing::Witnessing(std::unique_ptr<State> state) : state_(std::move(state)) {}

Witnessing::~Witnessing() {
  {
    MutexLock lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.SignalAll();
  for (std::thread& t : state_->threads) t.join();
}

void Witnessing::Offer(const tlog::Checkpoint& checkpoint, std::string note) {
  State& s = *state_;
  {
    MutexLock lock(s.mu);
    if (s.candidates.contains(checkpoint.size)) return;
    // A smaller checkpoint than one offered before: the log went back. It
    // is what the log now is, so it goes to the witnesses, which answer
    // with their alarm; nothing larger is served any more.
    s.candidates.erase(s.candidates.upper_bound(checkpoint.size), s.candidates.end());
    auto c = std::make_shared<Candidate>();
    c->checkpoint = checkpoint;
    c->note = std::move(note);
    c->cosignatures.resize(s.endpoints.size());
    s.candidates.emplace(checkpoint.size, std::move(c));
    s.PruneLocked();
  }
  s.wake.SignalAll();
}

void Witnessing::Run(size_t i) {
  State& s = *state_;
  std::unique_ptr<HttpPoster> poster;
  Post post;
  if (s.options.make_post) {
    post = s.options.make_post(i);
  } else {
    poster = std::make_unique<HttpPoster>(s.options.timeout);
    post = poster->AsPost();
  }
  output::LineSink& sink = s.options.alarms != nullptr ? *s.options.alarms : output::Stderr();
  s.mu.Lock();
  while (!s.stop) {
    PerWitness& w = s.witnesses[i];
    if (!s.HoldingLocked()) {
      // Another process holds the lease and submits: nothing goes from
      // here, and no alarm of ours stands, until we hold it again.
      w.status.alarm.clear();
      w.alarm_written.clear();
      s.wake.Wait(s.mu);
      continue;
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    std::shared_ptr<Candidate> latest = s.candidates.empty() ? nullptr : s.candidates.rbegin()->second;
    if (latest == nullptr) {
      s.wake.Wait(s.mu);
      continue;
    }
    // A checkpoint it has not cosigned goes as soon as the back-off lets
    // it; the one it has, again when its cosignature wants refreshing.
    const bool cosigned = w.status.size == latest->checkpoint.size && latest->cosignatures[i];
    const SteadyTime due = cosigned ? std::max(w.next_try, w.last_cosigned + s.refresh) : w.next_try;
    if (due > now) {
      s.wake.WaitUntil(s.mu, due);
      continue;
    }
    const uint64_t old = w.status.size.value_or(0);
    s.mu.Unlock();
    Submission sub = SubmitCheckpoint(s.endpoints[i], latest->checkpoint, latest->note, old,
                                      s.options.proofs, post);
    s.mu.Lock();
    PerWitness& after = s.witnesses[i];
    if (sub.witness_size) after.status.size = sub.witness_size;
    const SteadyTime done = std::chrono::steady_clock::now();
    if (sub.outcome == Outcome::kCosigned) {
      after.status.failures = 0;
      after.status.alarm.clear();
      after.alarm_written.clear();
      after.status.timestamp = sub.timestamp;
      after.last_cosigned = done;
      after.next_try = done;
      latest->cosignatures[i] = Cosignature{std::move(*sub.cosignature), sub.timestamp};
      s.PruneLocked();
      continue;
    }
    ++after.status.failures;
    if (sub.outcome == Outcome::kAlarm && !s.HoldingLocked()) {
      // The lease went while the witness was asked: it may have cosigned
      // the new holder's larger checkpoint since. Not ours to raise.
      continue;
    }
    if (sub.outcome == Outcome::kAlarm) {
      after.status.alarm = sub.message;
      after.next_try = done + s.options.backoff_max;
      if (after.alarm_written != sub.message) {
        after.alarm_written = sub.message;
        sink.Write("pm-server: witness alarm: " + sub.message + "\n");
      }
      continue;
    }
    const int doublings = std::min(after.status.failures - 1, 20);
    after.next_try = done + std::min<std::chrono::milliseconds>(s.options.backoff_min * (int64_t{1} << doublings),
                                                                s.options.backoff_max);
    if (after.status.failures == 1) {
      sink.Write("pm-server: witness failed, trying again with back-off: " + sub.message + "\n");
    }
  }
  s.mu.Unlock();
}

void Witnessing::HoldUntil(int64_t until_ms) {
  State& s = *state_;
  {
    MutexLock lock(s.mu);
    if (!s.HoldingLocked() && s.NowMs() < until_ms) {
      // Taken (again): each witness is asked at once, from the size it
      // last cosigned as we know it; a 409 tells the size it has.
      for (PerWitness& w : s.witnesses) {
        w.next_try = SteadyTime{};
        w.status.failures = 0;
      }
    }
    s.hold_until = until_ms;
  }
  s.wake.SignalAll();
}

Result<void> Witnessing::Adopt(const std::string& note, int64_t now) {
  State& s = *state_;
  {
    MutexLock lock(s.mu);
    if (s.adopted && s.adopted->checkpoint.note == note) return {};
  }
  if (!s.options.log_key) return InvalidArgumentError("no key of the log to open it with");
  auto text = note::OpenNote(note, *s.options.log_key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto checkpoint = ParseCheckpoint(*text);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  auto quorum = note::CheckQuorum(note, s.options.list, now);
  if (!quorum) return std::unexpected(std::move(quorum.error()));
  // Fresh while the quorum-th youngest cosignature is.
  std::vector<uint64_t> times;
  for (const note::CountedCosignature& c : quorum->counted) times.push_back(c.timestamp);
  std::sort(times.rbegin(), times.rend());
  const int64_t fresh_until =
      static_cast<int64_t>(times[s.options.list.quorum - 1]) + s.options.list.max_age.count();
  MutexLock lock(s.mu);
  if (s.adopted && checkpoint->size < s.adopted->checkpoint.size) {
    return InvalidArgumentError("its size " + std::to_string(checkpoint->size) +
                                " is smaller than the " +
                                std::to_string(s.adopted->checkpoint.size) + " adopted before");
  }
  s.adopted = Adopted{CosignedCheckpoint{checkpoint->size, note}, fresh_until};
  return {};
}

void Witnessing::AdoptAlarms(std::vector<std::string> alarms) {
  MutexLock lock(state_->mu);
  state_->adopted_alarms = std::move(alarms);
}

std::optional<CosignedCheckpoint> Witnessing::Cosigned(int64_t now) const {
  MutexLock lock(state_->mu);
  return state_->PickLocked(now);
}

std::optional<std::string> Witnessing::Served(int64_t now) const {
  auto c = Cosigned(now);
  if (!c) return std::nullopt;
  return std::move(c->note);
}

std::optional<uint64_t> Witnessing::ServedSize(int64_t now) const {
  auto c = Cosigned(now);
  if (!c) return std::nullopt;
  return c->size;
}

std::vector<WitnessStatus> Witnessing::Status() const {
  MutexLock lock(state_->mu);
  std::vector<WitnessStatus> out;
  for (const PerWitness& w : state_->witnesses) out.push_back(w.status);
  return out;
}

std::vector<std::string> Witnessing::Alarms() const {
  MutexLock lock(state_->mu);
  if (!state_->HoldingLocked()) return state_->adopted_alarms;
  std::vector<std::string> out;
  for (const PerWitness& w : state_->witnesses) {
    if (!w.status.alarm.empty()) out.push_back(w.status.alarm);
  }
  return out;
}

}  // namespace pm::tlog
