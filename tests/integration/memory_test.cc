// What one large create makes the service hold: the growth of pm-server's
// peak resident size (VmHWM) over its resident size before the request, read
// from /proc, for bodies near the 16 MiB request limit. Each test runs
// against a fresh server, so that no earlier request's freed memory hides
// the growth.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "harness.h"

namespace pm::testing {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// A field of /proc/<pid>/status in KiB, or -1.
long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Sets the peak resident size back to the current one.
bool ResetPeak(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// n small numbers: 2 bytes of text and up to 17 bytes of BSON each.
std::string Ones(size_t n) {
  std::string out;
  out.reserve(2 * n + 2);
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) out.append(i == 0 ? "1" : ",1");
  out.push_back(']');
  return out;
}

class MemoryTest : public ServiceTest {
 protected:
  void TearDown() override { StopService(); }

  // Posts body and gives the status; records the peak growth in MiB.
  int PostMeasured(const std::string& body, double& growth_mib) {
    const pid_t pid = server().Pid();
    // One small create first, so that the pools and the driver are warm.
    EXPECT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"warm"}})").status, 201);
    EXPECT_TRUE(ResetPeak(pid));
    const long before = StatusKiB(pid, "VmRSS");
    const int status = Http("POST", "/dsu/dataPoints", {}, body).status;
    const long peak = StatusKiB(pid, "VmHWM");
    EXPECT_GT(before, 0);
    EXPECT_GT(peak, 0);
    growth_mib = static_cast<double>(peak - before) / 1024.0;
    const double body_mib = static_cast<double>(body.size()) / kMiB;
    std::printf("body %.1f MiB: status %d, peak growth %.1f MiB (%.1fx the body)\n", body_mib,
                status, growth_mib, growth_mib / body_mib);
    return status;
  }
};

// Six times the body is the bound here: the request, the body in its
// document form and what the HTTP layer holds around them.
constexpr double kMaxGrowthPerBodyByte = 6;

TEST_F(MemoryTest, BodyOfSmallNumbersFarBeyondTheDocumentLimit) {
  // 14 MiB of text, about 120 MiB as a document: refused as before (500).
  const std::string body = R"({"header":{"id":"amp"},"body":)" + Ones(7 * kMiB) + "}";
  double growth = 0;
  EXPECT_EQ(PostMeasured(body, growth), 500);
  EXPECT_LE(growth, kMaxGrowthPerBodyByte * static_cast<double>(body.size()) / kMiB);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"amp"})"), 0);
}

TEST_F(MemoryTest, BodyJustBeyondTheDocumentLimit) {
  // 1 100 000 numbers: 2.2 MB of text whose document form (about 17.6 MB)
  // just exceeds 16 MiB (16.8 MB), padded with blanks to 15 MiB.
  std::string body = R"({"header":{"id":"over"},"body":)" + Ones(1100000);
  body.append(15 * kMiB - body.size(), ' ');
  body.push_back('}');
  double growth = 0;
  EXPECT_EQ(PostMeasured(body, growth), 500);
  EXPECT_LE(growth, kMaxGrowthPerBodyByte * static_cast<double>(body.size()) / kMiB);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"over"})"), 0);
}

TEST_F(MemoryTest, SmallNumbersUnderAHeaderKeyNoFieldHas) {
  // 14 MiB of small numbers where binding ignores them: stored without them.
  const std::string body = R"({"header":{"id":"hdr","extra":)" + Ones(7 * kMiB) + "}}";
  double growth = 0;
  EXPECT_EQ(PostMeasured(body, growth), 201);
  EXPECT_LE(growth, kMaxGrowthPerBodyByte * static_cast<double>(body.size()) / kMiB);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"hdr"})"), 1);
}

TEST_F(MemoryTest, BodyThatFitsIsStoredAndEchoed) {
  // 15 MiB of text whose document form fits: stored and echoed (201).
  const std::string body =
      R"({"header":{"id":"fits"},"body":{"s":")" + std::string(15 * kMiB, 'z') + R"("}})";
  double growth = 0;
  EXPECT_EQ(PostMeasured(body, growth), 201);
  EXPECT_LE(growth, kMaxGrowthPerBodyByte * static_cast<double>(body.size()) / kMiB);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"fits"})"), 1);
}

}  // namespace
}  // namespace pm::testing
