/*
 * Runs the rendezvous broker as a command in the foreground. The flags are checked first, and a
 * bad one ends with the usage text and exit code 2; a server that cannot start gives 1. After that
 * the main thread only waits for a stop signal while the server answers. The stop signals must be
 * blocked before the server starts, and the address is printed only once it is listening.
 */
#include "tools/pylon-peer/broker_command.hpp"

#include <cstdio>
#include <string>

#include "core/connectivity/broker_server.hpp"

namespace peer_tool {
namespace {

constexpr const char* kUsage =
    "usage: pylon-peer broker --listen HOST:PORT [--ttl SECONDS] [--relays LIST]\n"
    "  serves the rendezvous API (/api/pylon/rendezvous?key=...) in memory until SIGINT or\n"
    "  SIGTERM; entries live --ttl seconds after their last post (120 by default); --relays\n"
    "  is the comma-separated relay list every answer carries. Prints {\"url\":...} once\n"
    "  listening (PORT 0: the system picks one). Nodes use it through PYLON_RENDEZVOUS_URL;\n"
    "  anything but a loopback host needs an HTTPS front (a reverse proxy) for them.\n";

int usageError(const std::string& why) {
  std::fprintf(stderr, "pylon-peer broker: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// "HOST:PORT", "[V6]:PORT".
bool splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:4001" gives "::1" and 4001.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string p = text.substr(colon + 1);
  // At most five digits keeps std::stoul from overflowing; 99999 still gets through here and is
  // refused by the check against 65535.
  if (host.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long v = std::stoul(p);
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int cmdBroker(const Args& args) {
  if (args.has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string host;
  uint16_t port = 0;
  const auto listen = args.get("listen");
  if (!listen || !splitHostPort(*listen, host, port)) return usageError("--listen HOST:PORT");
  core::BrokerServer::Options opts;
  if (auto ttl = args.get("ttl")) {
    // Length and digits are tested before std::stoul runs, so it can neither throw nor overflow;
    // the largest value accepted is 9999999.
    if (ttl->empty() || ttl->size() > 7 ||
        ttl->find_first_not_of("0123456789") != std::string::npos || std::stoul(*ttl) == 0) {
      return usageError("--ttl wants a whole number of seconds above 0");
    }
    opts.limits.ttl = std::chrono::seconds(std::stoul(*ttl));
  }
  opts.relays = args.get("relays").value_or("");
  if (opts.relays.size() > core::kMaxRelaysBytes) {
    return usageError("--relays is longer than a client reads");
  }

  // Threads inherit the signal mask of the thread that starts them, so blocking first leaves the
  // signals for the sigwait below.
  const sigset_t stop = blockStopSignals();
  auto server = core::BrokerServer::start(host, port, opts);
  if (!server) {
    std::fprintf(stderr, "pylon-peer broker: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("{\"url\":\"%s\",\"port\":%u}\n", (*server)->baseURL().c_str(),
              static_cast<unsigned>((*server)->port()));
  // Stdout is buffered when it is a pipe, and a program waiting for the URL would otherwise see
  // nothing until exit.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace peer_tool
