// The change log's authentication of what its writers store (docs/log-trust.md,
// "Authenticated intents"): the MACs given to intents, settles and closed
// gaps, and the check every intent meets before it becomes an entry or is
// decided from the store.
#include <algorithm>
#include <optional>
#include <string>

#include "metrics/log_alarms.h"
#include "tlog/change_log.h"
#include "tlog/change_log_internal.h"
#include "tlog/state_file.h"

namespace pm::tlog {
namespace {

using change_log_internal::kPending;
using change_log_internal::kVoid;

// The state folder's copy of the mark of MACs.
constexpr const char* kMacFromFile = "log-mac-from";

// The number the file keeps ("<decimal>\n"); nullopt when there is none
// or it holds anything else.
std::optional<int64_t> KeptMark(const std::string& path) {
  const std::optional<std::string> text = ReadFile(path);
  if (!text || text->size() < 2 || text->size() > 19 || text->back() != '\n') return std::nullopt;
  int64_t n = 0;
  for (size_t i = 0; i + 1 < text->size(); ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9' || (i == 0 && c == '0')) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

void ChangeLog::Seal(db::LogIntent& in) const {
  if (mac_) in.mac = mac_->OfIntent(in);
}

std::string ChangeLog::SettleMac(const db::LogIntent& in, std::string_view state) const {
  return mac_ ? mac_->OfSettle(in.seq, state, in.mac) : std::string();
}

std::optional<std::string> ChangeLog::Unauthentic(const db::LogIntent& in) const {
  if (!mac_) return std::nullopt;  // without the key nothing is made, nothing can be checked
  // Stored before MACs were on (an older version's): taken as it is, as
  // the mark of the log database says.
  const bool required = in.seq >= mac_from_.load(std::memory_order_relaxed);
  if (required || !in.mac.empty()) {
    if (auto why = mac_->CheckIntent(in)) return "the intent: " + *why;
  }
  if (in.settle_mac) {
    if (required || !in.settle_mac->empty()) {
      if (auto why = mac_->CheckSettle(in, *in.settle_mac)) return "its settle: " + *why;
    }
  } else if (in.kind != "gap" && in.kind != "head" && in.state != kPending && !in.released &&
             required) {
    // Every other intent is stored pending: only its settle or its lock's
    // release decides it. (A head's stored state is in its MAC.)
    return "it is stored as " + in.state + " without a settle";
  }
  return std::nullopt;
}

Status ChangeLog::OpenMac() {
  if (mac_error_) {
    return std::unexpected(Error{mac_error_->code, "cannot derive the key of the intents' MACs: " +
                                                       mac_error_->message});
  }
  // The mark is also kept in the state folder, where a writer of the
  // database cannot remove it: a mark removed from the database and stored
  // again higher would let intents forged meanwhile pass as older ones.
  const std::string file =
      options_.state_dir.empty() ? std::string() : options_.state_dir + "/" + kMacFromFile;
  const std::optional<int64_t> kept = file.empty() ? std::nullopt : KeptMark(file);
  auto from = log_.MacFrom(mac_.has_value());
  if (!from) return std::unexpected(std::move(from.error()));
  if (!mac_ && (from->has_value() || kept)) {
    return InvalidArgumentError("the log database " + log_.database_name() +
                                " authenticates its intents (from number " +
                                std::to_string(from->has_value() ? **from : *kept) +
                                " on) and this process has no signing key to make or check "
                                "their MACs: give it the key the other processes sign with "
                                "(PM_SIGNING_KEY)");
  }
  if (!from->has_value()) return {};  // no key, no MACs: nothing to mark
  int64_t use = **from;
  if (kept && *kept != use) {
    err_.Write("change log: the mark of MACs in the log database " + log_.database_name() +
               " (from number " + std::to_string(use) + ") is not the one kept in " + file +
               " (from number " + std::to_string(*kept) + "): removed or altered in the "
               "database, or another log database; the lower one is taken\n");
    use = std::min(use, *kept);
  }
  if (!file.empty() && kept != use) {
    if (auto st = WriteFileAtomically(file, std::to_string(use) + "\n"); !st) {
      err_.Write("change log: " + st.error().message + "\n");
    }
  }
  mac_from_.store(use, std::memory_order_relaxed);
  return {};
}

void ChangeLog::ReportUnauthentic(const db::LogIntent& in, const std::string& why) const {
  metrics::CountLogUnauthenticated();
  err_.Write("change log: the change " + std::to_string(in.seq) + " (" + in.kind + " of _id " +
             in.oid + ") is not the service's own (" + why +
             "): it is not published, its number is published as void\n");
}

}  // namespace pm::tlog
