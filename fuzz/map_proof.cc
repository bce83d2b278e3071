// The map's proof verifier. The first byte chooses what the rest is:
// - even: a change to a genuine proof. Byte 1 picks a map of 0..31 ids and
//   byte 2 an id asked for (held or absent); the rest is XORed onto the
//   encoded proof, and a longer rest appends bytes. Since every proof has one
//   spelling, the verifier must accept exactly the unchanged proof.
// - odd: the rest is taken as an encoded proof for id a1 of the map of 31
//   ids. It must not crash, and a proof it accepts must be the genuine one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "merkle/map.h"
#include "merkle/map_proof.h"

namespace {

using namespace pm;

std::vector<merkle::MapEntry> EntriesOf(int i) {
  merkle::MapEntry e;
  e.object_id[11] = static_cast<uint8_t>(i);
  e.digest.fill(static_cast<uint8_t>(i));
  return {e};
}

const merkle::Map& MapOf(int n) {
  static std::map<int, merkle::Map> maps;
  auto it = maps.find(n);
  if (it != maps.end()) return it->second;
  std::vector<merkle::Map::Item> items;
  for (int i = 1; i <= n; ++i) items.emplace_back("a" + std::to_string(i), EntriesOf(i));
  return maps.emplace(n, merkle::Map::Build(std::move(items)).value()).first->second;
}

bool Verifies(const merkle::Map& m, const std::string& id, int i, std::string_view encoded) {
  auto p = merkle::MapProof::Decode(encoded);
  if (!p) return false;
  const std::vector<merkle::MapEntry> held =
      m.Find(id) != nullptr ? EntriesOf(i) : std::vector<merkle::MapEntry>{};
  return merkle::VerifyMapProof(m.Root(), id, held, *p).has_value();
}

void ChangedProof(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const int n = data[1] % 32;
  const int i = 1 + data[2] % 40;  // beyond n: absent
  const merkle::Map& m = MapOf(n);
  const std::string id = "a" + std::to_string(i);
  const std::string genuine = m.Prove(id).Encode();
  fuzz::Check(Verifies(m, id, i, genuine), "a genuine map proof is refused");
  std::string changed = genuine;
  for (size_t k = 3; k < size; ++k) {
    if (k - 3 < changed.size()) {
      changed[k - 3] = static_cast<char>(changed[k - 3] ^ data[k]);
    } else {
      changed.push_back(static_cast<char>(data[k]));
    }
  }
  fuzz::Check(Verifies(m, id, i, changed) == (changed == genuine),
              changed == genuine ? "a map proof is refused" : "a changed map proof is accepted");
}

void RawProof(const uint8_t* data, size_t size) {
  const merkle::Map& m = MapOf(31);
  const std::string_view encoded(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (Verifies(m, "a1", 1, encoded)) {
    fuzz::Check(encoded == m.Prove("a1").Encode(), "another spelling of a map proof is accepted");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    ChangedProof(data, size);
  } else {
    RawProof(data, size);
  }
  return 0;
}
