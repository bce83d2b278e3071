// The verifiable answers: inclusion proofs, signed heads and the verifier
// key. With the change log running they are over the tree derived from the
// log at the checkpoint its routes serve (server/log_heads.h), the head's log line
// that checkpoint's size, and a head of a tree no head entry of the log has
// yet is appended to the log as one (tlog::ChangeLog::NoteHead); with the
// log off they take their tree as the hash query does
// (merkle::LoadTreeShared, same rows written, same log lines). They sign
// heads with the key installed at start-up; with none installed they
// answer 503 with the JSON string "signing is not configured
// (PM_SIGNING_KEY)".
#pragma once

#include "http/context.h"
#include "note/ed25519.h"

namespace pm::server {

// Installs the key that signs heads. Called once by main before serving;
// the key lives as long as the process.
void InstallHeadSigner(note::Signer signer);
// The installed key, or nullptr; it also signs the change log's checkpoints.
const note::Signer* InstalledHeadSigner();

// GET /dsu/merkle_proof/:hash: when :hash (hexadecimal, either case) is the
// hash of a leaf of the tree, 200
//   {"tree_alg":"pm-merkle-sha256-v1","leaf_index":i,"tree_size":n,
//    "leaf_hash":hex,"path":[hex,...],"root":hex,"head":"<signed note>"}
// where the head signs this very root and size. 404 with :hash when it is
// no leaf's hash (an interior node's included) or there is no tree; 400 with
// an empty body when :hash is not hexadecimal or (log off) the tree could
// not be had; 503 with the reason when the log's tree cannot be had
// (LatestLogTree).
void GetTreeProofHandler(http::Context& c);

// GET /dsu/merkle_head: the signed state note of that same tree as
// text/plain; 404 with an empty body when there is no tree, 400 when (log
// off) the tree could not be had, 503 as the proof's.
void GetTreeHeadHandler(http::Context& c);

// GET /dsu/merkle_key: the verifier key string as text/plain.
void GetTreeKeyHandler(http::Context& c);

}  // namespace pm::server
