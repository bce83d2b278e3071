// pm-server's entry: connect to MongoDB, start the nightly purge, serve HTTP.
// The only setting is the MongoDB address, from PM_MONGODB_URI.
#include <csignal>
#include <cstdlib>
#include <string>

#include "db/connect.h"
#include "db/driver.h"
#include "db/nightly.h"
#include "output/line_sink.h"
#include "server/start.h"

namespace {

constexpr const char* kDefaultUri = "mongodb://127.0.0.1:27017";
constexpr const char* kDatabaseName = "pm";

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  pm::db::InitDriver();

  const char* env = std::getenv("PM_MONGODB_URI");
  const std::string uri = env != nullptr && *env != '\0' ? env : kDefaultUri;

  auto dp = pm::db::InitMGO(uri, kDatabaseName);
  if (!dp) {
    pm::output::Stderr().Write("cannot dial mongo" + dp.error().message + "\n");
    return 1;
  }
  pm::output::Stderr().Write("Setup complete.\n");

  pm::db::StartNightlyPurge(*dp, pm::output::Stdout(), pm::output::Stderr());

  pm::server::Start(**dp);
  // Serving ended: leave at once, without tearing down what the purge
  // scheduler and in-flight requests may still be using.
  std::_Exit(0);
}
