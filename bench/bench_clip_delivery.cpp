// Copy to delivery through the app: a text put on one app's clipboard, found by its poll
// loop, sent to the paired app over loopback and handed to that app's junk drawer and
// notification. Reported as median and p99, against the same path without the wait for the
// poll (the monitor's step run at the moment of the copy) measured in the same run; the
// difference is what the 800 ms poll interval explains. The bound is 900 ms at the median.
//
//   build/dev/bench_clip_delivery [SAMPLES]      (default 60)
//
// The receiver admits 30 items per device a minute, so the samples come from a series of
// pairs of apps, 20 items each; only copy to delivery is timed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/platform/fake/fake_platform.hpp"
#include "bench/bench_util.hpp"
#include "core/base/statefile.hpp"

using namespace std::chrono;
using bench::die;
using bench::must;

namespace {

constexpr int kPerPair = 20;

// The receiving desktop: a delivery is the notification that something arrived.
class ReceivingPlatform : public app::FakePlatform {
 public:
  void notify(const std::string& title, const std::string&) override {
    if (title.rfind("Clipboard from ", 0) != 0) return;
    std::lock_guard lock(mu_);
    ++count_;
    last_ = steady_clock::now();
    cv_.notify_all();
  }
  steady_clock::time_point waitFor(uint64_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, seconds(10), [&] { return count_ >= n; })) die("no delivery in 10 s");
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
  steady_clock::time_point last_;
};

struct Side {
  std::shared_ptr<app::FakePlatform> platform;
  std::unique_ptr<app::App> app;
};

Side makeApp(const std::string& dir, const std::string& name,
             std::shared_ptr<app::FakePlatform> platform) {
  core::NodeOptions o = bench::loopbackOptions();
  o.hostName = name;
  auto node = must(core::Node::NewNode(dir, o), "node");
  app::AppOptions ao;
  ao.realStateDir = dir;
  ao.stateDir = dir;
  ao.platform = platform;
  ao.exit = [](int) { std::_Exit(0); };
  ao.relaunch = [] { return p2p::Status(); };
  ao.reconnectPinned = [] {};
  ao.mainAppLegalRecord = core::joinPath(dir, "none.json");
  app::appState st;
  auto a = std::make_unique<app::App>(std::move(ao), std::move(node), st);
  must(a->start(st), "start");
  return {std::move(platform), std::move(a)};
}

// Copy to delivery of `n` texts from a fresh pair; with `poll` the sender's poll loop finds
// them, otherwise the monitor's step runs right after the copy.
std::vector<double> run(const std::string& scratch, int round, int n, bool poll) {
  const std::string base = scratch + "/r" + std::to_string(round) + (poll ? "p" : "d");
  auto recv = std::make_shared<ReceivingPlatform>();
  Side a = makeApp(base + "-a", "Studio", std::make_shared<app::FakePlatform>());
  Side b = makeApp(base + "-b", "Desk", recv);
  core::DeviceInfo info;
  info.name = "Desk";
  a.app->node().pinWith(b.app->node().ID(), info);
  info.name = "Studio";
  b.app->node().pinWith(a.app->node().ID(), info);
  auto [ctx, cancel] = core::Context::background().withTimeout(seconds(10));
  must(a.app->node().Connect(ctx, b.app->node().ID(), b.app->node().host().listenAddrs()),
       "connect");
  cancel();
  a.app->setClipShare(b.app->node().ID().toBase58(), true);
  if (poll) a.app->startLoops();
  std::this_thread::sleep_for(milliseconds(300));  // the loop has seen the device come

  std::mt19937 rng(static_cast<unsigned>(round));
  std::uniform_int_distribution<int> gap(150, 1100);  // copies fall anywhere in the poll cycle
  std::vector<double> ms;
  for (int i = 1; i <= n; ++i) {
    app::FakePlatform::Clip c;
    c.text = "sample " + std::to_string(round) + "-" + std::to_string(i);
    const auto t0 = steady_clock::now();
    a.platform->setClip(c);
    if (!poll) a.app->onClipboardChanged();
    const auto t1 = recv->waitFor(static_cast<uint64_t>(i));
    ms.push_back(duration<double, std::milli>(t1 - t0).count());
    std::this_thread::sleep_for(milliseconds(gap(rng)));
  }
  return ms;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(kPerPair, std::atoi(argv[1])) : 60;
  bench::Scratch scratch("bench-clip-delivery");
  std::vector<double> polled, direct;
  for (int r = 0; static_cast<int>(polled.size()) < samples; ++r) {
    auto s =
        run(scratch.path(), r, std::min(kPerPair, samples - static_cast<int>(polled.size())), true);
    polled.insert(polled.end(), s.begin(), s.end());
  }
  direct = run(scratch.path(), 1000, kPerPair, false);
  const double p50 = pct(polled, 0.5), p99 = pct(polled, 0.99);
  const double d50 = pct(direct, 0.5), d99 = pct(direct, 0.99);
  std::printf("copy to delivery through the app, %zu samples (load %s)\n", polled.size(),
              bench::loadAverage().c_str());
  std::printf("  with the poll loop:    p50 %7.1f ms   p99 %7.1f ms\n", p50, p99);
  std::printf("  without the poll wait: p50 %7.1f ms   p99 %7.1f ms   (%zu samples)\n", d50, d99,
              direct.size());
  std::printf("  share of the median the poll interval explains: %.0f%%\n",
              100.0 * (p50 - d50) / p50);
  std::printf("  ratio p50 / 900 ms bound: %.2f (%s)\n", p50 / 900.0,
              p50 < 900.0 ? "within" : "OVER");
  return p50 < 900.0 ? 0 : 1;
}
