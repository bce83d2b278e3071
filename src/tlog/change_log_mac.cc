// The change log's authentication of what its writers store (docs/log.md,
// "Authenticated intents"): the MACs given to intents, settles and closed
// gaps, and the check every intent meets before it becomes an entry or is
// decided from the store.
#include <string>

#include "metrics/log_alarms.h"
#include "tlog/change_log.h"
#include "tlog/change_log_internal.h"

namespace pm::tlog {
namespace {

using change_log_internal::kPending;
using change_log_internal::kVoid;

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
  } else if (in.kind != "gap" && in.state != kPending && !in.released && required) {
    // Every other intent is stored pending: only its settle or its lock's
    // release decides it.
    return "it is stored as " + in.state + " without a settle";
  }
  return std::nullopt;
}

Status ChangeLog::OpenMac() {
  if (mac_error_) {
    return std::unexpected(Error{mac_error_->code, "cannot derive the key of the intents' MACs: " +
                                                       mac_error_->message});
  }
  auto from = log_.MacFrom(mac_.has_value());
  if (!from) return std::unexpected(std::move(from.error()));
  if (!mac_ && from->has_value()) {
    return InvalidArgumentError("the log database " + log_.database_name() +
                                " authenticates its intents (from number " +
                                std::to_string(**from) +
                                " on) and this process has no signing key to make or check "
                                "their MACs: give it the key the other processes sign with "
                                "(PM_SIGNING_KEY)");
  }
  if (from->has_value()) mac_from_.store(**from, std::memory_order_relaxed);
  return {};
}

void ChangeLog::ReportUnauthentic(const db::LogIntent& in, const std::string& why) const {
  metrics::CountLogUnauthenticated();
  err_.Write("change log: the change " + std::to_string(in.seq) + " (" + in.kind + " of _id " +
             in.oid + ") is not the service's own (" + why +
             "): it is not published, its number is published as void\n");
}

}  // namespace pm::tlog
