#include <gtest/gtest.h>

#include <string>

#include "server/metrics_listener.h"

namespace pm::server {
namespace {

TEST(MetricsAddressTest, TakesIpAndPort) {
  struct Case {
    std::string text;
    std::string ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:22133", "127.0.0.1", 22133},
      {"0.0.0.0:9100", "0.0.0.0", 9100},
      {"[::1]:22133", "::1", 22133},
      {"[::]:1", "::", 1},
      {"10.1.2.3:65535", "10.1.2.3", 65535},
  };
  for (const Case& c : cases) {
    auto parsed = ParseMetricsAddress(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->ip, c.ip) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(MetricsAddressTest, RefusesWhatCannotBeBoundExactly) {
  const char* bad[] = {
      "",                 // the caller turns the listener off instead
      "22133",            // no address
      ":22133",           // every address must be asked for as 0.0.0.0 or [::]
      "localhost:22133",  // a host name
      "127.0.0.1",        "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:-1",
      "127.0.0.1:+80",    "127.0.0.1:80x", "127.0.0.1:22132",  // the public port
      "::1:22133",        // IPv6 without brackets
      "[::1]",            "[::1]22133", "[127.0.0.1]:22133", "300.1.1.1:22133",
      "127.0.0.1:22133:1",
  };
  for (const char* text : bad) {
    auto parsed = ParseMetricsAddress(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_FALSE(parsed.error().message.empty()) << text;
  }
}

}  // namespace
}  // namespace pm::server
