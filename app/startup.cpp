#include "app/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

// SIGINT and SIGTERM are blocked in every thread we start, so none of ours is interrupted by
// them, and caught by a handler that only writes a byte to a pipe, which the watcher thread
// reads. A handler rather than sigwait: libraries may start threads of their own before
// main (the web view's script engine does), with the signals unblocked; sigwait would leave
// such a signal to its default action there, ending the process without the orderly quit.
int quitPipe[2] = {-1, -1};

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void onQuitSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(quitPipe[1], &byte, 1);
  errno = saved;
}

void startSignalWatcher(App& app) {
  std::thread([&app] {
    // The one thread of ours that takes the signals (the handler may run here).
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    char byte = 0;
    while (::read(quitPipe[0], &byte, 1) != 1) {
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
  if (quitPipe[0] < 0 && ::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    // Only the write end may not block: the handler must never wait.
    ::fcntl(quitPipe[0], F_SETFL, 0);
  }
  // Installing the handler also undoes a SIGINT ignored by the shell that started us in the
  // background.
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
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

  const auto relaunch = so.relaunch ? so.relaunch : relaunchSelf;
  // Nothing connects, and nothing is logged, before the user agreed to the documents.
  if (auto status = runLegalGate(front, *instance,
                                 {.realStateDir = real,
                                  .mainAppRecord = so.mainAppLegalRecord,
                                  .appearance = st.settings.appearance,
                                  .relaunch = relaunch})) {
    return *status;
  }

  core::LogFile log = core::OpenStateLog(stateDir);

  core::NodeOptions nodeOpts = so.node;
  nodeOpts.localOnly = nodeOpts.localOnly || st.settings.localOnly;
  nodeOpts.demo = demo;
  nodeOpts.autoDetect = !st.settings.autoDetectOff;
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
  ao.relaunch = relaunch;
  ao.mainAppLegalRecord = so.mainAppLegalRecord;
  ao.fetchLatest = core::updatesig::FetchLatest;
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
