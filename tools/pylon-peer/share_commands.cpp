#include "tools/pylon-peer/share_commands.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>
#include <thread>

#include "core/node/node.hpp"
#include "tools/pylon-peer/client_node.hpp"

namespace peer_tool {
namespace {

using core::Context;

// Bytes moved per trip between a local descriptor and the stream. Each trip to the network
// thread costs about as much as copying a few tens of KiB, so trips should carry much more.
constexpr size_t kPumpChunk = 1024 * 1024;
// Kernel buffer asked for on a local pipe or Unix socket (the default 64 KiB pipe or 208 KiB
// socket buffer cuts bulk data into many small steps, each one a wake-up on both sides).
constexpr int kLocalBuffer = 1024 * 1024;

// Enlarges the kernel buffers of a pipe or Unix-domain socket. TCP sockets keep the kernel's
// automatic sizing. Best effort: a refusal leaves the defaults.
void enlargeLocalBuffers(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) {
    if (domain != AF_UNIX) return;
    const int size = kLocalBuffer;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return;
  }
  if (errno == ENOTSOCK) (void)::fcntl(fd, F_SETPIPE_SZ, kLocalBuffer);
}

// Reads at least one byte (blocking), then whatever else is already queued, up to `cap`, so
// that one trip to the stream carries as much as is there. 0 at the end, -1 on failure; an end
// or failure met after some bytes is reported by the next call.
ssize_t readQueued(int fd, uint8_t* buf, size_t cap) {
  ssize_t r;
  do {
    r = ::read(fd, buf, cap);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return r;
  size_t got = static_cast<size_t>(r);
  while (got < cap) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    const ssize_t k = ::read(fd, buf + got, cap - got);
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

// Writes all of `data` to a file descriptor.
bool writeFd(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies the descriptor into the stream until the descriptor ends, then half-closes the
// stream so the server sees the end of its input.
void fdToStream(int fd, core::PeerStream& s) {
  // Uninitialised: a session that moves little never touches most of it.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kPumpChunk]);
  for (;;) {
    const ssize_t r = readQueued(fd, buf.get(), kPumpChunk);
    if (r <= 0) break;
    if (!s.io().writeAll(p2p::BytesView(buf.get(), static_cast<size_t>(r)))) return;
  }
  (void)s.closeWrite();
}

// Copies the stream into the descriptor until the stream ends; false when the stream
// failed rather than ended.
bool streamToFd(core::PeerStream& s, int fd) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kPumpChunk]);
  for (;;) {
    auto r = s.io().readSome(std::span<uint8_t>(buf.get(), kPumpChunk));
    if (!r) return false;
    if (*r == 0) return true;
    if (!writeFd(fd, buf.get(), *r)) return false;
  }
}

// The client node, connected to the target. The stream opens under a deadline that must
// not outlive the open: sessions last as long as the user keeps them.
p2p::Result<std::unique_ptr<core::PeerStream>> openSession(core::Node& n, const Target& t,
                                                           std::string_view proto) {
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(20));
  auto s = n.openStream(ctx, t.peer, proto);
  cancel();
  if (s) (*s)->io().setDeadline({});
  return s;
}

// Parses HOST:PORT (IPv4 only; the bridge is meant for loopback).
bool parseHostPort(const std::string& text, sockaddr_in& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
  try {
    const int port = std::stoi(text.substr(colon + 1));
    if (port < 0 || port > 65535) return false;
    out.sin_port = htons(static_cast<uint16_t>(port));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

int cmdSftp(const Args& args) {
  if (args.positional.empty()) {
    std::fprintf(stderr, "usage: pylon-peer sftp ADDR [--state DIR]\n");
    return 2;
  }
  auto target = parseTarget(args.positional[0]);
  if (!target) return failWith(target.error());
  ClientNode c;
  if (auto st = openClient(args, c); !st) return failWith(st.error());
  if (auto st = reach(*c.node, *target); !st) return failWith(st.error());
  auto s = openSession(*c.node, *target, core::kProtoSftp);
  if (!s) return failWith(s.error());
  core::PeerStream& stream = **s;
  enlargeLocalBuffers(STDIN_FILENO);
  enlargeLocalBuffers(STDOUT_FILENO);
  std::thread up([&stream] { fdToStream(STDIN_FILENO, stream); });
  const bool ended = streamToFd(stream, STDOUT_FILENO);
  ::close(STDOUT_FILENO);
  // The client quits by closing our stdin; once the server has ended the stream there is
  // nothing more to send, so stop waiting for it.
  if (!ended) stream.reset();
  up.detach();
  std::fflush(stderr);
  std::_Exit(ended ? 0 : 1);
}

int cmdWebdav(const Args& args) {
  auto listenAt = args.get("listen");
  if (args.positional.empty() || !listenAt) {
    std::fprintf(stderr, "usage: pylon-peer webdav ADDR --listen HOST:PORT [--state DIR]\n");
    return 2;
  }
  auto target = parseTarget(args.positional[0]);
  if (!target) return failWith(target.error());
  sockaddr_in addr{};
  if (!parseHostPort(*listenAt, addr)) {
    std::fprintf(stderr, "pylon-peer webdav: --listen wants HOST:PORT (IPv4)\n");
    return 2;
  }
  ClientNode c;
  if (auto st = openClient(args, c); !st) return failWith(st.error());
  if (auto st = reach(*c.node, *target); !st) return failWith(st.error());

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 64) != 0) {
    std::perror("pylon-peer webdav: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  const int port = ntohs(addr.sin_port);
  emit({{"listen", std::string(host) + ":" + std::to_string(port)}, {"port", port}});

  core::Node& node = *c.node;
  const Target t = *target;
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("pylon-peer webdav: accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([&node, t, fd] {
      auto s = openSession(node, t, core::kProtoWebdav);
      if (!s) {
        std::fprintf(stderr, "pylon-peer webdav: %s\n", s.error().message().c_str());
        ::close(fd);
        return;
      }
      std::shared_ptr<core::PeerStream> stream(std::move(*s));
      std::thread up([stream, fd] { fdToStream(fd, *stream); });
      (void)streamToFd(*stream, fd);
      ::shutdown(fd, SHUT_WR);
      // The server ended the exchange: stop reading from the local client too.
      ::shutdown(fd, SHUT_RD);
      up.join();
      ::close(fd);
      stream->close();
    }).detach();
  }
}

int cmdFetch(const Args& args) {
  if (args.positional.size() < 4) {
    std::fprintf(stderr, "usage: pylon-peer fetch ADDR ID NAME DEST [--dir] [--state DIR]\n");
    return 2;
  }
  auto target = parseTarget(args.positional[0]);
  if (!target) return failWith(target.error());
  ClientNode c;
  if (auto st = openClient(args, c); !st) return failWith(st.error());
  c.node->SetOnTransferProgress([](const core::TransferProgress& p) { emit(progressJson(p)); });
  if (auto st = reach(*c.node, *target); !st) return failWith(st.error());
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::hours(12));
  auto path = c.node->FetchFile(ctx, target->peer.toBase58(), args.positional[1],
                                args.positional[2], args.has("dir"), args.positional[3]);
  cancel();
  if (!path) {
    emit({{"ok", false}, {"error", path.error().message()}});
    return 1;
  }
  emit({{"ok", true}, {"path", *path}});
  return 0;
}

}  // namespace peer_tool
