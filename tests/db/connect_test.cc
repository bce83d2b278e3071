#include "db/connect.h"

#include <gtest/gtest.h>

#include <mongoc/mongoc.h>

namespace pm::db {
namespace {

TEST(RedactPasswordTest, RemovesThePasswordWherever) {
  const char* uri = "mongodb://alice:s3cr%23t@db1.example.com:27017/?authSource=admin";
  EXPECT_EQ(RedactPassword("auth failed for alice:s3cr#t on s3cr#t", uri),
            "auth failed for alice:xxxxx on xxxxx");
  EXPECT_EQ(RedactPassword("bad uri mongodb://alice:s3cr%23t@db1", uri),
            "bad uri mongodb://alice:xxxxx@db1");
  // An address the driver cannot parse still has its password removed.
  EXPECT_EQ(RedactPassword("Invalid URI mongodb://bob:hunter2@[bad", "mongodb://bob:hunter2@[bad"),
            "Invalid URI mongodb://bob:xxxxx@[bad");
  EXPECT_EQ(RedactPassword("no secret here", "mongodb://127.0.0.1:27017"), "no secret here");
}

// A read of every data point may wait minutes for its first reply; the URI's
// time-out stays when it is longer or none.
TEST(LongReadSocketTimeoutTest, RaisesOnlyShorterTimeouts) {
  constexpr int32_t kHalfHour = 30 * 60 * 1000;
  const struct {
    int32_t uri_ms, want_ms;
  } cases[] = {
      {60000, kHalfHour},         // the service's default
      {1, kHalfHour},             // a URI's short one
      {kHalfHour, kHalfHour},     // the same
      {kHalfHour + 1, kHalfHour + 1},  // a longer one stays
      {0, 0},                     // none: never times out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LongReadSocketTimeoutMs(c.uri_ms), c.want_ms) << c.uri_ms;
  }
}

TEST(InitMGOTest, UnreachableServerFailsWithoutThePassword) {
  mongoc_init();
  // Port 1 on loopback refuses at once; the check keeps retrying until 10 s
  // have passed, so keep it short through the URI's own time-out.
  auto db = InitMGO("mongodb://carol:topsecret@127.0.0.1:1/?connectTimeoutMS=200", "pm");
  ASSERT_FALSE(db.has_value());
  EXPECT_FALSE(db.error().message.empty());
  EXPECT_EQ(db.error().message.find("topsecret"), std::string::npos) << db.error().message;
}

TEST(InitMGOTest, MalformedUriIsAnError) {
  mongoc_init();
  auto db = InitMGO("http://nowhere", "pm");
  ASSERT_FALSE(db.has_value());
  EXPECT_FALSE(db.error().message.empty());
}

}  // namespace
}  // namespace pm::db
