/*
 * Reads and replaces small files as whole byte strings, in binary mode so that no byte is
 * translated.
 */
#include "tlog/state_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace pm::tlog {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Status WriteFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the test so that a failed write shows in the stream; the block then closes
    // the file before the rename.
    out.flush();
    if (!out) return InternalError("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return InternalError("cannot rename to " + path);
  return {};
}

}  // namespace pm::tlog
