/*
 * Checks that one copy of the program holds a socket per user and that a later copy makes the
 * first one surface instead of starting. A copy acquires the socket, then serves surface requests,
 * and releasing it lets the next copy in. A socket file with nobody behind it must not block a
 * start.
 */
#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "tests/support/node_fixture.hpp"

namespace app {
namespace {

TEST(SingleInstance, SecondCopySurfacesTheFirst) {
  testsupport::TempDir dir;
  SingleInstance first(dir.path());
  ASSERT_TRUE(first.acquire());
  std::atomic<int> surfaced{0};
  first.serveSurfaceRequests([&] { ++surfaced; });

  SingleInstance second(dir.path());
  EXPECT_FALSE(second.acquire());
  // The failed acquire can return before the first copy has handled the request, so the count is
  // awaited.
  EXPECT_TRUE(testsupport::waitFor([&] { return surfaced.load() == 1; }));

  // Once the first lets go, a new copy takes over.
  first.release();
  SingleInstance third(dir.path());
  EXPECT_TRUE(third.acquire());
}

TEST(SingleInstance, StaleSocketFileIsReplaced) {
  testsupport::TempDir dir;
  SingleInstance probe(dir.path());
  // A socket bound and abandoned, as a crashed copy leaves it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, probe.socketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing a bound Unix socket leaves its file behind, so the next copy finds a path that nobody
  // answers.
  close(fd);
  SingleInstance next(dir.path());
  EXPECT_TRUE(next.acquire());
}

TEST(SingleInstance, SocketPathFromTmpdir) {
  const char* old = std::getenv("TMPDIR");
  // Copied at once, because setenv may invalidate the pointer from getenv. Afterwards the pointer
  // only tells whether the variable was set.
  std::string saved = old ? old : "";
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(SingleInstance().socketPath(),
            "/tmp/orvella-pylon-" + std::to_string(getuid()) + ".sock");
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(SingleInstance().socketPath(),
            "/var/tmp/orvella-pylon-" + std::to_string(getuid()) + ".sock");
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace app
