// The app as the page drives it, for tests: a real node on loopback, the fake platform, a
// page that records what it was sent, and the bindings.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "app/platform/fake/fake_platform.hpp"
#include "tests/support/node_fixture.hpp"

namespace app {

using json = nlohmann::json;
using testsupport::TempDir;

class RecordingPage : public Page {
 public:
  // Locked because the app may push from its own threads while the test reads.
  void evalJS(std::string script) override {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }
  // The argument of the last call of `fn`, or null.
  json last(std::string_view fn) const {
    // A pushed script looks like "window.ovOnState && window.ovOnState({...})". Cutting off this
    // prefix and the closing parenthesis, hence the -1, leaves plain JSON.
    const std::string prefix = "window." + std::string(fn) + " && window." + std::string(fn) + "(";
    std::lock_guard lock(mu_);
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
      if (it->starts_with(prefix)) {
        return json::parse(it->substr(prefix.size(), it->size() - prefix.size() - 1));
      }
    }
    return nullptr;
  }
  size_t count(std::string_view fn) const {
    const std::string prefix = "window." + std::string(fn) + " &&";
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(scripts_.begin(), scripts_.end(),
                                             [&](const auto& s) { return s.starts_with(prefix); }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
};

// What the exit seam throws instead of ending the test process.
struct Exited {
  int status;
};

struct AppRig {
  // Declared first, so it is destroyed last, after the app that owns the node writing in it.
  TempDir real;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  std::unique_ptr<App> app;
  Bindings bindings;
  std::atomic<int> reconnects{0};

  // The page is attached before start(), so pushes made while starting are recorded too. A failure
  // throws, since a constructor has no result to return.
  explicit AppRig(appState st = {}, core::NodeOptions nodeOpts = testsupport::loopbackNodeOptions(),
                  std::function<void(AppOptions&)> tweak = {}) {
    auto node = core::Node::NewNode(real.path(), nodeOpts);
    if (!node) throw std::runtime_error(node.error().message());
    AppOptions o;
    o.realStateDir = real.path();
    o.stateDir = real.path();
    o.platform = platform;
    o.exit = [](int status) { throw Exited{status}; };
    o.relaunch = [] { return p2p::Status(); };
    o.reconnectPinned = [this] { ++reconnects; };
    o.mainAppLegalRecord = real.file("main-app-legal.json");
    // Runs after the defaults are set and before the App exists, so a test can replace a default
    // or put files into the state folder for the app to find.
    if (tweak) tweak(o);
    app = std::make_unique<App>(std::move(o), std::move(*node), st);
    app->attachPage(page);
    if (auto s = app->start(st); !s) throw std::runtime_error(s.error().message());
    bindAll(*app, bindings);
  }

  // Folds a failed call into {"error": message}, so that tests inspect one JSON value in both
  // cases. Exited is not caught here and reaches the test.
  ojson call(std::string_view name, json args = json::array()) {
    auto r = bindings.call(name, args);
    if (!r) return ojson{{"error", r.error().message()}};
    return *r;
  }
};

}  // namespace app
