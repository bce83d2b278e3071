// The MACs that make an intent, a settle or a closed gap the service's own
// (docs/log-trust.md, "Authenticated intents"): HMAC-SHA-256 under a key derived
// from the signing key, over a length-prefixed encoding of every field the
// entry or the decision follows from. A writer of the database without the
// signing key can store such documents but cannot make their MACs, and the
// integrator publishes nothing whose MAC fails. The key is derived in
// memory and never stored or written anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/log_storage.h"
#include "note/ed25519.h"

namespace pm::tlog {

class IntentMac {
 public:
  // The key of signer (HKDF of its seed under a label of its own), named by
  // the signing key's note key ID.
  [[nodiscard]] static Result<IntentMac> Derive(const note::Signer& signer);

  // The key ID every MAC names: 8 hex digits, the signing key's.
  [[nodiscard]] const std::string& key_id() const { return key_id_; }

  // The MAC of an intent (a change's, or a closed gap's) as stored:
  // "<key ID>:<64 hex digits>".
  [[nodiscard]] std::string OfIntent(const db::LogIntent& in) const;
  // The MAC of the settle deciding intent seq (whose own MAC is intent_mac)
  // as state.
  [[nodiscard]] std::string OfSettle(int64_t seq, std::string_view state,
                                     std::string_view intent_mac) const;

  // Why in's stored MAC is not this key's over it; nullopt when it is.
  [[nodiscard]] std::optional<std::string> CheckIntent(const db::LogIntent& in) const;
  // The same for the settle of in, whose stored MAC is settle_mac.
  [[nodiscard]] std::optional<std::string> CheckSettle(const db::LogIntent& in,
                                                       std::string_view settle_mac) const;

 private:
  struct Secret;
  struct SecretFree {
    void operator()(Secret* s) const;
  };
  IntentMac() = default;
  [[nodiscard]] std::string Seal(const std::string& message) const;
  [[nodiscard]] std::optional<std::string> Check(const std::string& message,
                                                 std::string_view stored) const;

  std::unique_ptr<Secret, SecretFree> key_;
  std::string origin_;
  std::string key_id_;
};

}  // namespace pm::tlog
