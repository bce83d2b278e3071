// The pre-scan of a request body for binding: the first JSON value of the
// body cut out and made ready for the readers before any parser sees it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pm::records {

// The first value, ready for the readers: valid UTF-8, unpaired surrogate
// escapes written \ufffd, integers beyond 64 bits given a ".0" so that the
// DOM parser reads them as doubles. A body that needs none of this is not
// copied: the value is then a part of it.
struct FirstValue {
  std::string owned;  // the edited value, or the repaired body
  bool in_owned = false;
  size_t begin = 0;  // the value within owned, or within the body
  size_t size = 0;

  std::string_view Text(std::string_view body) const {
    return (in_owned ? std::string_view(owned) : body).substr(begin, size);
  }
};

// Finds the end of the first value of a body by counting brackets outside
// strings, refusing more than kMaxDepth levels before any parser recurses.
// Gives nothing for a top-level null.
[[nodiscard]] Result<std::optional<FirstValue>> CutFirstValue(std::string_view body);

}  // namespace pm::records
