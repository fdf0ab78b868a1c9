// The page snapshot, the live figures and the pushes into the page.
#include "app/app.hpp"
#include "core/base/build_settings.hpp"
#include "core/demo/demo_devices.hpp"
#include "core/status/status.hpp"

namespace app {

namespace {

int64_t unixNow(const core::TimeSource& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch())
      .count();
}

// Disconnected devices are skipped, so the result is 0 when none is connected, whatever their last
// beats were.
int64_t newestBeat(const std::vector<core::PairedDevice>& devices) {
  int64_t newest = 0;
  for (const auto& d : devices) {
    if (d.Connected) newest = std::max(newest, d.LastBeatUnix);
  }
  return newest;
}

// The page's row of a paired or a made-up device (both records name their fields alike).
template <class Device>
uiDevice deviceRow(const Device& d, std::string id, bool clipShare) {
  // Filled by position, so the order must follow uiDevice's fields; swapping two of the same type,
  // such as RateIn and RateOut, would still compile.
  return {std::move(id), d.Name,    d.Connected, d.OverLAN, d.Relayed, d.IP,
          d.Transport,   d.Confirm, clipShare,   d.Paused,  d.Version, d.LastBeatUnix,
          d.RateIn,      d.RateOut, d.TotalIn,   d.TotalOut};
}

// The bases are added to the totals while the rates pass unchanged: totalIn 500 with baseIn 2000
// gives 2500.
uiActivity activityFrom(const p2p::BandwidthStats& bw, int64_t baseIn, int64_t baseOut) {
  return {static_cast<int64_t>(bw.totalIn) + baseIn, static_cast<int64_t>(bw.totalOut) + baseOut,
          bw.rateIn, bw.rateOut};
}

}  // namespace

// Each lock is held just long enough to copy what it guards, so the parts of one snapshot may come
// from slightly different moments.
uiState App::snapshot() {
  uiState s;
  s.connect = {connectJob_.Busy(), connectJob_.Err()};
  const auto paired = node_->ListPaired();
  bool anyConnected = false;
  std::string name = "your Mac";
  std::map<std::string, bool> clip;
  {
    std::lock_guard lock(mu_);
    clip = clipPeers_;
  }
  auto clipOn = [&](const std::string& id) {
    auto it = clip.find(id);
    // A device without an entry counts as not sharing the clipboard.
    return it != clip.end() && it->second;
  };
  for (const auto& d : paired) {
    const std::string id = d.ID.toBase58();
    s.devices.push_back(deviceRow(d, id, clipOn(id)));
    if (d.Connected) {
      anyConnected = true;
      // The last connected device with a name wins and an unnamed one keeps the earlier name: "A",
      // "", "B" gives "B", and "A", "" gives "A".
      if (!d.Name.empty()) name = d.Name;
    }
  }
  int64_t newest = newestBeat(paired);
  // The made-up devices of demo mode; a connected one names the status even unnamed.
  for (const auto& d :
       opts_.demo ? core::DemoDevices(opts_.clock->wallNow()) : std::vector<core::DemoDevice>{}) {
    s.devices.push_back(deviceRow(d, d.ID, clipOn(d.ID)));
    if (d.Connected) {
      anyConnected = true;
      name = d.Name;
      newest = std::max(newest, d.LastBeatUnix);
    }
  }
  s.junk = junk_->Snapshot();
  s.activity = activityFrom(node_->host().bandwidth().totals(), baseIn_, baseOut_);
  {
    std::lock_guard lock(mu_);
    s.settings = cfg_;
    s.code = code_;
    for (const auto& f : folders_) {
      // The page gets the folder's path as maskPath() returns it, not the stored one.
      s.folders.push_back({f.ID, f.Name, maskPath(f.Path), f.RW});
    }
  }
  s.demo = opts_.demo;
  const bool pairingOpen = node_->PairingOpen();
  const bool paused = node_->Paused();
  // Has to run after both lists are filled, since it takes their sizes; the made-up devices count
  // too.
  const core::StatusText st =
      core::ComputeStatus(anyConnected, name, pairingOpen, paused,
                          static_cast<int>(s.folders.size()), static_cast<int>(s.devices.size()));
  s.status = {anyConnected, pairingOpen, paused, st.tone, st.word, st.line, st.summary};
  s.version = std::string(core::build::kAppVersion);
  s.startup = opts_.platform->startupEnabled();
  s.beat = beatText(newest, unixNow(*opts_.clock));
  {
    std::lock_guard lock(updateMu_);
    s.update = update_;
  }
  s.events = activity_.recentEvents();
  s.historyStart = activity_.historyStart();
  for (const auto& p : node_->PendingConfirmations()) {
    s.pending.push_back({p.ID.toBase58(), p.Name, p.Confirm, p.Version});
  }
  s.clipPaused = node_->ClipboardPaused();
  s.clipState = clipState();
  return s;
}

void App::evalJS(std::string script) {
  std::shared_ptr<Page> page;
  {
    std::lock_guard lock(pageMu_);
    page = page_;
  }
  // Called outside pageMu_ through a shared pointer of our own, so the page stays alive during the
  // call even if page_ is replaced meanwhile. Without a page the script is dropped.
  if (page) page->evalJS(std::move(script));
}

void App::pushState() { evalJS(callbackScript("ovOnState", dumpCompact(toJson(snapshot())))); }

void App::toast(const std::string& message) {
  // Dumped as JSON, the text becomes a quoted literal with its own quotes and line breaks escaped,
  // so it cannot break the script.
  evalJS(callbackScript("ovToast", dumpCompact(ojson(message))));
}

void App::pushLive() {
  const p2p::BandwidthStats bw = node_->host().bandwidth().totals();
  const auto paired = node_->ListPaired();
  livePayload p;
  for (const auto& d : paired) {
    if (!d.Connected) continue;
    // Created at the first connected device, so devRates stays unset, rather than an empty list,
    // when none is connected.
    if (!p.devRates) p.devRates.emplace();
    p.devRates->push_back({d.ID.toBase58(), d.RateIn, d.RateOut, d.TotalIn, d.TotalOut});
  }
  p.activity = activityFrom(bw, baseIn_, baseOut_);
  p.beat = beatText(newestBeat(paired), unixNow(*opts_.clock));
  // The throughput history is fed from here too, so it keeps growing even when there is no page to
  // take the push below.
  activity_.sampleThroughput(node_->ListPaired(), bw.rateIn, bw.rateOut);
  activity_.persist();
  evalJS(callbackScript("ovLive", dumpCompact(toJson(p))));
}

void App::startLoops() {
  loops_.emplace_back([this] { liveLoop(); });
  loops_.emplace_back([this] { junkSweepLoop(); });
  loops_.emplace_back([this] { clipPollLoop(); });
}

void App::liveLoop() {
  uint64_t seen = energySeen();
  while (!stopping()) {
    if (active()) {
      // Every second while something is connected.
      auto next = std::chrono::steady_clock::now();
      while (!stopping() && active()) {
        pushLive();
        // The deadline moves on from the previous one, not from the current time, so the time
        // spent pushing does not add up: after a push of 200 ms the wait lasts 800 ms.
        next += std::chrono::seconds(1);
        std::unique_lock lock(energyMu_);
        // Stopping is the one condition that ends this wait early; a change of active() is noticed
        // when the wait ends, about a second later at most.
        energyCv_.wait_until(lock, next, [&] { return stopping(); });
      }
      continue;
    }
    // Pushing before the wait gives the page fresh figures as soon as active() turns false,
    // instead of after the idle pause.
    pushLive();
    idleWait(std::chrono::seconds(30), seen);
  }
}

}  // namespace app
