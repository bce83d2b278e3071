// The fixed names of the service's world: the acting user every record is
// written for and every read is restricted to, and the two collections.
#pragma once

#include <string_view>

namespace pm {

inline constexpr std::string_view kActingUser = "test_id";
inline constexpr std::string_view kDataPointsCollection = "dataPoints";
inline constexpr std::string_view kTreesCollection = "trees";

}  // namespace pm
