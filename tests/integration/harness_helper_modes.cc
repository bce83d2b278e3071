// The helper modes of the harness's test binary, chosen by PM_HARNESS_HELPER:
// it stands in for pm-server or for a test process that dies. They run before
// main and never return.
#include "harness_test_util.h"

namespace pm::testing {
namespace {

[[noreturn]] void RunFakeServer() {
  // Like pm-server: the listening line first, the listener a little later.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "-";
  };
  std::printf("uri=%s tz=%s probe=%s\n", env("PM_MONGODB_URI"), env("TZ"), env("PM_HARNESS_PROBE"));
  std::fflush(stdout);
  std::this_thread::sleep_for(300ms);
  std::fprintf(stderr, "Server running at :22132\n");
  std::this_thread::sleep_for(300ms);
  int listener = ListenLoopback(kServicePort, nullptr);
  if (listener < 0) {
    std::fprintf(stderr, "fake server: cannot listen on %u\n", kServicePort);
    std::_Exit(0);
  }
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ReadRequest(c);
    static constexpr char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfake";
    (void)!::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    ::close(c);
  }
}

[[noreturn]] void RunOrphan() {
  // Starts FerretDB, says which process it is, and dies without cleaning up.
  auto db = FerretDb::Start();
  if (!db) std::_Exit(3);
  std::printf("ferretdb-pid=%d dir=%s\n", static_cast<int>(db->Pid()), db->DataDir().c_str());
  std::fflush(stdout);
  ::raise(SIGKILL);
  std::_Exit(4);
}

[[noreturn]] void RunOrphanParentOfAnotherUser() {
  // Starts a child as another user (when root), says which process it is,
  // and dies without cleaning up.
  auto child = Subprocess::Spawn({"/bin/sleep", "60"}, {},
                                 {.address_space_bytes = 0, .user_when_root = kNobody});
  if (!child) std::_Exit(3);
  std::printf("child-pid=%d\n", static_cast<int>(child->Pid()));
  std::fflush(stdout);
  ::raise(SIGKILL);
  std::_Exit(4);
}

bool RunHelperIfAsked() {
  const char* mode = std::getenv("PM_HARNESS_HELPER");
  if (mode == nullptr) return false;
  std::string m(mode);
  if (m == "fake-server") RunFakeServer();
  if (m == "orphan") RunOrphan();
  if (m == "orphan-parent-of-another-user") RunOrphanParentOfAnotherUser();
  if (m == "early-exit") {
    std::fprintf(stderr, "cannot dial mongoboom\n");
    std::_Exit(1);
  }
  std::fprintf(stderr, "unknown PM_HARNESS_HELPER %s\n", mode);
  std::_Exit(2);
}

[[maybe_unused]] const bool kHelperRan = RunHelperIfAsked();
}  // namespace
}  // namespace pm::testing
