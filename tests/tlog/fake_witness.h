// A c2sp.org/tlog-witness in memory, behind the Post seam: it keeps the
// latest size and root it cosigned, checks old sizes and consistency proofs
// as the protocol says, and cosigns with cosignature/v1. A test can make it
// answer a fixed status, or not at all, instead. Thread-safe: a witness
// thread posts while the test looks and changes it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "codec/base64.h"
#include "note/cosignature.h"
#include "note/open.h"
#include "tlog/checkpoint.h"
#include "tlog/proof.h"
#include "tlog/witness_submit.h"

namespace pm::tlog {

class FakeWitness {
 public:
  FakeWitness(std::string name, std::string log_vkey)
      : signer_(note::Signer::Parse(note::GeneratePrivateKey(name).value()).value()),
        key_(signer_.MakeVerifier(note::kCosignatureV1).value()),
        log_(note::Verifier::Parse(log_vkey).value()) {}

  const note::Verifier& key() const { return key_; }
  uint64_t size() {
    MutexLock lock(mu_);
    return size_;
  }
  int posts() {
    MutexLock lock(mu_);
    return posts_;
  }
  // Answer status, with an empty body, instead (nullopt: as the protocol says).
  void Force(std::optional<long> status) {
    MutexLock lock(mu_);
    forced_status_ = status;
  }
  // No answer at all.
  void SetDown(bool down) {
    MutexLock lock(mu_);
    down_ = down;
  }
  // The timestamp of its cosignatures.
  static constexpr uint64_t kTime = 1'800'000'000;

  // Sets the witness's record, as if it had cosigned size with root.
  void Remember(uint64_t size, tlog::Hash root) {
    MutexLock lock(mu_);
    size_ = size;
    root_ = std::move(root);
  }

  // Its cosignature line over a checkpoint text, at time: what another
  // process of the log would hold.
  std::string CosignLine(const std::string& text, uint64_t time) const {
    return note::FormatSignatureLine(note::Cosign(text, time, signer_).value());
  }

  Post AsPost() {
    return [this](const std::string&, const std::string& body) { return Answer(body); };
  }

 private:
  Result<PostAnswer> Answer(const std::string& body) {
    MutexLock lock(mu_);
    ++posts_;
    if (down_) return UnavailableError("connection refused");
    if (forced_status_) return PostAnswer{*forced_status_, "text/plain", ""};
    size_t at = body.find('\n');
    if (!body.starts_with("old ") || at == std::string::npos) return Status(400);
    const uint64_t old = std::stoull(body.substr(4, at - 4));
    std::vector<tlog::Hash> proof;
    for (size_t next; (next = body.find('\n', at + 1)) != at + 1; at = next) {
      proof.push_back(codec::Base64Decode(body.substr(at + 1, next - at - 1)).value());
    }
    const std::string note = body.substr(at + 2);
    auto text = note::OpenNote(note, log_);
    if (!text) return Status(note.starts_with(log_.name() + "\n") ? 403 : 404);
    const tlog::Checkpoint c = tlog::ParseCheckpoint(*text).value();
    if (old > c.size) return Status(400);
    if (old != size_) return PostAnswer{409, "text/x.tlog.size", std::to_string(size_) + "\n"};
    if (old == 0 ? !proof.empty()
                 : !tlog::VerifyConsistency(old, c.size, root_, c.root, proof).has_value()) {
      return Status(422);
    }
    size_ = c.size;
    root_ = c.root;
    return PostAnswer{200, "text/plain",
                      note::FormatSignatureLine(note::Cosign(*text, kTime, signer_).value())};
  }

  static PostAnswer Status(long status) { return PostAnswer{status, "text/plain", ""}; }

  note::Signer signer_;
  note::Verifier key_;
  note::Verifier log_;
  Mutex mu_;
  uint64_t size_ GUARDED_BY(mu_) = 0;
  tlog::Hash root_ GUARDED_BY(mu_) = tlog::EmptyRoot();
  int posts_ GUARDED_BY(mu_) = 0;
  std::optional<long> forced_status_ GUARDED_BY(mu_);
  bool down_ GUARDED_BY(mu_) = false;
};

}  // namespace pm::tlog
