// MemoryStore's witnessed documents: the cosigned checkpoint the lease
// holder shares (never replaced by a smaller one) and its alarms.
#include "memory_store.h"

namespace pm::tlog::testing {

using Data = MemoryDatabase::Data;

// Each call here builds its Op first, so the fault is settled before the data is touched, then
// does its work under the database's lock and lets Reply turn a landed call into an error.
Status MemoryStore::PutCosigned(int64_t size, std::string_view note) const {
  const Op op(*this, Call::kPutCosigned);
  if (!op.lands()) return std::unexpected(op.Lost());
  db_.With([&](Data& d) {
    // With 8 stored, 7 is dropped yet still answers success, while another 8 replaces the note.
    if (d.witnessed.size && *d.witnessed.size > size) return;
    d.witnessed.size = size;
    d.witnessed.note = std::string(note);
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return {};
}

Status MemoryStore::PutWitnessAlarms(const std::vector<std::string>& alarms) const {
  const Op op(*this, Call::kPutWitnessAlarms);
  if (!op.lands()) return std::unexpected(op.Lost());
  // The whole list is replaced, so an empty one clears earlier alarms.
  db_.With([&](Data& d) { d.witnessed.alarms = alarms; });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return {};
}

Result<db::Witnessed> MemoryStore::GetWitnessed() const {
  const Op op(*this, Call::kGetWitnessed);
  if (!op.lands()) return std::unexpected(op.Lost());
  db::Witnessed out;
  db_.With([&](Data& d) { out = d.witnessed; });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

}  // namespace pm::tlog::testing
