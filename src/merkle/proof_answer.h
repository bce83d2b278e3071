// The JSON answer of GET /dsu/merkle_proof/:hash:
//   {"tree_alg":"pm-merkle-sha256-v1","leaf_index":i,"tree_size":n,
//    "leaf_hash":hex,"path":[hex,...],"root":hex,"head":"<signed note>"}
// hashes in lower-case hexadecimal, the path leaf to root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merkle/proof.h"

namespace pm::merkle {

// The fields as they stand in the text, hashes still hexadecimal, so that a
// checker can say which field is wrong.
struct ProofAnswer {
  std::string tree_alg;
  int64_t leaf_index = 0;
  int64_t tree_size = 0;
  std::string leaf_hash;
  std::vector<std::string> path;
  std::string root;
  std::string head;
};

std::string FormatProofAnswer(const InclusionProof& proof, std::string_view head);

// Reads an answer; every field must be there with its type (other keys are
// passed over). Does not check what the fields say.
Result<ProofAnswer> ParseProofAnswer(std::string_view json);

}  // namespace pm::merkle
