#include "core/demo/demo_masks.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "core/connectivity/directconnect.hpp"
#include "core/demo/demo_mode.hpp"
#include "p2p/base/keys.hpp"
#include "p2p/base/multihash.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

uint32_t fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (char c : data) {
    // The cast keeps bytes from 0x80 up in the range 128 to 255; a signed char would be
    // sign-extended and flip the upper 24 bits as well.
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

std::string demoPeerID(std::string_view label) {
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> cache;
  // Held through the derivation too, so two threads asking for a new label derive its key once.
  std::lock_guard lock(mu);
  if (auto it = cache.find(label); it != cache.end()) return it->second;
  const p2p::Bytes seed = p2p::sha256(p2p::asBytes("orvella-pylon/demo/" + std::string(label)));
  // A 32-byte seed always makes a key; failure here would be a broken crypto library.
  const p2p::PrivateKey key = p2p::PrivateKey::fromSeed(seed).value();
  std::string id = p2p::PeerId::fromPublicKey(key.publicKey()).toBase58();
  cache.emplace(std::string(label), id);
  return id;
}

std::string demoDeviceName(std::string_view peerText) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "Studio Mac", "Work Laptop", "Front Desk PC", "Editing Rig", "Travel Laptop"};
  return std::string(kNames[fnv1a32("name/" + std::string(peerText)) % kNames.size()]);
}

std::string DemoIP(std::string_view label, bool onLAN) {
  // The remainder is 0 to 199, so a hash of 1234567 gives 167 + 20 = 187.
  const uint32_t n = fnv1a32("ip/" + std::string(label)) % 200 + 20;
  return (onLAN ? "10.0.1." : "203.0.113.") + std::to_string(n);
}

std::string DemoMaskPath(std::string_view path) {
  if (!demoMode() || path.empty()) return std::string(path);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0' && path.starts_with(home)) {
    // With HOME=/home/u, "/home/u/Docs/a.txt" becomes "/Users/demo/Docs/a.txt".
    return std::string(kDemoHome) + std::string(path.substr(std::string_view(home).size()));
  }
  // The last element, trailing slashes ignored; nothing to add for "/", "." or "..".
  std::string_view last = path;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  // "/mnt/data/" was cut to "/mnt/data" above and leaves "data", shown as "/Users/demo/data".
  if (const size_t slash = last.rfind('/'); slash != std::string_view::npos && last != "/") {
    last = last.substr(slash + 1);
  }
  if (last.empty() || last == "/" || last == "." || last == "..") return std::string(kDemoHome);
  return std::string(kDemoHome) + "/" + std::string(last);
}

std::string DemoDirectLink() {
  const std::string id = demoPeerID("direct-link");
  const std::vector<std::string> addrs = {"/ip4/203.0.113.42/udp/49152/quic-v1/p2p/" + id,
                                          "/ip4/203.0.113.42/tcp/49152/p2p/" + id};
  return encodeDirectLink(id, kDemoSelfName, addrs);
}

}  // namespace core
