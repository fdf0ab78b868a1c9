// The desktop app: the one object of the shell. It owns the settings, the folder list, the
// clipboard-sharing switches, the activity log and the page connection, holds the one Node,
// and implements the lifecycle (quit, restart), the energy gate of the background loops,
// the page snapshot and pushes, and the bindings the page calls.
//
// Thread-safety: public operations may be called from any thread. Three locks, never held
// together: `mu_` (folders, clip switches, settings, code, clipboard memories), the activity
// log's own lock, and `updateMu_`; the connect job keeps a lock of its own, taken alone.
// The node's lock may be taken inside `mu_`, never the reverse. Page updates go through
// `evalJS`, which hands scripts to the UI thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/activity.hpp"
#include "app/connect_job.hpp"
#include "app/junk_store.hpp"
#include "app/page.hpp"
#include "app/platform/platform.hpp"
#include "app/single_instance.hpp"
#include "app/state.hpp"
#include "app/uimodel.hpp"
#include "app/update.hpp"
#include "core/base/task_group.hpp"
#include "core/legal/status.hpp"
#include "core/node/node.hpp"

namespace app {

// A shared folder as the app holds it: the stored record plus an ID for this run.
struct folder {
  std::string ID;
  std::string Name;
  std::string Path;
  bool RW = false;
};

// How the app is put together; the defaults are the real program's, tests replace parts.
struct AppOptions {
  std::string realStateDir;  // where the demo marker and the real state live
  std::string stateDir;      // realStateDir, or its demo sub-directory
  bool demo = false;
  bool newDemoSession = false;
  std::shared_ptr<Platform> platform;
  std::shared_ptr<const core::TimeSource> clock;
  // Ends the process (after quit or restart); the default flushes and exits.
  std::function<void(int status)> exit;
  // Starts a fresh copy of the program (restart); the default runs this executable.
  std::function<p2p::Status()> relaunch;
  // The node's reconnect pass after a wake; the default asks the node.
  std::function<void()> reconnectPinned;
  // The user's "reconnect" (lifts disconnects, resets holds, runs a pass); the default
  // asks the node.
  std::function<void()> reconnectAll;
  // The main app's legal record; empty means its place in the home folder.
  std::string mainAppLegalRecord;
  // Closes the node at quit; the default calls its Close.
  std::function<void()> closeNode;
  // How long quit waits for the node to close.
  std::chrono::milliseconds closeWait{800};
  // How long one connect-by-code job searches.
  std::chrono::milliseconds connectByCodeWait{45000};
  // How long a junk drawer item's "sent" or "failed" badge stays.
  std::chrono::milliseconds junkBadgeLinger = JunkStore::kBadgeLinger;

  // --- updates ---
  // Asks the update feed (the program passes core::updatesig::FetchLatest). Empty means this
  // app has no feed: the check at start is skipped and a user's check fails.
  std::function<p2p::Result<core::updatesig::Manifest>(const core::Context&,
                                                       const std::filesystem::path& stateDir)>
      fetchLatest;
  // Whether start() checks the feed once in the background.
  bool checkUpdateAtStart = true;
  // The keys a release archive must be signed with; nullopt means the build's.
  std::optional<std::vector<core::updatesig::VerifyKey>> updateKeys;
  // The running executable; empty means /proc/self/exe.
  std::string executable;
  // Where updates are unpacked and the helper goes; empty means $TMPDIR or /tmp.
  std::string updateTmpDir;
  // Starts the installer helper; the default runs the real one.
  std::function<p2p::Status(const HelperLaunch&)> startHelper;
  // What ends the app once the helper has it in hand (after updateQuitDelay); the default is
  // quitNow().
  std::function<void()> updateQuit;
  std::chrono::milliseconds updateQuitDelay{700};
};

std::string newID();

class App {
 public:
  // Builds the app on a started node (startup step 9 onwards, without the page).
  App(AppOptions opts, std::unique_ptr<core::Node> node, const appState& st);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers the node and platform observers, loads the activity log, starts sharing with
  // the stored code when it is still valid and restores the two pauses. Errors stop the
  // program (the caller reports them).
  p2p::Status start(const appState& st);
  // Starts the live loop.
  void startLoops();
  // The page (or the terminal) that renders pushes; before it exists pushes are dropped.
  void attachPage(std::shared_ptr<Page> page);
  // The single-instance guard to release at quit and take again after a failed restart.
  void attachInstance(std::shared_ptr<SingleInstance> instance);

  core::Node& node() { return *node_; }
  Platform& platform() { return *opts_.platform; }
  const std::string& stateDir() const { return opts_.stateDir; }
  // Where the legal records are: the real state directory, and the main app's record.
  core::legal::Place legalPlace() const;
  ActivityLog& activity() { return activity_; }
  std::string code() const;

  // --- state (state.cpp) ---
  appState currentState();
  void saveState();
  appSettings settings() const;

  // --- lifecycle (lifecycle.cpp) ---
  [[noreturn]] void quitNow();
  void restartNow();
  void setAsleep(bool asleep);
  bool active();
  void nudgeEnergy();
  // Waits `d` or until nudged after the nudge count `seen` (which it brings up to date):
  // each loop keeps its own count, so one nudge wakes every loop, also one that was busy.
  void idleWait(std::chrono::milliseconds d, uint64_t& seen);
  uint64_t energySeen();

  // --- page (snapshot.cpp) ---
  uiState snapshot();
  void pushState();
  void pushLive();
  void toast(const std::string& message);
  void evalJS(std::string script);

  // --- activity (app_activity.cpp) ---
  void logTransfer(const std::string& kind, const std::string& peer, const std::string& name,
                   const std::string& text, const std::string& category, int64_t fileCount);
  void noteConnectionChanges();

  // --- folders (folders.cpp) ---
  std::vector<folder> folders() const;
  std::vector<core::SharedFolder> sharesFromModel() const;
  void addFolderPath(const std::string& path, bool rw);
  void addFolder(bool rw);  // through the platform picker
  void removeFolder(const std::string& id);
  void setFolderRW(const std::string& id, bool rw);
  void pushShares();

  // --- clipboard switches (clip_state.cpp) ---
  std::string clipState();
  void setClipPaused(bool paused);
  void setClipShare(const std::string& id, bool on);
  void setClipOn(bool on);
  void onReceiveClip(const core::ClipboardItem& item);
  void onTransfer(const core::TransferProgress& p);

  // --- the clipboard monitor (clip_monitor.cpp) ---
  // One look at the clipboard: when its change count moved, the new content is kept and
  // shared (the poll loop's step; tests call it directly).
  void onClipboardChanged();
  // Sends the item to every connected device whose switch is on, one after the other.
  void shareClip(const core::ClipboardItem& item);

  // --- the junk drawer's actions (junk_actions.cpp) and expiry (junk_sweep.cpp) ---
  JunkStore& junk() { return *junk_; }
  // Puts the entry back on the clipboard (a shadow is fetched first); an image that cannot
  // be read, or files without names, are opened instead.
  void junkCopy(const std::string& id);
  void junkOpen(const std::string& id);
  // The page's detail object of the entry; {"kind": ""} for an unknown id.
  ojson junkDetail(const std::string& id);
  // Fetches a shadow entry from the device that offered it, in the background.
  void pullShadow(const junkItem& item);
  // Wakes the expiry sweep to look at the drawer again (after changes, and after the
  // machine wakes: its timer does not run while the machine sleeps).
  void nudgeJunkSweep();

  // --- updates (update*.cpp) ---
  // Runs `fn` on a background task that the app waits for before it goes.
  void inUpdateTask(std::function<void()> fn);
  // One check against the feed; `userAsked` shows the outcome as a notification.
  void checkForUpdate(bool userAsked);
  // The node's callback for update notices pushed by the paired app.
  void onUpdateNotice(const std::string& latest, const std::string& current,
                      const std::string& notes, const std::string& url);
  // Replaces the update state and pushes the page state; a "not available" from the feed
  // ("self") never cancels an update the paired app ("mac") reported.
  void setUpdate(const std::string& origin, bool available, const std::string& latest,
                 const std::string& notes, const std::string& url, const std::string& source);
  uiUpdate updateState() const;
  // The page's "update from an archive": pick, check, hand over, quit (run it in the
  // background).
  void updateFromPickedArchive();
  // Verifies the archive and hands it to the installer helper; the error is for the user.
  p2p::Status updateFromArchive(const std::string& path);
  // The reaction to a newly mounted volume: a newer, correctly signed release archive at its
  // root is installed without questions; anything else does nothing.
  void handleVolumeMount(const std::string& path);

  // --- bindings' own operations (bindings.cpp) ---
  void togglePause();
  void rotateCode();
  void setSettings(const appSettings& s);
  void setDemoMode(bool on);
  // Puts text on the clipboard without sharing or keeping it as a clipboard change.
  void copyToClipboard(const std::string& text);
  void reconnectInBackground();
  bool demo() const { return opts_.demo; }

  // --- connecting to another device (connect.cpp) ---
  // Starts the connect-by-code job unless one is running (false then); when it ends it
  // records the connection changes and pushes a snapshot, which carries its error.
  bool connectByCode(const std::string& code);
  // Dials and pairs with the device a pasted direct link or address names, blocking for at
  // most 40 s; the error's text is for the user.
  p2p::Status connectByAddr(const std::string& link, const std::string& code);
  uiDirect directLink();

 private:
  void liveLoop();
  void junkSweepLoop();
  void clipPollLoop();
  void doClipboardChanged();
  // Some connected paired device has its switch on.
  bool anySharingPeer();
  int64_t junkTTL() const;  // under mu_
  void captureLocalFiles(const std::vector<std::string>& paths, int64_t ttl);
  void sendFiles(const std::vector<std::string>& paths);
  void sendShadows(const std::vector<std::string>& paths);
  // shareClip in a task of its own.
  void shareInBackground(core::ClipboardItem item);
  // Opens a payload of the drawer: only paths inside its folder or the pulled folder.
  void openJunkPath(const std::string& path);
  // The folder path the page shows (masked in demo mode).
  std::string maskPath(const std::string& path) const;
  bool stopping() const { return stopping_.load(); }
  void saveAndRelease();

  AppOptions opts_;
  std::unique_ptr<core::Node> node_;
  const int64_t baseIn_, baseOut_;
  const std::chrono::steady_clock::time_point startedAt_;
  ActivityLog activity_;

  mutable std::mutex mu_;
  std::string code_;
  std::vector<folder> folders_;
  std::map<std::string, bool> clipPeers_;
  appSettings cfg_;
  bool suppressNextClip_ = false;
  int64_t lastClipSeq_ = 0;
  std::string lastSentClip_;
  std::string lastSentImgKey_;

  mutable std::mutex updateMu_;
  uiUpdate update_;
  // Lets only one automatic installation hand over; never cleared after a hand-over.
  std::atomic<bool> installing_{false};
  // Update checks and installations in the background; waited for before the app goes.
  core::TaskGroup updateTasks_;
  // The installed tree this app runs from, or empty for a loose binary.
  std::string installedTree() const;
  std::vector<core::updatesig::VerifyKey> updateKeys() const;
  std::string updateTmp() const;
  p2p::Status handOver(const PreparedUpdate& update, const std::string& tree);
  void quitForUpdate();

  std::mutex pageMu_;
  std::shared_ptr<Page> page_;
  std::shared_ptr<SingleInstance> instance_;

  std::atomic<bool> asleep_{false};
  std::mutex energyMu_;
  std::condition_variable energyCv_;
  uint64_t energyGen_ = 0;

  std::unique_ptr<JunkStore> junk_;
  std::mutex sweepMu_;
  std::condition_variable sweepCv_;
  bool sweepToken_ = false;
  // Shadow fetches and clipboard sends; waited for before the app goes.
  core::TaskGroup pulls_;
  core::TaskGroup sends_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> quitting_{false};
  std::vector<std::thread> loops_;

  // Ends the work started on the node for the page (the connect-by-code job) when the app
  // goes away.
  core::Context jobs_ = core::Context::background();
  core::Context::CancelFn cancelJobs_;
  ConnectJob connectJob_;
};

}  // namespace app
