// Leaf content: what a leaf of the integrity tree keeps of one data point, its
// header id and its sequence number, and the leaf hash over them. The hash is
// taken over a fixed compact JSON text (the leaf text) that clients compute
// themselves, so that text binds byte for byte; nothing else of a data point
// (body, schema, provenance, times, user, delete mark) reaches a leaf.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "merkle/sha256.h"
#include "output/line_sink.h"

namespace pm::merkle {

// These records belong to the tree; the data point store has its own records
// of the same names, whose additional properties also carry the delete mark.
struct AdditionalProperties {
  int64_t SequenceID = 0;

  friend bool operator==(const AdditionalProperties&, const AdditionalProperties&) = default;
};

struct Header2 {
  std::string ID;  // UTF-8 text, compared as bytes
  merkle::AdditionalProperties AdditionalProperties;

  friend bool operator==(const Header2&, const Header2&) = default;
};

struct M_DataPoint {
  Header2 Header;

  friend bool operator==(const M_DataPoint&, const M_DataPoint&) = default;
};

// The only kind of leaf content. A value that never changes once made.
class TestContent {
 public:
  TestContent() = default;
  explicit TestContent(M_DataPoint x) : x(std::move(x)) {}

  // Appends the leaf text:
  //   {"header":{"id":<id>,"additional_properties":{"sequence_id":<n>}}}
  // with the id as a JSON string and n in plain decimal; no whitespace, no
  // line end.
  void AppendLeafText(std::string& out) const;

  // Gives SHA-256 of the leaf text, and writes three lines to out: the leaf
  // text, "hash: " (trailing blank included), and the digest as lower-case hex
  // bytes separated by blanks.
  Hash CalculateHash(output::LineBatch& out) const;

  // True when both ids have the same bytes and both sequence numbers are
  // equal. Compares the contents, not their hashes: ids that only share a leaf
  // text (two different invalid bytes both read as U+FFFD) are not equal.
  bool Equals(const TestContent& other) const { return x == other.x; }

  const M_DataPoint& data() const { return x; }

 private:
  M_DataPoint x;
};

// A leaf content as the tree holds it. TestContent is its only kind, so the
// tree holds it by value and every call binds statically.
using Content = TestContent;

}  // namespace pm::merkle
