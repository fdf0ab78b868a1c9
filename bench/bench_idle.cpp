// Idle cost of a host: resident memory added by 10 idle connections, and the CPU the
// process uses while they sit idle (keep-alive pings only) for 20 seconds.
//
//   build/dev/bench_idle [seconds]      (default 20)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host/host.hpp"

using namespace std::chrono;
using namespace p2p;

namespace {

// Finds the VmRSS line in Linux's /proc; strtol skips the padding after the six-character label
// and stops before the unit. Gives -1 when no such line can be read.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User plus system time of all threads in the process, so both ends of every connection count;
// callers subtract two readings.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Only the last seed byte varies, so distinct `b` give distinct, repeatable identities: 1 for the
// server, 10 to 19 for the clients.
PrivateKey key(uint8_t b) {
  Bytes seed(32, 0);
  seed[31] = b;
  return *PrivateKey::fromSeed(seed);
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 20;
  HostConfig cfg;
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto server = *Host::create(key(1), cfg);
  std::vector<std::shared_ptr<Host>> clients;
  for (uint8_t i = 0; i < 10; ++i) clients.push_back(*Host::create(key(10 + i), HostConfig{}));
  std::this_thread::sleep_for(milliseconds(200));
  // Taken once all eleven hosts exist, so their own memory stays out of the increase.
  const long before = rssKiB();
  for (auto& c : clients) {
    if (!c->connectSync(server->id(), server->listenAddrs(), {}, seconds(10))) return 1;
  }
  std::this_thread::sleep_for(seconds(1));  // identify settles
  const long after = rssKiB();
  // Read after the settling second, which keeps connection setup out of the idle figure.
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(seconds(idleSeconds));
  const double cpu = cpuSeconds() - cpu0;
  std::printf("10 idle connections (both ends in this process): +%ld KiB resident (%ld KiB total)\n",
              after - before, after);
  // For example, 0.05 s of CPU over 20 s prints as 0.250%.
  std::printf("CPU while idle for %d s: %.3f s (%.3f%% of one core)\n", idleSeconds, cpu,
              100.0 * cpu / idleSeconds);
  for (auto& c : clients) c->close();
  server->close();
  return 0;
}
