#include "app/startup.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/build_id.hpp"
#include "app/self_exe.hpp"
#include "core/base/build_settings.hpp"
#include "core/demo/demo_mode.hpp"
#include "core/demo/demo_seed.hpp"
#include "core/log/filelog.hpp"

namespace app {

namespace {

// SIGINT and SIGTERM go to one watcher thread; every thread started after this inherits
// the mask, so no other thread is interrupted by them.
sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void startSignalWatcher(App& app) {
  std::thread([&app] {
    const sigset_t set = quitSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    app.quitNow();
  }).detach();
}

// Only the output streams are flushed: fflush(NULL) would also wait for the lock of stdin,
// which the terminal reader holds while it waits for a line.
[[noreturn]] void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

std::string reachabilityLines(App& app) {
  const std::string id = app.node().ID().toBase58();
  std::string out = "This device: " + app.node().Name() + " (" + id + ")\n";
  for (const auto& a : app.node().host().interfaceListenAddrs()) {
    out += "  listening on " + a.toString() + "/p2p/" + id + "\n";
  }
  return out;
}

void holdQuitSignals() {
  // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
  // sigwait; the watcher wants both whatever the parent chose.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  const sigset_t sigs = quitSignals();
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
}

int runApp(FrontEnd& front, StartupOptions so) {
  holdQuitSignals();

  auto instance = std::make_shared<SingleInstance>(so.tmpDir);
  if (!instance->acquire()) return 0;  // a running copy was asked to come to the front

  const std::string real = so.realStateDir.empty() ? realStateDir() : so.realStateDir;
  const bool demo = core::DemoEnabledFor(real);
  bool newDemoSession = false;
  std::string stateDir = stateDirFor(real, demo);
  if (demo) {
    core::setDemoMode(true);
    (void)core::SeedDemoState(stateDir);
    newDemoSession = core::DemoNewSession(real, stateDir);
  }
  const appState st = loadState(stateDir);

  core::LogFile log = core::OpenStateLog(stateDir);

  core::NodeOptions nodeOpts = so.node;
  nodeOpts.localOnly = nodeOpts.localOnly || st.settings.localOnly;
  nodeOpts.demo = demo;
  auto node = core::Node::NewNode(stateDir, nodeOpts);
  if (!node) {
    std::cerr << "ov-pylon: " << node.error().message() << "\n";
    instance->release();
    return 1;
  }
  core::ilog("%s  [%s build %s]", (*node)->StartupSummary(), core::build::kAppVersion, buildID());
  (*node)->SetSupportIdentity(std::string(core::build::kAppVersion), "");
  (*node)->LogSessionHeader("startup");

  AppOptions ao;
  ao.realStateDir = real;
  ao.stateDir = stateDir;
  ao.demo = demo;
  ao.newDemoSession = newDemoSession;
  ao.platform = front.platform();
  ao.exit = exitProcess;
  ao.relaunch = relaunchSelf;
  // The app lives until the process ends; quit ends the process from any thread.
  auto* app = new App(std::move(ao), std::move(*node), st);
  app->attachInstance(instance);
  if (auto started = app->start(st); !started) {
    std::cerr << "ov-pylon: " << started.error().message() << "\n";
    instance->release();
    return 1;
  }
  startSignalWatcher(*app);

  auto bindings = std::make_shared<Bindings>();
  bindAll(*app, *bindings);
  front.open(*app, bindings);
  app->platform().installShell();
  instance->serveSurfaceRequests([app] { app->platform().surfaceFront(); });
  app->platform().surfaceFront();
  app->startLoops();
  front.run();
  app->quitNow();
}

}  // namespace app
