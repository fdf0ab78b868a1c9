// dav-local: serves folders over WebDAV on a loopback TCP port, one thread per connection,
// for litmus and benchmarks.
//
//   dav-local [--port N] [--shared-state] NAME=PATH[:rw]...
//
// Prints the port as its first line of output. Each TCP connection gets its own lock table
// and dead-property store, as one p2p stream does in the node; with --shared-state all
// connections share one, as a conventional server does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/share/shared_folder.hpp"
#include "core/webdav/server.hpp"
#include "tests/tools/fd_io.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: dav-local [--port N] [--shared-state] NAME=PATH[:rw]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  std::shared_ptr<core::webdav::DavState> state;
  std::vector<core::SharedFolder> shares;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
      continue;
    }
    if (arg == "--shared-state") {
      state = std::make_shared<core::webdav::DavState>();
      continue;
    }
    auto s = core::parseShareSpec(arg);
    if (!s) return usage();
    shares.push_back(std::move(*s));
  }
  if (shares.empty()) return usage();

  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("dav-local: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  for (;;) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("dav-local: accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd, shares, state] {
      tools::FdIo stream(fd);
      core::webdav::Hooks hooks;
      hooks.onFailure = [](std::string_view method, std::string_view path, const p2p::Error& e) {
        std::fprintf(stderr, "dav-local: %.*s %.*s: %s\n", static_cast<int>(method.size()),
                     method.data(), static_cast<int>(path.size()), path.data(),
                     e.message().c_str());
      };
      auto st = core::webdav::serveConnection(stream, stream, shares, hooks, state);
      if (!st) std::fprintf(stderr, "dav-local: connection ended: %s\n", st.error().message().c_str());
      ::close(fd);
    }).detach();
  }
}
