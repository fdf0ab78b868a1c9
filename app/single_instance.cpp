/*
 * Uses one socket path per user both as the lock and as the doorbell: whoever listens on it is the
 * running copy, and connecting to it is the request to show the window. A start first tries to
 * connect, and clears and binds the path when that fails. The listener exists before anything
 * accepts from it; a separate thread takes the connections later and runs until the release shuts
 * the socket down and joins it.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace app {

namespace {

constexpr int kTimeoutMs = 400;

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for the closing zero byte that the memset provides: with Linux's
  // 108-byte field, at most 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A non-blocking connect that gives up after the timeout.
int connectWithin(const std::string& path, int timeoutMs) {
  sockaddr_un addr;
  if (!fillAddr(path, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // poll also wakes for a connect that failed, so SO_ERROR has to be read before the descriptor
    // is handed out.
    if (::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0) {
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

}  // namespace

SingleInstance::SingleInstance(std::string tmpDir) {
  if (tmpDir.empty()) {
    const char* t = std::getenv("TMPDIR");
    tmpDir = (t != nullptr && t[0] != '\0') ? t : "/tmp";
  }
  if (tmpDir.size() > 1 && tmpDir.back() == '/') tmpDir.pop_back();
  path_ = tmpDir + "/orvella-pylon-" + std::to_string(::getuid()) + ".sock";
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::pingExisting() const {
  int fd = connectWithin(path_, kTimeoutMs);
  if (fd < 0) return false;
  static constexpr char kMsg[] = "surface\n";
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, kTimeoutMs) == 1) {
    [[maybe_unused]] auto n = ::send(fd, kMsg, sizeof kMsg - 1, MSG_NOSIGNAL);
  }
  ::close(fd);
  return true;
}

bool SingleInstance::acquire() {
  // Must come before the unlink, which would otherwise take the path away from a live copy.
  if (pingExisting()) return false;
  sockaddr_un addr;
  if (!fillAddr(path_, addr)) return false;
  ::unlink(path_.c_str());  // a socket left by a copy that crashed
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(fd, 8) == 0) {
    // From here on, connections wait in the listen queue until serveSurfaceRequests() starts
    // accepting them.
    std::lock_guard lock(mu_);
    listener_ = fd;
    return true;
  }
  if (fd >= 0) ::close(fd);
  pingExisting();  // another copy may have won the race
  return false;
}

// `surface` runs on the server thread, which release() joins, so it must not call release()
// itself. Without a listener, or when already serving, the call does nothing.
void SingleInstance::serveSurfaceRequests(std::function<void()> surface) {
  std::lock_guard lock(mu_);
  if (listener_ < 0 || server_.joinable()) return;
  const int fd = listener_;
  server_ = std::thread([fd, surface = std::move(surface)] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, kTimeoutMs) == 1) {
        char buf[16];
        [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
      }
      ::close(c);
      if (surface) surface();
    }
  });
}

// The listener and thread are taken out under the lock, so a second call, or a copy that never
// acquired, finds -1 and leaves the socket file alone. The descriptor is closed after the join, so
// its number cannot be reused while the thread still accepts on it.
void SingleInstance::release() {
  std::thread server;
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    fd = listener_;
    listener_ = -1;
    server = std::move(server_);
  }
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);  // wakes the accepting thread
    if (server.joinable()) server.join();
    ::close(fd);
    ::unlink(path_.c_str());
  }
}

}  // namespace app
