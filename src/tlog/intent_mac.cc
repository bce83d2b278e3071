#include "tlog/intent_mac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "codec/hex.h"

namespace pm::tlog {
namespace {

// The HKDF info of the key: a key of its own, never the signing key.
constexpr std::string_view kKeyLabel = "pm-server change log intent MAC key v1";
constexpr size_t kMacSize = 32;

// The fields of a message, each as its length (8 bytes, big-endian) and
// its bytes, so that no two field lists encode alike.
class Message {
 public:
  explicit Message(std::string_view purpose) { Text(purpose); }
  Message& Text(std::string_view s) {
    Length(s.size());
    bytes_.append(s);
    return *this;
  }
  Message& Integer(int64_t v) {
    Length(8);
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes_.push_back(static_cast<char>(static_cast<uint64_t>(v) >> shift));
    }
    return *this;
  }
  // Absent: an empty field; present: its 8 bytes.
  Message& Optional(const std::optional<int64_t>& v) {
    if (v) return Integer(*v);
    return Text("");
  }
  [[nodiscard]] std::string Take() { return std::move(bytes_); }

 private:
  void Length(uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(n >> shift));
  }
  std::string bytes_;
};

std::string IntentMessage(const std::string& origin, const std::string& key_id,
                          const db::LogIntent& in) {
  Message m("intent");
  m.Text(origin).Text(key_id).Integer(in.seq).Text(in.kind).Text(in.id).Text(in.to).Text(in.oid);
  m.Integer(in.version).Text(in.before).Text(in.after).Text(in.leaf).Optional(in.created);
  m.Text(in.time).Text(in.holder).Text(in.lock).Text(in.token).Text(in.also_lock);
  m.Text(in.also_token).Integer(in.expires_ms);
  // The state it is stored in, which follows from its kind: a closed gap is
  // stored void, a head done (nothing waits on it), every other intent
  // pending (what decides it is its settle, with a MAC of its own, or its
  // lock's release).
  m.Text(in.kind == "gap" ? "void" : in.kind == "head" ? "done" : "pending");
  // A head's tree size and log size (its root is its after); only in a
  // head's, so that every other intent's message stays as it was.
  if (in.kind == "head") m.Optional(in.tree_size).Optional(in.log_size);
  return m.Take();
}

std::string SettleMessage(const std::string& origin, const std::string& key_id, int64_t seq,
                          std::string_view state, std::string_view intent_mac) {
  Message m("settle");
  m.Text(origin).Text(key_id).Integer(seq).Text(state).Text(intent_mac);
  return m.Take();
}

}  // namespace

struct IntentMac::Secret {
  std::string bytes;
};

void IntentMac::SecretFree::operator()(Secret* s) const {
  OPENSSL_cleanse(s->bytes.data(), s->bytes.size());
  delete s;
}

Result<IntentMac> IntentMac::Derive(const note::Signer& signer) {
  auto secret = signer.DeriveSecret(kKeyLabel);
  if (!secret) return std::unexpected(std::move(secret.error()));
  IntentMac mac;
  mac.key_.reset(new Secret{std::move(*secret)});
  mac.origin_ = signer.name();
  mac.key_id_ = note::KeyIdHex(signer.key_id());
  return mac;
}

std::string IntentMac::Seal(const std::string& message) const {
  std::array<unsigned char, kMacSize> out{};
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_->bytes.data(),
                key_->bytes.size(), reinterpret_cast<const unsigned char*>(message.data()),
                message.size(), out.data(), out.size(), &len) == nullptr ||
      len != kMacSize) {
    return "";  // only when OpenSSL has no HMAC-SHA-256: nothing then checks
  }
  return key_id_ + ":" + codec::HexEncode(std::string_view(reinterpret_cast<char*>(out.data()), len));
}

std::optional<std::string> IntentMac::Check(const std::string& message,
                                            std::string_view stored) const {
  if (stored.empty()) return "it carries no MAC";
  const size_t colon = stored.find(':');
  if (colon == std::string_view::npos) return "its MAC is not of the form <key ID>:<MAC>";
  if (stored.substr(0, colon) != key_id_) {
    return "its MAC names the key " + std::string(stored.substr(0, colon)) +
           ", not this process's " + key_id_;
  }
  const std::string want = Seal(message);
  if (want.size() != stored.size() ||
      CRYPTO_memcmp(want.data(), stored.data(), want.size()) != 0) {
    return "its MAC does not match";
  }
  return std::nullopt;
}

std::string IntentMac::OfIntent(const db::LogIntent& in) const {
  return Seal(IntentMessage(origin_, key_id_, in));
}

std::string IntentMac::OfSettle(int64_t seq, std::string_view state,
                                std::string_view intent_mac) const {
  return Seal(SettleMessage(origin_, key_id_, seq, state, intent_mac));
}

std::optional<std::string> IntentMac::CheckIntent(const db::LogIntent& in) const {
  return Check(IntentMessage(origin_, key_id_, in), in.mac);
}

std::optional<std::string> IntentMac::CheckSettle(const db::LogIntent& in,
                                                  std::string_view settle_mac) const {
  // The settle names the state it stored, which IntentsFrom gives as the
  // intent's.
  return Check(SettleMessage(origin_, key_id_, in.seq, in.state, in.mac), settle_mac);
}

}  // namespace pm::tlog
