// The clipboard switches of the app: the global pause, the per-device sharing map, the
// single switch of the tray and the page; received items and transfer progress.
#include "app/app.hpp"
#include "app/clip_files.hpp"
#include "core/base/statefile.hpp"

namespace app {

std::string App::clipState() {
  if (node_->ClipboardPaused()) return "paused";
  const auto paired = node_->ListPaired();
  std::lock_guard lock(mu_);
  for (const auto& d : paired) {
    auto it = clipPeers_.find(d.ID.toBase58());
    if (it != clipPeers_.end() && it->second) return "on";
  }
  return "off";
}

void App::setClipPaused(bool paused) {
  if (paused != node_->ClipboardPaused()) {
    node_->SetClipboardPaused(paused);
    if (paused) {
      logTransfer("paused", "", "",
                  "Paused clipboard sharing — nothing is sent or accepted until you resume", "", 0);
    } else {
      logTransfer("resumed", "", "", "Resumed clipboard sharing", "", 0);
    }
    saveState();
  }
  pushState();
}

void App::setClipShare(const std::string& id, bool on) {
  {
    std::lock_guard lock(mu_);
    clipPeers_[id] = on;
  }
  saveState();
}

void App::setClipOn(bool on) {
  if (on) {
    const auto paired = node_->ListPaired();
    bool anyConnected = false;
    for (const auto& d : paired) anyConnected = anyConnected || d.Connected;
    bool added = false;
    {
      std::lock_guard lock(mu_);
      bool anyOn = false;
      for (const auto& d : paired) {
        auto it = clipPeers_.find(d.ID.toBase58());
        anyOn = anyOn || (it != clipPeers_.end() && it->second);
      }
      if (!anyOn) {
        for (const auto& d : paired) {
          if (anyConnected && !d.Connected) continue;
          clipPeers_[d.ID.toBase58()] = true;
          added = true;
        }
      }
    }
    if (added) saveState();
  }
  setClipPaused(!on);
}

void App::onReceiveClip(const core::ClipboardItem& item) {
  const std::string origin = item.from.empty() ? "your Mac" : item.from;
  int64_t ttl = 0;
  {
    std::lock_guard lock(mu_);
    ttl = junkTTL();
  }
  if (item.kind == "text" && !item.text.empty()) {
    junk_->AddText(origin, item.text, ttl);
  } else if (item.kind == "files") {
    std::vector<core::ClipFile> inline_;
    for (const auto& f : item.files) {
      if (!f.id.empty() && f.data.empty()) {
        junk_->AddShadow(origin, item.fromPeer, f.id, f.name, f.size, f.isDir, ttl);
      } else {
        inline_.push_back(f);
      }
    }
    if (!inline_.empty()) {
      const std::string dir = core::joinPath(junk_->dir(), receivedDirName(origin, newID()));
      if (auto names = saveReceivedFiles(inline_, dir)) {
        junk_->AddFiles(origin, dir, *names, ttl);
        junk_->markXfer(false, "sent");
      }
    }
  } else if (item.kind == "image" && !item.data.empty()) {
    junk_->AddImagePNG(
        origin, std::string_view(reinterpret_cast<const char*>(item.data.data()), item.data.size()),
        ttl);
    junk_->markXfer(false, "sent");
  }

  std::vector<std::string> names;
  for (const auto& f : item.files) names.push_back(f.name);
  const ClipDescription d = describeClip(item.kind, item.text, names, opts_.demo);
  logTransfer("received", "", origin, "Received " + d.text, d.category, d.fileCount);
  if (opts_.demo) {
    opts_.platform->notify("OV Pylon", "Something arrived. Open the Pylon to see it.");
  } else {
    opts_.platform->notify("Clipboard from " + origin, d.text);
  }
  pushState();
}

void App::onTransfer(const core::TransferProgress& p) {
  ojson j{{"peer", p.Peer.toBase58()}, {"name", p.Name}, {"dir", p.Dir}, {"sent", p.Sent},
          {"total", p.Total},          {"done", p.Done}, {"ok", p.OK}};
  evalJS(callbackScript("ovTransfer", dumpCompact(j)));
  if (p.Dir == "send") junk_->markXfer(true, !p.Done ? "sending" : p.OK ? "sent" : "failed");
}

}  // namespace app
