// PointWriter: the one way the service writes data points, picked once at
// wiring: the store's own writes (StoreWriter, below) or the same writes
// through the change log (tlog::ChangeLog, which logs each). Handlers and
// the purge write through the one they are given and never ask which.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/data_point_store.h"
#include "db/mongo.h"
#include "records/data_point.h"

namespace pm::db {

// What an answered change tells its client besides success.
struct Written {
  // The change log's covering number: the smallest size of a checkpoint
  // that covers the change, so that every checkpoint at least this large
  // does (docs/log-writes.md); nullopt when no log records it.
  std::optional<uint64_t> log_covering_size;
};

class PointWriter {
 public:
  virtual ~PointWriter() = default;

  // Why a change of header id id (a replace moving the record to header id
  // to, when given) cannot be written; nullopt when it can. Create,
  // Replace, Delete and RemoveMarked refuse such a change (invalid
  // argument, this reason) before anything is stored; the handlers answer
  // it 413 with the reason.
  [[nodiscard]] virtual std::optional<std::string> Unwritable(
      std::string_view id, std::optional<std::string_view> to) const = 0;
  // Why every write is refused now, whatever it changes; nullopt while
  // writes are taken. The handlers answer it 503 with the reason, before
  // anything is read or stored.
  [[nodiscard]] virtual std::optional<std::string> Refused() const { return std::nullopt; }

  // DataPointStore's Insert, Replace and Delete (db/data_point_store.h),
  // with their errors.
  [[nodiscard]] virtual Result<Written> Create(records::DataPoint& dp) = 0;
  [[nodiscard]] virtual Result<Written> Replace(std::string_view id,
                                                const records::DataPoint& dp) = 0;
  [[nodiscard]] virtual Result<Written> Delete(std::string_view id) = 0;
  // The purge's removal of the marked points (db/gc.h), one outcome each;
  // a point gone meanwhile is no error.
  [[nodiscard]] virtual std::vector<Status> RemoveMarked(
      const std::vector<records::ObjectId>& oids) = 0;
  // The database reset (DropDatabase).
  [[nodiscard]] virtual Result<Written> Drop() = 0;
};

// The store's own writes, unlogged: what runs without the change log.
class StoreWriter final : public PointWriter {
 public:
  // db outlives the writer.
  explicit StoreWriter(const Database& db) : db_(db), points_(db) {}

  // The store refuses no id beforehand.
  [[nodiscard]] std::optional<std::string> Unwritable(
      std::string_view, std::optional<std::string_view>) const override {
    return std::nullopt;
  }
  [[nodiscard]] Result<Written> Create(records::DataPoint& dp) override {
    return Unlogged(points_.Insert(dp));
  }
  [[nodiscard]] Result<Written> Replace(std::string_view id,
                                        const records::DataPoint& dp) override {
    return Unlogged(points_.Replace(id, dp));
  }
  [[nodiscard]] Result<Written> Delete(std::string_view id) override {
    return Unlogged(points_.Delete(id));
  }
  [[nodiscard]] std::vector<Status> RemoveMarked(
      const std::vector<records::ObjectId>& oids) override {
    std::vector<Status> out;
    out.reserve(oids.size());
    for (const records::ObjectId& oid : oids) {
      Status st = points_.DeleteByObjectId(oid);
      if (!st && st.error().code == ErrorCode::kNotFound) st = {};
      out.push_back(std::move(st));
    }
    return out;
  }
  [[nodiscard]] Result<Written> Drop() override { return Unlogged(DropDatabase(db_)); }

 private:
  static Result<Written> Unlogged(Status st) {
    if (!st) return std::unexpected(std::move(st.error()));
    return Written{};
  }

  const Database& db_;
  DataPointStore points_;
};

// Every write refused with one reason: what runs with the change log off
// over a log database that holds a log, whose changes no entry would record
// (docs/log-life.md, "Writes with the log off"). Reads are not writes: they go on.
class RefusingWriter final : public PointWriter {
 public:
  explicit RefusingWriter(std::string reason) : reason_(std::move(reason)) {}

  [[nodiscard]] std::optional<std::string> Unwritable(
      std::string_view, std::optional<std::string_view>) const override {
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::string> Refused() const override { return reason_; }
  [[nodiscard]] Result<Written> Create(records::DataPoint&) override { return Refusal(); }
  [[nodiscard]] Result<Written> Replace(std::string_view, const records::DataPoint&) override {
    return Refusal();
  }
  [[nodiscard]] Result<Written> Delete(std::string_view) override { return Refusal(); }
  [[nodiscard]] std::vector<Status> RemoveMarked(
      const std::vector<records::ObjectId>& oids) override {
    return std::vector<Status>(oids.size(), Status(Refusal()));
  }
  [[nodiscard]] Result<Written> Drop() override { return Refusal(); }

 private:
  [[nodiscard]] std::unexpected<Error> Refusal() const { return UnavailableError(reason_); }

  std::string reason_;
};

}  // namespace pm::db
