/*
 * Builds the app around its node, connects the two and takes them apart in a fixed order. The
 * constructor copies the stored state into members and fills in defaults; start() registers the
 * callbacks and loads the activity log before sharing begins, so early events find their handlers
 * in place. currentState() gathers the persistent fields back from the members and the node, and
 * saveState() writes them. The destructor stops the loops, then the background work, and closes
 * the node while the members its callbacks use still exist.
 */
#include "app/app.hpp"

#include "core/base/build_settings.hpp"
#include "core/base/secure_random.hpp"
#include "core/base/statefile.hpp"
#include "core/log/filelog.hpp"
#include "core/pairing/codes.hpp"
#include "p2p/base/encoding.hpp"

namespace app {

// Nine random bytes encode to exactly 12 base64 characters, so no padding is needed, and the URL
// alphabet keeps "+" and "/" out of the ID.
std::string newID() {
  uint8_t raw[9];
  if (!core::secureRandom(raw)) {
    // The kernel's generator does not fail on Linux; a failure here is a broken system.
    std::abort();
  }
  return p2p::base64Encode(p2p::BytesView(raw, sizeof raw), p2p::Base64Alphabet::kUrl, false);
}

App::App(AppOptions opts, std::unique_ptr<core::Node> node, const appState& st)
    : opts_(std::move(opts)),
      node_(std::move(node)),
      baseIn_(st.bytesIn),
      baseOut_(st.bytesOut),
      startedAt_(std::chrono::steady_clock::now()),
      activity_(core::joinPath(opts_.stateDir, "activity.json"), opts_.clock) {
  // Must come before the junk store is built, which is given this clock. The activity log above
  // may have received null and falls back to the real clock itself.
  if (!opts_.clock) opts_.clock = core::realTimeSource();
  cfg_ = st.settings;
  for (const auto& id : st.clipPeers) clipPeers_[id] = true;
  junk_ = std::make_unique<JunkStore>(opts_.stateDir, opts_.clock, opts_.junkBadgeLinger);
  // Folder IDs are new in each run and are not saved, so an ID from an earlier run matches
  // nothing.
  for (const auto& f : st.folders) folders_.push_back({newID(), f.name, f.path, f.rw});
  if (!opts_.closeNode) opts_.closeNode = [n = node_.get()] { n->Close(); };
  std::tie(jobs_, cancelJobs_) = core::Context::background().withCancel();
  if (!opts_.reconnectPinned) {
    opts_.reconnectPinned = [n = node_.get()] { n->ReconnectPinned(core::Context::background()); };
  }
  if (!opts_.reconnectAll) {
    opts_.reconnectAll = [n = node_.get()] { n->ReconnectAll(core::Context::background()); };
  }
}

App::~App() {
  // Set before the nudges, so that a loop woken by them already finds the app stopping.
  stopping_ = true;
  nudgeEnergy();
  nudgeJunkSweep();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  // Cancelled before connectJob_.wait(), which could otherwise last as long as the job's search,
  // 45 s by default.
  cancelJobs_();
  updateTasks_.closeAndWait();
  connectJob_.wait();
  pulls_.closeAndWait();
  // The handler set in start() calls into this object, so it is removed before the members go.
  junk_->setOnChange({});
  // The node's observers call into this object from its threads; they end with the node,
  // before any member they use goes away.
  node_->Close();
  // Sends still waiting for a receipt end with the node.
  sends_.closeAndWait();
}

p2p::Status App::start(const appState& st) {
  node_->SetVersion(std::string(core::build::kAppVersion));
  node_->SetProduct(std::string(core::build::kProduct));
  node_->SetOnConnectionChange([this] {
    noteConnectionChanges();
    pushState();
    nudgeEnergy();
  });
  node_->SetOnClipboard([this](const core::ClipboardItem& item) { onReceiveClip(item); });
  node_->SetOnTransferProgress([this](const core::TransferProgress& p) { onTransfer(p); });
  node_->SetOnUpdateNotice(
      [this](const std::string& latest, const std::string& current, const std::string& notes,
             const std::string& url) { onUpdateNotice(latest, current, notes, url); });
  junk_->setOnChange([this] {
    pushState();
    nudgeJunkSweep();
  });
  opts_.platform->registerCallbacks(PlatformCallbacks{
      // The desktop holds the machine awake until this returns: what a sleep might lose is
      // written first.
      .willSleep =
          [this] {
            setAsleep(true);
            saveState();
            activity_.persist();
          },
      .didWake = [this] { setAsleep(false); },
      .volumeMounted =
          [this](const std::string& path) {
            // Runs as an update task, so the platform's callback returns at once and the
            // destructor still waits for the work.
            inUpdateTask([this, path] { handleVolumeMount(path); });
          },
      .clipState =
          [this] {
            const std::string s = clipState();
            return s == "on" ? 0 : s == "paused" ? 1 : 2;
          },
      .toggleClip = [this] { std::thread([this] { setClipOn(clipState() != "on"); }).detach(); },
      .quit = [this] { quitNow(); },
  });
  activity_.load();

  // A stored code is reused only when it still has the form of a code, and never at the
  // start of a new demo session; it is handed over exactly as stored.
  std::string code;
  if (core::normalizeCode(st.code).size() == 12 && !opts_.newDemoSession) code = st.code;
  auto r = node_->StartSharingWithCode(sharesFromModel(), code);
  if (!r) return p2p::fail(r.error());
  {
    std::lock_guard lock(mu_);
    // The code in force is the one the node returns, which need not be the stored one.
    code_ = *r;
  }
  if (st.paused) node_->Pause();
  node_->SetClipboardPaused(st.clipPaused);
  if (opts_.checkUpdateAtStart && opts_.fetchLatest) {
    inUpdateTask([this] { checkForUpdate(false); });
  }
  return {};
}

void App::attachPage(std::shared_ptr<Page> page) {
  std::lock_guard lock(pageMu_);
  page_ = std::move(page);
}

void App::attachInstance(std::shared_ptr<SingleInstance> instance) {
  std::lock_guard lock(pageMu_);
  instance_ = std::move(instance);
}

core::legal::Place App::legalPlace() const {
  // Uses the real state directory even in demo mode, so both modes share one set of legal records.
  return {.stateDir = opts_.realStateDir,
          .mainAppRecord = opts_.mainAppLegalRecord.empty() ? core::legal::mainAppRecordPath()
                                                            : opts_.mainAppLegalRecord};
}

std::string App::code() const {
  std::lock_guard lock(mu_);
  return code_;
}

appSettings App::settings() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

appState App::currentState() {
  const p2p::BandwidthStats bw = node_->host().bandwidth().totals();
  appState st;
  std::lock_guard lock(mu_);
  for (const auto& [id, on] : clipPeers_) {
    // Only switches that are on are stored; the constructor sets each listed ID to true, and an
    // absent one means off.
    if (on) st.clipPeers.push_back(id);
  }
  for (const auto& f : folders_) st.folders.push_back({f.Name, f.Path, f.RW});
  st.paused = node_->Paused();
  st.clipPaused = node_->ClipboardPaused();
  st.version = 1;
  st.code = code_;
  // The node's totals are added to the constant totals loaded at start, so repeated saves don't
  // count twice: 1000 stored and 200 so far gives 1200 at each save until more is transferred.
  st.bytesIn = static_cast<int64_t>(bw.totalIn) + baseIn_;
  st.bytesOut = static_cast<int64_t>(bw.totalOut) + baseOut_;
  st.settings = cfg_;
  return st;
}

// Call it without holding mu_: currentState() locks that mutex, which is not recursive.
void App::saveState() {
  if (!writeState(opts_.stateDir, currentState())) {
    core::dlog("app: couldn't write the state file (will retry at the next change)");
  }
}

}  // namespace app
