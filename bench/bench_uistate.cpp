// The page snapshot: how long the app takes to build `uiState` and encode it as the page
// receives it, with 10 paired devices, 50 shared folders, 200 junk items and a full
// activity log of 5000 events. The budget is 1 ms per snapshot; the figure printed is the
// ratio to it (below 1 is within budget). The same run also times encoding alone, the floor
// any snapshot pays.
#include <chrono>
#include <cstdio>

#include "app/app.hpp"
#include "app/platform/fake/fake_platform.hpp"
#include "bench_util.hpp"
#include "p2p/base/keys.hpp"

using Clock = std::chrono::steady_clock;

int main() {
  bench::Scratch scratch("uistate");
  const std::string dir = scratch.path();
  auto node = bench::must(core::Node::NewNode(dir, bench::loopbackOptions()), "node");
  for (int i = 0; i < 10; ++i) {
    auto key = bench::must(p2p::PrivateKey::generate(), "key");
    node->pinWith(p2p::PeerId::fromPublicKey(key.publicKey()),
                  {.name = "Device " + std::to_string(i)});
  }
  app::AppOptions o;
  o.stateDir = dir;
  o.realStateDir = dir;
  o.platform = std::make_shared<app::FakePlatform>();
  o.exit = [](int) { std::_Exit(0); };
  o.relaunch = [] { return p2p::Status(); };
  app::App a(std::move(o), std::move(node), app::appState{});
  for (int i = 0; i < 50; ++i) a.addFolderPath("/srv/share/folder-" + std::to_string(i), i % 2);
  auto withJunk = [](app::uiState s) {
    for (int i = 0; i < 200; ++i) {
      s.junk.push_back({"id" + std::to_string(i), "text", "This PC",
                        "a preview of the copied text number " + std::to_string(i), "", 1700000000,
                        ""});
    }
    return s;
  };
  // Microseconds per snapshot built and encoded, and per encoding alone.
  auto measure = [&](const char* what) {
    size_t bytes = app::dumpCompact(app::toJson(withJunk(a.snapshot()))).size();  // warm-up
    constexpr int kRounds = 100;
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      bytes = app::dumpCompact(app::toJson(withJunk(a.snapshot()))).size();
    }
    const double full =
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRounds;
    const app::uiState fixed = withJunk(a.snapshot());
    t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) bytes = app::dumpCompact(app::toJson(fixed)).size();
    const double encode =
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRounds;
    std::printf(
        "%s: %.0f us per snapshot (%zu bytes), encoding alone %.0f us; budget 1000 us, "
        "ratio %.2f\n",
        what, full, bytes, encode, full / 1000.0);
  };
  measure("10 devices, 50 folders, 200 junk items");
  for (int i = 0; i < 5000; ++i) {
    a.activity().add({0, "sent", "", "",
                      "Sent \u201csomething copied " + std::to_string(i) + "\u201d", "text", 0});
  }
  measure("the same with a full activity log (5000 events)");
  std::printf("load: %s\n", bench::loadAverage().c_str());
  a.node().Close();
  return 0;
}
