// mdns-probe: runs the mDNS discovery service and reports what it finds, for the network
// namespace tests and the idle-traffic benchmark.
//
//   mdns-probe --service NAME [--seed-byte N] [--addr MULTIADDR]... [--interface IF]...
//              [--interval-ms MS] [--seconds S]
//
// The identity is the Ed25519 key whose seed is 31 zero bytes then N (a fresh key without
// --seed-byte). Prints {"self": ID} first, then one line {"peer": ID, "addrs": [...]} per
// sighting, and exits after S seconds (default 30) or on SIGINT/SIGTERM, sending goodbyes.
// It multicasts on every chosen interface, so it refuses to run anywhere but in a network
// namespace made with `ip netns` (tests/netns/bed.sh makes them), never the machine's own.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "p2p/base/keys.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/proto/mdns.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: mdns-probe --service NAME [--seed-byte N] [--addr MULTIADDR]... "
               "[--interface IF]... [--interval-ms MS] [--seconds S]\n");
  return 2;
}

// True when this process runs in a network namespace made with `ip netns` (one of those
// bound under /run/netns), as the test bed's are; never the machine's own.
bool inTestNamespace() {
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    struct stat ns {};
    if (::stat(e.path().c_str(), &ns) == 0 && ns.st_dev == self.st_dev &&
        ns.st_ino == self.st_ino) {
      return true;
    }
  }
  return false;
}

void printLine(const nlohmann::json& j) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::cout << j.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  p2p::mdns::Options opts;
  std::vector<p2p::Multiaddr> addrs;
  int seedByte = -1;
  int seconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--service") {
      opts.serviceName = value;
    } else if (arg == "--seed-byte") {
      seedByte = std::atoi(value.c_str());
    } else if (arg == "--addr") {
      auto a = p2p::Multiaddr::parse(value);
      if (!a) {
        std::fprintf(stderr, "mdns-probe: %s\n", a.error().message().c_str());
        return 2;
      }
      addrs.push_back(*a);
    } else if (arg == "--interface") {
      opts.interfaces.push_back(value);
    } else if (arg == "--interval-ms") {
      opts.queryInterval = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else if (arg == "--seconds") {
      seconds = std::atoi(value.c_str());
    } else {
      return usage();
    }
  }
  if (opts.serviceName.empty()) return usage();
  if (!inTestNamespace()) {
    std::fprintf(stderr,
                 "mdns-probe: refusing to multicast outside a network namespace made "
                 "for the test (tests/netns/bed.sh)\n");
    return 2;
  }

  p2p::Bytes seed(32, 0);
  seed[31] = static_cast<uint8_t>(seedByte);
  auto key = seedByte >= 0 ? p2p::PrivateKey::fromSeed(seed) : p2p::PrivateKey::generate();
  if (!key) return 1;
  const p2p::PeerId self = p2p::PeerId::fromPublicKey(key->publicKey());

  // Signals are taken synchronously below, so block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  printLine({{"self", self.toBase58()}});
  auto service = p2p::mdns::Service::start(
      self, [addrs] { return addrs; }, opts,
      [](const p2p::PeerId& peer, std::vector<p2p::Multiaddr> found) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& a : found) list.push_back(a.toString());
        printLine({{"peer", peer.toBase58()}, {"addrs", list}});
      });
  if (!service) {
    std::fprintf(stderr, "mdns-probe: %s\n", service.error().message().c_str());
    return 1;
  }
  timespec wait{seconds, 0};
  sigtimedwait(&stop, nullptr, &wait);
  (*service)->close();
  return 0;
}
