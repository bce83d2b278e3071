// The answers of a hash query for every kind of id.
#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include "tree_fixture.h"

namespace pm::testing {
namespace {

// Each case pairs an id with the answer it must get from a tree over a1 and a2. The test stores
// those two points, sends the id in a hash query, then checks the status and whether the body
// repeats the id.
struct IdCase {
  std::string_view name;
  std::string id;
  int status;
  bool echoed;  // the body is the id as a JSON string, else empty
  friend void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }
};

class HashIdTest : public TreeTest, public ::testing::WithParamInterface<IdCase> {};


std::string Upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(HashIdTest, Answers) {
  const IdCase& c = GetParam();
  PostPoints(2);
  Answer a = Get("/dsu/merkle/" + c.id);
  EXPECT_EQ(a.r.status, c.status);
  // The echo keeps the caller's letter case, so the body is compared with c.id, not with kRoot2.
  EXPECT_EQ(a.r.body, c.echoed ? Quoted(c.id) : std::string());
}

// Whole bytes of the wrong length are merely not found: 62 digits make 31 bytes, 66 make 33,
// against a 32-byte hash. Names may hold only letters and digits, as they become test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, HashIdTest,
    ::testing::Values(IdCase{"RootLowerCase", kRoot2, 200, true},
                      IdCase{"RootUpperCase", Upper(kRoot2), 200, true},
                      IdCase{"LeafMixedCase",
                             "434EBA9fd19e21eb21903ca99a2fc2dc3d13a7301aa8e93217b04d66f9794943",
                             200, true},
                      IdCase{"RootMinusOneByte", kRoot2.substr(0, 62), 404, true},
                      IdCase{"RootPlusOneByte", kRoot2 + "00", 404, true},
                      IdCase{"OddLength", "abc", 400, false},
                      IdCase{"NotHex", "zz", 400, false},
                      IdCase{"NotHexBeforeOddLength", "a1g", 400, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pm::testing
