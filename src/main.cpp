// pm-server's entry: connect to MongoDB, start the nightly purge, serve HTTP.
// The settings: the MongoDB address, from PM_MONGODB_URI, the head signing
// key file, from PM_SIGNING_KEY, and the TLS certificate and key files, from
// PM_TLS_CERT and PM_TLS_KEY.
#include <csignal>
#include <cstdlib>
#include <string>

#include "db/connect.h"
#include "db/driver.h"
#include "db/nightly.h"
#include "note/key_file.h"
#include "output/line_sink.h"
#include "server/handlers_proof.h"
#include "server/start.h"

namespace {

constexpr const char* kDefaultUri = "mongodb://127.0.0.1:27017";
constexpr const char* kDatabaseName = "pm";

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  pm::db::InitDriver();

  // The head signing key, before anything else: a key that is set but
  // unusable must stop the service, not leave it serving unsigned.
  if (const char* key_path = std::getenv("PM_SIGNING_KEY"); key_path != nullptr) {
    auto signer = pm::note::ReadKeyFile(key_path);
    if (!signer) {
      pm::output::Stderr().Write("cannot use PM_SIGNING_KEY " + signer.error().message + "\n");
      return 1;
    }
    pm::server::InstallHeadSigner(std::move(*signer));
  }

  auto tls = pm::server::TlsFromEnvironment();
  if (!tls) {
    pm::output::Stderr().Write("cannot serve HTTPS: " + tls.error().message + "\n");
    return 1;
  }

  const char* env = std::getenv("PM_MONGODB_URI");
  const std::string uri = env != nullptr && *env != '\0' ? env : kDefaultUri;

  auto dp = pm::db::InitMGO(uri, kDatabaseName);
  if (!dp) {
    pm::output::Stderr().Write("cannot dial mongo" + dp.error().message + "\n");
    return 1;
  }
  pm::output::Stderr().Write("Setup complete.\n");

  pm::db::NightlyPurge purge(*dp, pm::output::Stdout(), pm::output::Stderr());

  pm::server::Start(**dp, std::move(*tls), purge);
  // Serving ended: leave at once, without tearing down what the purge
  // scheduler and in-flight requests may still be using.
  std::_Exit(0);
}
