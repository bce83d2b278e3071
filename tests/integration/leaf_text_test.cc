// The leaf texts of tricky ids against a live pm-server. The vectors are the
// table of docs/verification.md, read from the file itself, so the document a
// client is written from cannot drift from what the service hashes. Hashes
// are computed here with OpenSSL, not with the service's code.
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"
#include "codec/hex.h"
#include "harness.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), len);
}

struct Vector {
  std::string id_json;  // the id as written inside the request's JSON string
  std::string seq;
  std::string leaf_text;
  std::string hash_hex;
};

// The text of a code span cell: `…` with the backquotes taken off.
std::string CodeSpan(std::string_view cell) {
  while (!cell.empty() && cell.front() == ' ') cell.remove_prefix(1);
  while (!cell.empty() && cell.back() == ' ') cell.remove_suffix(1);
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') {
    cell = cell.substr(1, cell.size() - 2);
  }
  return std::string(cell);
}

// The rows of the table that follows the leaf-vectors marker. No cell holds
// a '|', so a row splits at every one.
std::vector<Vector> ReadVectors(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<Vector> out;
  std::string line;
  bool in_table = false;
  int rows_seen = 0;
  while (std::getline(in, line)) {
    if (!in_table) {
      in_table = line.starts_with("<!-- leaf-vectors:");
      continue;
    }
    if (!line.starts_with("|")) break;
    if (++rows_seen <= 2) continue;  // the header and its rule
    std::vector<std::string> cells;
    size_t start = 1;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      cells.push_back(CodeSpan(std::string_view(line).substr(start, bar - start)));
    }
    EXPECT_EQ(cells.size(), 4u) << line;
    if (cells.size() == 4) out.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  return out;
}

// The body's bytes of the id: \xHH becomes the raw byte; JSON escapes are
// sent as they are, for the service to read.
std::string BodyBytes(std::string_view id_json) {
  std::string out;
  for (size_t i = 0; i < id_json.size(); ++i) {
    if (id_json[i] == '\\' && i + 3 < id_json.size() && id_json[i + 1] == 'x') {
      const std::string digits(id_json.substr(i + 2, 2));
      out.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
      i += 3;
    } else if (id_json[i] == '\\' && i + 1 < id_json.size()) {
      out.append(id_json.substr(i, 2));  // a JSON escape, \\ included, whole
      ++i;
    } else {
      out.push_back(id_json[i]);
    }
  }
  return out;
}

class LeafTextTest : public ServiceTest {};

TEST_F(LeafTextTest, TheDocumentedVectorsAreWhatTheServiceHashes) {
  const std::vector<Vector> vectors = ReadVectors(PM_VERIFICATION_DOC);
  ASSERT_FALSE(vectors.empty()) << "no leaf-vectors table in " << PM_VERIFICATION_DOC;

  // The table agrees with itself: each hash is SHA-256 of its leaf text.
  for (const Vector& v : vectors) {
    EXPECT_EQ(codec::HexEncode(Sha256(v.leaf_text)), v.hash_hex) << v.id_json;
  }

  int second = 0;
  for (const Vector& v : vectors) {
    char when[32];
    std::snprintf(when, sizeof when, "2021-03-04T05:%02d:%02dZ", second / 60, second % 60);
    ++second;
    const std::string body = R"({"header":{"id":")" + BodyBytes(v.id_json) +
                             R"(","creation_date_time":")" + when +
                             R"(","additional_properties":{"sequence_id":)" + v.seq + "}}}";
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, body).status, 201) << v.id_json;
  }

  // A rebuild prints each leaf text it hashes, then the hash it got.
  const size_t mark = server().StdoutMark();
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);
  for (const Vector& v : vectors) {
    const auto hash = codec::HexDecode(v.hash_hex);
    ASSERT_TRUE(hash.has_value()) << v.hash_hex;
    const std::string printed =
        "\n" + v.leaf_text + "\nhash: \n" + codec::HexEncodeSpaced(*hash) + "\n";
    EXPECT_TRUE(server().WaitForStdout(printed, 10s, mark - 1))
        << v.id_json << ": no such leaf text and hash on standard output:\n"
        << server().Stdout().substr(mark);
    const HttpResponse found = Http("GET", "/dsu/merkle/" + v.hash_hex);
    EXPECT_EQ(found.status, 200) << v.id_json;
  }

  // Ids that share a leaf text are separate data points with one leaf hash:
  // the stored tree has a leaf row of that hash for each of them.
  std::map<std::string, int> per_hash;
  for (const Vector& v : vectors) ++per_hash[v.hash_hex];
  const std::string view = Http("GET", "/dsu/merkle_view").body;
  for (const auto& [hash_hex, count] : per_hash) {
    const std::string row =
        R"("node":")" + codec::Base64Encode(*codec::HexDecode(hash_hex)) + R"(","parent")";
    int rows = 0;
    for (size_t at = view.find(row); at != std::string::npos; at = view.find(row, at + 1)) ++rows;
    EXPECT_EQ(rows, count) << hash_hex;
  }
}

}  // namespace
}  // namespace pm::testing
