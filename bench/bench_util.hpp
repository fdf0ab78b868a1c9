// What the node benchmarks share: failing with a message, a scratch folder that is removed
// whether the run ends or fails (it may hold gigabytes), and the load average to print with
// the figures.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "core/node/node.hpp"
#include "p2p/base/error.hpp"

namespace bench {

namespace detail {
inline std::string& scratchPath() {
  static std::string path;
  return path;
}
inline void removeScratch() {
  std::error_code ec;
  if (!scratchPath().empty()) std::filesystem::remove_all(scratchPath(), ec);
  scratchPath().clear();
}
}  // namespace detail

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  detail::removeScratch();
  std::exit(1);
}

template <class T>
T must(p2p::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

inline void must(p2p::Status st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error().message());
}

// A fresh folder in /dev/shm (else the temporary folder) for the run, removed when this goes
// out of scope or the run dies. One at a time.
class Scratch {
 public:
  explicit Scratch(const std::string& name) {
    const std::string base = ::access("/dev/shm", W_OK) == 0
                                 ? "/dev/shm"
                                 : std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    detail::scratchPath() = tmpl;
  }
  ~Scratch() { detail::removeScratch(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return detail::scratchPath(); }
};

// Options of a node that listens on loopback only and looks for no one.
inline core::NodeOptions loopbackOptions() {
  core::NodeOptions opts;
  opts.localOnly = true;
  opts.mdns = false;
  opts.listenAddrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  opts.hostName = "bench-host";
  return opts;
}

inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench
