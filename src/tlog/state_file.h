// The files the change log keeps in its state folder, outside the database
// (docs/log-integration.md): read whole, written whole or not at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pm::tlog {

// The file's bytes; nullopt when it cannot be read (or is not there).
[[nodiscard]] std::optional<std::string> ReadFile(const std::string& path);

// Whole or not at all: a temporary file renamed over the old one.
[[nodiscard]] Status WriteFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace pm::tlog
