// Hashes of the small trees over the ids a1, a2, a3, … with the sequence
// numbers 1, 2, 3, …, worked out by hand from the leaf texts and the pairing;
// the tree, storage and proof tests check against them.
#pragma once

#include <string_view>

#include "codec/hex.h"
#include "merkle/sha256.h"

namespace pm::merkle::known {

inline constexpr char kL1[] = "434eba9fd19e21eb21903ca99a2fc2dc3d13a7301aa8e93217b04d66f9794943";
inline constexpr char kL2[] = "e24658bf64ccc418c7b4864eab898a626018486452c74f2ee8013d0e986e20b9";
inline constexpr char kL3[] = "2e65d7d0b54b1064c0474415a65ac6db9437e0e49899223e8bfbec4c34bffbb7";
// SHA-256(L1 ‖ L2), and SHA-256(L3) for the single-child node over the third.
inline constexpr char kN12[] = "c2982d47614af00b1ca4a6963377b5f1effe653970e906de42a30618c075e004";
inline constexpr char kN3[] = "2c7a826db8007e14e109c64436584cc271fb69087ad49061d38e2efa30363de0";
// Roots over the first three and the first five.
inline constexpr char kRoot3[] = "963e969b9ffdf77d59facd0e79457c8d8aacfdf97acb131752912973104ff641";
inline constexpr char kRoot5[] = "e8bcaa9aa6c7d6287bd46449f13f0eea6410004c9e3847a115c3e3cbbcc4a12b";

// The bytes of a hash given in hexadecimal.
inline Hash H(std::string_view hex) { return *codec::HexDecode(hex); }

}  // namespace pm::merkle::known
