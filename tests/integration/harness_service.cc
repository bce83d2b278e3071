/*
 * Keeps one FerretDB, one database client and one server alive across tests, so that each test
 * does not pay for starting them. Before every test SetUp starts what is absent or has ended, then
 * drops the database so the test begins empty. A failed start is remembered and fails all later
 * tests at once.
 */
#include <memory>

#include "harness.h"
#include "harness_internal.h"

namespace pm::testing {
namespace {

struct SharedService {
  std::unique_ptr<FerretDb> ferretdb;
  std::unique_ptr<MongoDirect> db;
  std::unique_ptr<PmServer> server;
  std::string broken;  // why the shared service could not be brought up

  // Users go before what they use: the server and the client are closed while FerretDB still runs.
  void Reset() {
    server.reset();
    db.reset();
    ferretdb.reset();
  }
};

SharedService& Shared() {
  static SharedService shared;
  return shared;
}

}  // namespace

void ServiceTest::SetUp() {
  SharedService& s = Shared();
  ASSERT_TRUE(s.broken.empty()) << "the shared service could not be started earlier: "
                                << s.broken;
  if (!s.ferretdb) {
    s.ferretdb = FerretDb::Start();
    if (!s.ferretdb) {
      s.broken = "FerretDB did not start";
      FAIL() << s.broken;
    }
  } else if (!s.ferretdb->Running()) {
    s.db.reset();  // a fresh client: the old one may be in its retry pause
    if (!s.ferretdb->StartAgain()) {
      s.broken = "FerretDB did not start again";
      FAIL() << s.broken;
    }
  }
  if (!s.db) s.db = std::make_unique<MongoDirect>(s.ferretdb->Uri());
  if (s.server && !s.server->Running()) s.server.reset();
  if (!s.server) {
    s.server = PmServer::Start(s.ferretdb->Uri(), {{"PM_LOG_DATABASE", "pm_log_shared"}});
    if (!s.server) {
      s.broken = "pm-server did not start";
      FAIL() << s.broken;
    }
  }
  ASSERT_TRUE(s.db->DropDatabase());
}

// These accessors dereference unchecked: they need a SetUp that passed, and server() must not be
// called after StopService().
FerretDb& ServiceTest::ferretdb() { return *Shared().ferretdb; }
PmServer& ServiceTest::server() { return *Shared().server; }
MongoDirect& ServiceTest::db() { return *Shared().db; }

// FerretDB and the client stay up; the next SetUp starts a new server.
void ServiceTest::StopService() { Shared().server.reset(); }

void StopSharedService() { Shared().Reset(); }

}  // namespace pm::testing
