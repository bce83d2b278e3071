#include "tlog/hash.h"

#include <string>

namespace pm::tlog {

Hash LeafHash(std::string_view entry) {
  return merkle::Sha256(std::string_view("\x00", 1), entry);
}

Hash NodeHash(const Hash& left, const Hash& right) {
  // One 33-byte copy keeps to the thread's reused digest context.
  std::string prefixed;
  prefixed.reserve(1 + left.size());
  prefixed.push_back('\x01');
  prefixed.append(left);
  return merkle::Sha256(prefixed, right);
}

Hash EmptyRoot() { return merkle::Sha256(""); }

}  // namespace pm::tlog
