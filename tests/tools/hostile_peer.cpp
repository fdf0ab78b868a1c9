// hostile-peer: plays the stranger that tries to wear a node down, for the hostile-peer
// benchmark. Every attacker is a peer the node has never paired with.
//
//   hostile-peer handshake ADDR [--count N] [--sources K] [--seconds S]
//       N TCP connections that never send a byte (they sit in the node's handshake), from
//       K loopback addresses in turn (127.0.0.2 on; IPv4 only).
//   hostile-peer idle ADDR [--count N] [--seconds S]
//       N libp2p connections, each from a fresh identity, that open no stream.
//   hostile-peer streams ADDR [--count N] [--per-conn M] [--seconds S]
//       N fresh identities each opening up to M pairing streams, and on every stream
//       announcing a frame of the largest size that never comes.
//
// ADDR is /ip4/127.x.x.x/tcp/PORT/p2p/ID (or /ip6/::1/...): loopback only, by design. Holds
// what it opened for S seconds (default 20), then prints {"attack","opened"} and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/protocols.hpp"
#include "p2p/base/keys.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/host/blocking_stream.hpp"
#include "p2p/host/host.hpp"

namespace {

using namespace std::chrono_literals;

int usage() {
  std::fprintf(stderr,
               "usage: hostile-peer handshake|idle|streams ADDR [--count N] [--per-conn M] "
               "[--sources K] [--seconds S]\n");
  return 2;
}

struct Target {
  p2p::Multiaddr addr;
  p2p::PeerId peer;
  p2p::IpAddress ip;
  uint16_t port = 0;
};

std::optional<Target> parseTarget(const std::string& text) {
  auto full = p2p::Multiaddr::parse(text);
  if (!full) return std::nullopt;
  Target t;
  auto comps = full->components();
  std::vector<p2p::Multiaddr::Component> transport;
  for (const auto& c : comps) {
    if (c.name == "p2p") {
      auto id = p2p::PeerId::fromBytes(c.value);
      if (!id) return std::nullopt;
      t.peer = *id;
    } else {
      transport.push_back(c);
    }
    if (c.name == "tcp" && c.value.size() == 2) t.port = (c.value[0] << 8) | c.value[1];
  }
  auto ip = full->firstIp();
  if (!ip || !t.peer.valid() || t.port == 0) return std::nullopt;
  // Loopback only: 127.0.0.0/8 or ::1.
  const bool loop = ip->v6 ? (std::all_of(ip->bytes.begin(), ip->bytes.begin() + 15,
                                          [](uint8_t b) { return b == 0; }) &&
                              ip->bytes[15] == 1)
                           : ip->bytes[0] == 127;
  if (!loop) return std::nullopt;
  t.ip = *ip;
  t.addr = p2p::Multiaddr::fromComponents(transport);
  return t;
}

// `source`: 0 for the system's choice, else the last byte of a 127.0.0.x address to bind.
int rawConnect(const Target& t, int source) {
  if (t.ip.v6) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(t.port);
    std::memcpy(&sa.sin6_addr, t.ip.bytes.data(), 16);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && source != 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(source));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(t.port);
  std::memcpy(&sa.sin_addr, t.ip.bytes.data(), 4);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::shared_ptr<p2p::Host> stranger() {
  p2p::HostConfig cfg;
  cfg.watchInterfaces = false;
  auto key = p2p::PrivateKey::generate();
  if (!key) return nullptr;
  auto h = p2p::Host::create(*key, cfg);
  return h ? *h : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string attack = argv[1];
  auto target = parseTarget(argv[2]);
  if (!target) {
    std::fprintf(stderr, "hostile-peer: want a loopback /ip4|ip6/.../tcp/PORT/p2p/ID address\n");
    return 2;
  }
  int count = 200, perConn = 1000, seconds = 20, sources = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--count") {
      count = v;
    } else if (flag == "--per-conn") {
      perConn = v;
    } else if (flag == "--sources") {
      sources = std::clamp(v, 0, 250);
    } else if (flag == "--seconds") {
      seconds = v;
    } else {
      return usage();
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t opened = 0;
  std::vector<int> fds;
  std::vector<std::shared_ptr<p2p::Host>> hosts;
  std::vector<p2p::StreamPtr> streams;

  if (attack == "handshake") {
    for (int i = 0; i < count; ++i) {
      const int fd = rawConnect(*target, sources == 0 ? 0 : 2 + i % sources);
      if (fd >= 0) fds.push_back(fd);
    }
    opened = fds.size();
  } else if (attack == "idle" || attack == "streams") {
    const std::vector<std::string> protos = {std::string(core::kProtoPair)};
    // The largest frame a reader accepts, announced and never sent.
    const std::array<uint8_t, 4> header = {0, 0x10, 0, 0};
    for (int i = 0; i < count; ++i) {
      auto h = stranger();
      if (!h) continue;
      if (!h->connectSync(target->peer, {target->addr}, {}, 5s)) {
        h->close();
        continue;
      }
      hosts.push_back(h);
      if (attack == "idle") {
        ++opened;
        continue;
      }
      for (int j = 0; j < perConn && std::chrono::steady_clock::now() < until; ++j) {
        auto s = h->newStreamSync(target->peer, protos, {}, 1s);
        if (!s) continue;
        p2p::BlockingStream io(*s);
        io.setWriteDeadline(std::chrono::steady_clock::now() + 1s);
        if (io.writeAll(header)) {
          streams.push_back(*s);
          ++opened;
        }
      }
    }
  } else {
    return usage();
  }
  std::printf("%s\n", nlohmann::json{{"attack", attack}, {"opened", opened}}.dump().c_str());
  std::fflush(stdout);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  streams.clear();
  for (auto& h : hosts) h->close();
  for (int fd : fds) ::close(fd);
  return 0;
}
