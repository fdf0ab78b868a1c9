#include "tools/pylon-peer/options.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "p2p/base/encoding.hpp"

namespace peer_tool {

std::optional<std::string> Args::get(const std::string& name) const {
  auto it = flags.find(name);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Args::all(const std::string& name) const {
  std::vector<std::string> out;
  auto [b, e] = flags.equal_range(name);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

Args parseArgs(int argc, char** argv, int first, const std::vector<std::string>& booleans) {
  Args a;
  for (int i = first; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0 && s.size() > 2) {
      std::string name = s.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        a.flags.emplace(name.substr(0, eq), name.substr(eq + 1));
      } else if (std::find(booleans.begin(), booleans.end(), name) != booleans.end() ||
                 i + 1 >= argc) {
        a.flags.emplace(name, "");
      } else {
        a.flags.emplace(name, argv[++i]);
      }
    } else {
      a.positional.push_back(std::move(s));
    }
  }
  return a;
}

p2p::Result<p2p::PrivateKey> identityFrom(const Args& args) {
  if (auto seed = args.get("seed")) {
    std::string hex = *seed;
    if (hex.size() > 64) return p2p::fail(p2p::ErrorKind::kInvalidArgument, "seed too long");
    hex.insert(0, 64 - hex.size(), '0');
    auto bytes = p2p::hexDecode(hex);
    if (!bytes) return p2p::fail(bytes.error());
    return p2p::PrivateKey::fromSeed(*bytes);
  }
  if (auto path = args.get("key")) {
    std::ifstream in(*path, std::ios::binary);
    if (in) {
      p2p::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return p2p::PrivateKey::unmarshal(data);
    }
    auto key = p2p::PrivateKey::generate();
    if (!key) return key;
    const p2p::Bytes data = key->marshal();
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return p2p::fail(p2p::ErrorKind::kPermissionDenied, "cannot create " + *path);
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    if (!ok) return p2p::fail(p2p::ErrorKind::kInternal, "cannot write " + *path);
    return key;
  }
  return p2p::PrivateKey::generate();
}

sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace peer_tool
