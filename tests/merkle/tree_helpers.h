// What the tree tests share: contents a1..an, trees over them, and a batch
// that keeps what was written.
#pragma once

#include "merkle/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "codec/hex.h"
#include "merkle/content.h"
#include "merkle/row_check.h"
#include "merkle/sha256.h"
#include "output/line_sink.h"
#include "known_hashes.h"

namespace pm::merkle {

using namespace known;

inline constexpr char kNoContent[] = "Error: cannot construct tree with no content.";

inline std::string Hex(std::string_view bytes) { return codec::HexEncode(bytes); }

inline Content Make(std::string id, int64_t seq) {
  return Content(M_DataPoint{Header2{std::move(id), {seq}}});
}

// The contents a1, a2, ... an with the sequence numbers 1, 2, ... n.
inline std::vector<Content> Contents(int n) {
  std::vector<Content> cs;
  for (int i = 1; i <= n; ++i) cs.push_back(Make("a" + std::to_string(i), i));
  return cs;
}

// A batch over a sink that keeps what was written.
class Out {
 public:
  operator output::LineBatch&() { return batch_; }
  std::string Text() {
    batch_.Flush();
    return sink_.Text();
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "output ends inside a line";
    return lines;
  }

 private:
  output::CaptureSink sink_;
  output::LineBatch batch_{sink_};
};

inline MerkleTree Build(int n) {
  Out out;
  auto t = NewTree(Contents(n), out);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// The levels of a tree built by NewTree, leaves first and the root last,
// found by climbing the Parent links.
inline std::vector<std::vector<const Node*>> Levels(const MerkleTree& t) {
  std::vector<std::vector<const Node*>> levels;
  levels.emplace_back(t.Leafs.begin(), t.Leafs.end());
  while (levels.back().size() > 1 || levels.back().front()->Parent != nullptr) {
    const auto& below = levels.back();
    std::vector<const Node*> up;
    for (size_t i = 0; i < below.size(); i += 2) {
      if (below[i]->Parent == nullptr) {
        ADD_FAILURE() << "node without a parent below the root";
        return levels;
      }
      up.push_back(below[i]->Parent);
    }
    levels.push_back(std::move(up));
  }
  return levels;
}


}  // namespace pm::merkle
