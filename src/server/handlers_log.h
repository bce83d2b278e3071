// The read-only routes of the change log (tlog/): its latest checkpoint, its
// tiles and entry bundles by their c2sp.org/tlog-tiles paths, and proofs as
// JSON. They read through the tlog::LogReader the log injector stores under
// "LOG" and serve nothing beyond the latest checkpoint's size.
//
// Refusals answer with a JSON string saying why: 400 for a malformed or
// out-of-range query, 404 for a tile that is not there (or a path outside
// the tile grammar), 503 when the log cannot be served (no log configured,
// no signing key, a rollback of the log database detected).
#pragma once

#include "http/context.h"
#include "tlog/reader.h"

namespace pm::server {

inline constexpr const char* kLogKey = "LOG";
// On every log route while a witness alarm stands: the alarms, "; " between.
inline constexpr const char* kWitnessAlarmHeader = "Pm-Witness-Alarm";
// On the checkpoint: how many cosignature lines follow our signature (0:
// ours alone, while no checkpoint holds the witnesses' quorum).
inline constexpr const char* kCosignaturesHeader = "Pm-Cosignatures";

// The stage storing reader under "LOG"; reader outlives every request. A
// null reader (no log configured) makes the log routes answer 503.
http::Stage LogInserter(tlog::LogReader* reader);

// The reader LogInserter stored for c: the log as its routes serve it
// (never less than was served or signed; with witnesses, their checkpoint);
// nullptr when no log is configured.
tlog::LogReader* LogReaderOf(const http::Context& c);

// GET /dsu/log/checkpoint: the signed checkpoint note, text/plain;
// charset=utf-8, Cache-Control max-age=2. 404 before the first one.
void GetLogCheckpointHandler(http::Context& c);

// GET /dsu/log/tile/<L>/<N>[.p/<W>] and /dsu/log/tile/entries/<N>[.p/<W>]:
// the tile's or bundle's bytes, application/octet-stream, cached as
// immutable (a tile of a given width never changes).
void GetLogTileHandler(http::Context& c);

// GET /dsu/log/proof?index=i&size=n: {"index":i,"size":n,"hashes":[b64,...]},
// the RFC 9162 inclusion proof of entry i in the tree of n entries.
void GetLogProofHandler(http::Context& c);

// GET /dsu/log/consistency?old=m&new=n: {"old":m,"new":n,"hashes":[b64,...]},
// the RFC 9162 consistency proof; empty when m is 0 or equal to n.
void GetLogConsistencyHandler(http::Context& c);

}  // namespace pm::server
