// The lookup of a connecting code at a rendezvous broker, against a plain HTTP round trip to
// the same broker in the same run. Both run on loopback against `pylon-peer broker`'s server
// in this process; the goal for the lookup is well under one second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/connectivity/broker_http.hpp"
#include "core/connectivity/broker_server.hpp"
#include "core/pairing/codes.hpp"

namespace {

using namespace std::chrono;
constexpr int kRounds = 200;
constexpr const char* kCode = "7K3M-9PQR-XW2A";

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::printf("load average before the run: %s\n", bench::loadAverage().c_str());
  auto server = bench::must(core::BrokerServer::start("127.0.0.1", 0, {}), "broker");
  const std::string base = server->baseURL();
  bench::Scratch dir("bench-broker");
  const std::string scratch = dir.path();
  auto opts = bench::loopbackOptions();
  opts.localOnly = false;
  opts.rendezvousURL = base;
  auto node = bench::must(core::Node::NewNode(scratch + "/node", opts), "node");

  // One device listed under the code, with a public-looking address (never dialled here).
  core::Node& n = *node;
  const auto other =
      bench::must(core::Node::NewNode(scratch + "/other", bench::loopbackOptions()), "other node");
  const std::string id = other->ID().toBase58();
  bench::must(core::postRendezvous(core::Context::background(), base, core::codeRendezvous(kCode),
                                   {.peer = id, .addrs = {"/ip4/11.22.33.44/tcp/4001/p2p/" + id}}),
              "post");

  std::vector<double> lookup, raw;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = steady_clock::now();
    auto found = n.LookupRendezvous(core::Context::background(), kCode);
    lookup.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (found.size() != 1) bench::die("the lookup did not find the device");

    t0 = steady_clock::now();
    auto r =
        core::brokerExchange(core::Context::background(), {.url = base + "/", .maxBody = 1 << 16});
    raw.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (!r) bench::die("plain round trip: " + r.error().message());
  }
  const double l = medianMs(lookup), h = medianMs(raw);
  std::printf("code lookup through the broker: %.3f ms median of %d (goal < 1000 ms)\n", l,
              kRounds);
  std::printf("plain HTTP round trip to the same server: %.3f ms median\n", h);
  std::printf("ratio lookup/round trip: %.2f\n", l / h);
  std::printf("load average after the run: %s\n", bench::loadAverage().c_str());
  return 0;
}
