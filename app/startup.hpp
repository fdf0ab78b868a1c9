// The program's start and run, shared by its front ends (the window, the headless
// terminal): one copy per user, demo mode, the state, the log, the node, the app, the
// signal watcher, then the front end's loop until quit.
#pragma once

#include <functional>
#include <memory>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "app/legal_gate.hpp"

namespace app {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual std::shared_ptr<Platform> platform() = 0;
  // Opens the front end on the built app: the page it renders, its bindings.
  virtual void open(App& app, std::shared_ptr<Bindings> bindings) = 0;
  // Runs the UI loop on the calling (main) thread until the front end ends.
  virtual void run() = 0;
  // Shows the legal gate (its page and bindings, or its terminal text) and runs a loop on the
  // calling thread until the user answers through the gate's bindings or closes the gate.
  // Called before open(), with no app and no node.
  virtual void runLegalGate(LegalGate& gate) = 0;
};

struct StartupOptions {
  // Environment seams for tests; empty means the real values.
  std::string realStateDir;
  std::string tmpDir;
  std::string mainAppLegalRecord;
  // Starts a fresh copy of the program (after the legal agreement, restart); empty means
  // this executable.
  std::function<p2p::Status()> relaunch;
  core::NodeOptions node;
};

// "This device: NAME (ID)" and one "  listening on ADDR/p2p/ID" line per address: where
// another device can reach this one without discovery. Both front ends print them.
std::string reachabilityLines(App& app);

// Catches SIGINT and SIGTERM for the orderly quit and blocks them in the calling thread and
// so in every thread it starts after. Call it before anything starts threads (a toolkit does
// when it initialises); runApp calls it too.
void holdQuitSignals();

// Runs the program; returns its exit status when it ends without quitting the process
// (a second copy, a failed start).
int runApp(FrontEnd& front, StartupOptions opts = {});

}  // namespace app
