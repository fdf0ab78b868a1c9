/*
 * Registers the functions the page can call and turns each call into an operation on App.
 * bindAll() fills the table with lambdas that check the argument count, then the types, then act
 * and return a fresh snapshot, another JSON value or null; a failed check returns an error before
 * anything changes. Bindings::call() finds the lambda by name. Lambdas hold App by reference, so
 * it must outlive the table. The App methods at the end carry out some of these operations and
 * release mu_ before saveState(), which locks it again.
 */
#include "app/bindings.hpp"

#include <cmath>
#include <thread>

#include "app/app.hpp"
#include "app/binding_args.hpp"
#include "app/legal_bindings.hpp"
#include "core/demo/demo_mode.hpp"

namespace app {

namespace {

using json = nlohmann::json;
using p2p::ErrorKind;
using p2p::fail;
using Value = p2p::Result<ojson>;

Value snapshotOf(App& app) { return toJson(app.snapshot()); }

// The paired device whose peer ID text equals `id` exactly.
std::optional<core::PairedDevice> deviceByID(App& app, const std::string& id) {
  // The page knows devices by their base58 text, so the IDs are compared in that form; an unknown
  // one gives nullopt.
  for (auto& d : app.node().ListPaired()) {
    if (d.ID.toBase58() == id) return d;
  }
  return std::nullopt;
}

// The thread is detached: the caller gets no result and nothing to wait on, and an exception
// leaving `fn` would end the process.
void background(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace

void Bindings::bind(std::string name, BindingFn fn) {
  // Tested before the assignment below, which inserts the name. Binding a name again replaces its
  // function but keeps its first place in the order.
  if (!fns_.contains(name)) order_.push_back(name);
  fns_[std::move(name)] = std::move(fn);
}

p2p::Result<ojson> Bindings::call(std::string_view name, const json& args) const {
  auto it = fns_.find(name);
  if (it == fns_.end()) {
    return fail(ErrorKind::kNotFound, "no binding named " + std::string(name));
  }
  return it->second(args);
}

void bindAll(App& app, Bindings& b) {
  // A binding with no arguments and a fresh snapshot as its result.
  auto noArgs = [&b, &app](std::string name, std::function<void()> effect) {
    // The name and the effect are captured by value because this helper's parameters are gone when
    // the page calls.
    b.bind(name, [name, effect, &app](const json& args) -> Value {
      // An empty array and null both count as no arguments.
      if (auto st = Args(name, args).count(0); !st) return fail(st.error());
      effect();
      return snapshotOf(app);
    });
  };
  // One argument of a given kind, then a snapshot.
  auto oneBool = [&b, &app](std::string name, std::function<void(bool)> effect) {
    b.bind(name, [name, effect, &app](const json& args) -> Value {
      Args a(name, args);
      // The count must be checked first: boolean(0) indexes the array without a bounds check of
      // its own. Null counts as 0 arguments and is refused here.
      if (auto st = a.count(1); !st) return fail(st.error());
      auto v = a.boolean(0);
      if (!v) return fail(v.error());
      effect(*v);
      return snapshotOf(app);
    });
  };
  auto oneText = [&b, &app](std::string name, std::function<void(const std::string&)> effect) {
    b.bind(name, [name, effect, &app](const json& args) -> Value {
      Args a(name, args);
      if (auto st = a.count(1); !st) return fail(st.error());
      auto v = a.text(0);
      if (!v) return fail(v.error());
      effect(*v);
      return snapshotOf(app);
    });
  };
  auto onDevice = [&app](std::function<void(const core::PairedDevice&)> effect) {
    return [&app, effect](const std::string& id) {
      // An ID that is no longer paired does nothing and is not an error; the page still gets a
      // snapshot and can correct its list.
      if (auto d = deviceByID(app, id)) effect(*d);
    };
  };

  noArgs("goGetState", [] {});
  noArgs("goRotateCode", [&app] { app.rotateCode(); });
  // Goes through copyToClipboard(), so the code is not shared with the connected devices as a
  // clipboard change. The result is null, as no page state changes.
  b.bind("goCopyCode", [&app](const json& args) -> Value {
    if (auto st = Args("goCopyCode", args).count(0); !st) return fail(st.error());
    app.copyToClipboard(app.code());
    return ojson();
  });
  b.bind("goCopyText", [&app](const json& args) -> Value {
    Args a("goCopyText", args);
    if (auto st = a.count(1); !st) return fail(st.error());
    auto text = a.text(0);
    if (!text) return fail(text.error());
    app.copyToClipboard(*text);
    return ojson();
  });
  noArgs("goTogglePause", [&app] { app.togglePause(); });
  oneBool("goOpenPairing", [&app](bool open) {
    if (open) {
      app.node().OpenForPairing();
    } else {
      app.node().ClosePairing();
    }
  });
  // The node's result is dropped; the page learns the outcome from the snapshot.
  oneText("goDisconnect",
          onDevice([&app](const core::PairedDevice& d) { (void)app.node().Disconnect(d.ID); }));
  oneText("goForget",
          onDevice([&app](const core::PairedDevice& d) { (void)app.node().Unpair(d.ID); }));
  // The reconnect runs on its own thread, so this snapshot may still show the devices as they
  // were.
  noArgs("goReconnect", [&app] { app.reconnectInBackground(); });
  // The ID goes to the node as text, since deviceByID() looks only among paired devices.
  oneText("goConfirmPair", [&app](const std::string& id) { app.node().ConfirmPairingByID(id); });
  oneText("goRejectPair", [&app](const std::string& id) { app.node().RejectPairingByID(id); });
  oneBool("goSetClipPaused", [&app](bool paused) { app.setClipPaused(paused); });
  oneBool("goSetClipOn", [&app](bool on) { app.setClipOn(on); });
  b.bind("goSetClipShare", [&app](const json& args) -> Value {
    Args a("goSetClipShare", args);
    if (auto st = a.count(2); !st) return fail(st.error());
    auto id = a.text(0);
    if (!id) return fail(id.error());
    // Both arguments are read before the switch is set, so a bad second one leaves it untouched.
    auto on = a.boolean(1);
    if (!on) return fail(on.error());
    app.setClipShare(*id, *on);
    return snapshotOf(app);
  });
  b.bind("goSetSettings", [&app](const json& args) -> Value {
    Args a("goSetSettings", args);
    if (auto st = a.count(1); !st) return fail(st.error());
    auto obj = a.object(0);
    if (!obj) return fail(obj.error());
    // The object replaces the settings as a whole and is not merged with the current ones, so the
    // page has to send all of them.
    app.setSettings(settingsFromJson(*obj));
    return snapshotOf(app);
  });
  b.bind("goDirectLink", [&app](const json& args) -> Value {
    if (auto st = Args("goDirectLink", args).count(0); !st) return fail(st.error());
    return toJson(app.directLink());
  });
  b.bind("goConnectByAddr", [&app](const json& args) -> Value {
    Args a("goConnectByAddr", args);
    if (auto st = a.count(2); !st) return fail(st.error());
    auto link = a.text(0);
    if (!link) return fail(link.error());
    auto code = a.text(1);
    if (!code) return fail(code.error());
    // Blocks the caller until the dial and the pairing end. A failure goes to the page as the
    // call's error in place of a snapshot.
    if (auto st = app.connectByAddr(*link, *code); !st) return fail(st.error());
    return snapshotOf(app);
  });
  // A job already running is left alone; the snapshot shows it busy either way.
  oneText("goConnectByCode", [&app](const std::string& code) { (void)app.connectByCode(code); });
  b.bind("goOpenURL", [&app](const json& args) -> Value {
    Args a("goOpenURL", args);
    if (auto st = a.count(1); !st) return fail(st.error());
    auto url = a.text(0);
    if (!url) return fail(url.error());
    (void)app.platform().openURL(*url);
    return ojson();
  });
  b.bind("goActivityHistory", [&app](const json& args) -> Value {
    Args a("goActivityHistory", args);
    if (auto st = a.count(3); !st) return fail(st.error());
    auto key = a.text(0);
    if (!key) return fail(key.error());
    // Fractions are cut toward zero, so 1700000000.9 becomes 1700000000. An unknown key gives an
    // empty array, not an error.
    auto from = a.seconds(1);
    if (!from) return fail(from.error());
    auto to = a.seconds(2);
    if (!to) return fail(to.error());
    ojson out = ojson::array();
    for (const auto& s : app.activity().history(*key, *from, *to)) out.push_back(toJson(s));
    return out;
  });
  // The picker waits for the user, so it runs on its own thread and the snapshot returned here
  // does not wait for the choice.
  oneBool("goAddFolder", [&app](bool rw) { background([&app, rw] { app.addFolder(rw); }); });
  oneText("goRemoveFolder", [&app](const std::string& id) { app.removeFolder(id); });
  b.bind("goSetFolderRW", [&app](const json& args) -> Value {
    Args a("goSetFolderRW", args);
    if (auto st = a.count(2); !st) return fail(st.error());
    auto id = a.text(0);
    if (!id) return fail(id.error());
    auto rw = a.boolean(1);
    if (!rw) return fail(rw.error());
    app.setFolderRW(*id, *rw);
    return snapshotOf(app);
  });
  // The junk drawer: copy and open return nothing, delete and clear a snapshot.
  auto oneID = [&b](std::string name, std::function<ojson(const std::string&)> fn) {
    // Returns what `fn` gives without adding a snapshot, which is why this helper needs no App.
    b.bind(name, [name, fn](const json& args) -> Value {
      Args a(name, args);
      if (auto st = a.count(1); !st) return fail(st.error());
      auto id = a.text(0);
      if (!id) return fail(id.error());
      return fn(*id);
    });
  };
  oneID("goJunkCopy", [&app](const std::string& id) {
    app.junkCopy(id);
    return ojson();
  });
  oneID("goJunkOpen", [&app](const std::string& id) {
    app.junkOpen(id);
    return ojson();
  });
  oneID("goJunkDetail", [&app](const std::string& id) { return app.junkDetail(id); });
  oneText("goJunkDelete", [&app](const std::string& id) { app.junk().Remove(id); });
  noArgs("goJunkClear", [&app] { app.junk().Clear(); });
  b.bind("goSetStartup", [&app](const json& args) -> Value {
    Args a("goSetStartup", args);
    if (auto st = a.count(1); !st) return fail(st.error());
    auto on = a.boolean(0);
    if (!on) return fail(on.error());
    // Here a failure does reach the page, so that it doesn't show a switch the platform refused.
    if (auto st = app.platform().setStartup(*on); !st) return fail(st.error());
    return ojson();
  });
  b.bind("goShowAbout", [](const json& args) -> Value {
    if (auto st = Args("goShowAbout", args).count(0); !st) return fail(st.error());
    return ojson();
  });
  // An update task, unlike a detached thread, is waited for in the destructor. The outcome comes
  // later as a notification, not in this snapshot.
  noArgs("goCheckUpdate", [&app] { app.inUpdateTask([&app] { app.checkForUpdate(true); }); });
  b.bind("goUpdateFromDMG", [&app](const json& args) -> Value {
    if (auto st = Args("goUpdateFromDMG", args).count(0); !st) return fail(st.error());
    app.inUpdateTask([&app] { app.updateFromPickedArchive(); });
    return ojson();
  });
  b.bind("goHide", [&app](const json& args) -> Value {
    if (auto st = Args("goHide", args).count(0); !st) return fail(st.error());
    app.platform().hideWindow();
    return ojson();
  });
  b.bind("goQuit", [&app](const json& args) -> Value {
    if (auto st = Args("goQuit", args).count(0); !st) return fail(st.error());
    // quitNow() is [[noreturn]], so this lambda needs no return value.
    app.quitNow();
  });
  b.bind("goRestart", [&app](const json& args) -> Value {
    if (auto st = Args("goRestart", args).count(0); !st) return fail(st.error());
    // Unlike quitNow(), this may come back, and the page then gets null.
    app.restartNow();
    return ojson();
  });
  b.bind("goSetDemoMode", [&app](const json& args) -> Value {
    Args a("goSetDemoMode", args);
    if (auto st = a.count(1); !st) return fail(st.error());
    auto on = a.boolean(0);
    if (!on) return fail(on.error());
    app.setDemoMode(*on);
    return ojson();
  });
  bindLegal(app, b);
}

// --- the app's own operations behind the bindings ---

void App::rotateCode() {
  // The node is asked before mu_ is taken, so the lock covers only the assignment and readers of
  // code() are not held up.
  auto r = node_->RotateCode();
  if (!r) return;  // the old code stays in force
  std::lock_guard lock(mu_);
  code_ = *r;
}

void App::copyToClipboard(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    // Set before the clipboard is written: the poll loop could otherwise see the change first and
    // share it.
    suppressNextClip_ = true;  // our own change is neither shared nor kept
  }
  opts_.platform->setClipboardText(text);
}

void App::togglePause() {
  // The node holds the pause flag, and the app keeps no copy that could disagree with it.
  if (node_->Paused()) {
    node_->Resume();
    logTransfer("resumed", "", "", "Resumed sharing", "", 0);
  } else {
    node_->Pause();
    logTransfer("paused", "", "", "Paused sharing — data out stopped, link kept warm", "", 0);
  }
  // The devices learn the new flag now rather than at the next regular heartbeat.
  background([this] { node_->SendHeartbeats(core::Context::background()); });
  // Must follow the switch above, since currentState() reads the flag from the node; start()
  // restores it from the file.
  saveState();
}

void App::reconnectInBackground() { background(opts_.reconnectAll); }

void App::setSettings(const appSettings& s) {
  {
    std::lock_guard lock(mu_);
    // The block ends the lock here because saveState() takes mu_ again and would deadlock.
    cfg_ = s;
  }
  // The setting is stored as "off" while the node expects "on", hence the negation.
  node_->SetAutoDetect(!s.autoDetectOff);
  saveState();
}

void App::setDemoMode(bool on) {
  // Asking for the current mode must not cost a restart.
  if (on == opts_.demo) return;
  if (!on) {
    // The code that was on screen stops working at once.
    rotateCode();
    node_->ClosePairing();
    // Saves the new code before the restart, which reads the state from disk again. If the marker
    // then can't be changed, the app stays in demo mode with the new code.
    saveState();
  }
  if (!core::SetDemoMarker(opts_.realStateDir, on)) {
    toast("Couldn't change demo mode — check disk permissions.");
    return;
  }
  // opts_.demo and the state directory are fixed for the life of the process, so only a fresh
  // start applies the new mode.
  restartNow();
}

}  // namespace app
