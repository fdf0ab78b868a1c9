// The clipboard monitor: while some paired device is connected it looks at the clipboard
// every 800 ms; each new item is kept in the junk drawer and sent to the devices whose
// switch is on. Local files go inline up to 47 MiB in all and are offered beyond that.
#include <sys/stat.h>

#include <filesystem>

#include "app/app.hpp"
#include "app/clip_files.hpp"
#include "core/base/statefile.hpp"

namespace app {

namespace {

constexpr auto kClipPoll = std::chrono::milliseconds(800);
constexpr auto kIdleLook = std::chrono::seconds(30);

std::vector<std::string> fileNames(const std::vector<core::ClipFile>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  return names;
}

core::ClipboardItem filesItem(std::vector<core::ClipFile> files) {
  core::ClipboardItem item;
  item.kind = "files";
  item.files = std::move(files);
  return item;
}

}  // namespace

void App::clipPollLoop() {
  uint64_t seen = energySeen();
  while (!stopping()) {
    if (!active()) {
      idleWait(kIdleLook, seen);
      continue;
    }
    // What is on the clipboard already when a device comes is not sent; a write of our own
    // made while nothing was connected is in that count too.
    const int64_t now = opts_.platform->clipChangeCount();
    {
      std::lock_guard lock(mu_);
      lastClipSeq_ = now;
      suppressNextClip_ = false;
    }
    auto next = std::chrono::steady_clock::now();
    while (!stopping() && active()) {
      next += kClipPoll;
      {
        std::unique_lock lock(energyMu_);
        energyCv_.wait_until(lock, next, [&] { return stopping(); });
      }
      if (stopping()) break;
      onClipboardChanged();
    }
  }
}

void App::onClipboardChanged() {
  const int64_t seq = opts_.platform->clipChangeCount();
  {
    std::lock_guard lock(mu_);
    if (seq != 0 && seq == lastClipSeq_) return;
    lastClipSeq_ = seq;
  }
  doClipboardChanged();
}

bool App::anySharingPeer() {
  const auto paired = node_->ListPaired();
  std::lock_guard lock(mu_);
  for (const auto& d : paired) {
    if (!d.Connected) continue;
    auto it = clipPeers_.find(d.ID.toBase58());
    if (it != clipPeers_.end() && it->second) return true;
  }
  return false;
}

int64_t App::junkTTL() const { return cfg_.ttlHours > 0 ? cfg_.ttlHours : 24; }

void App::doClipboardChanged() {
  if (node_->Paused()) return;
  appSettings cfg;
  int64_t ttl = 0;
  {
    std::lock_guard lock(mu_);
    if (suppressNextClip_) {
      suppressNextClip_ = false;
      return;
    }
    cfg = cfg_;
    ttl = junkTTL();
  }
  const bool share = !cfg.shareOff && !node_->ClipboardPaused() && anySharingPeer();
  Platform& pf = *opts_.platform;
  if (pf.clipConcealed()) return;

  if (auto paths = pf.clipFilePaths(); !paths.empty()) {
    if (!cfg.captureOff) captureLocalFiles(paths, ttl);
    if (share) sendFiles(paths);
    return;
  }
  if (auto png = pf.clipImagePNG(); png && !png->empty()) {
    if (!cfg.captureOff && !cfg.imagesOff) junk_->AddImagePNG(std::string(kLocalOrigin), *png, ttl);
    if (!share) return;
    const std::string key = imgKey(*png);
    {
      std::lock_guard lock(mu_);
      if (key == lastSentImgKey_) return;
      lastSentImgKey_ = key;
    }
    core::ClipboardItem item;
    item.kind = "image";
    item.data.assign(png->begin(), png->end());
    const ClipDescription d = describeClip("image", "", {}, opts_.demo);
    logTransfer("sent", "", "", "Sent " + d.text, "image", 0);
    shareInBackground(std::move(item));
    return;
  }
  auto text = pf.clipboardText();
  if (!text) return;
  if (!cfg.captureOff) junk_->AddText(std::string(kLocalOrigin), *text, ttl);
  if (!share) return;
  {
    std::lock_guard lock(mu_);
    if (*text == lastSentClip_) return;
    lastSentClip_ = *text;
  }
  const ClipDescription d = describeClip("text", *text, {}, opts_.demo);
  logTransfer("sent", "", "", "Sent " + d.text, "text", 0);
  core::ClipboardItem item;
  item.kind = "text";
  item.text = std::move(*text);
  shareInBackground(std::move(item));
}

void App::captureLocalFiles(const std::vector<std::string>& paths, int64_t ttl) {
  const std::string folder = core::joinPath(junk_->dir(), "local-" + newID());
  if (::mkdir(folder.c_str(), 0755) != 0) return;
  const std::vector<std::string> names = copyPaths(paths, folder);
  if (names.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return;
  }
  junk_->AddFiles(std::string(kLocalOrigin), folder, names, ttl);
}

void App::sendFiles(const std::vector<std::string>& paths) {
  if (clipPathsSize(paths) > kClipInlineLimit) {
    sendShadows(paths);
    return;
  }
  auto files = buildClipFiles(paths);
  if (!files) return;
  const ClipDescription d = describeClip("files", "", fileNames(*files), opts_.demo);
  logTransfer("sent", "", "", "Sent " + d.text, "files", d.fileCount);
  shareInBackground(filesItem(std::move(*files)));
}

void App::sendShadows(const std::vector<std::string>& paths) {
  std::vector<core::ClipFile> files;
  for (const auto& p : paths) {
    auto offer = node_->OfferFile(p);
    if (!offer) continue;
    core::ClipFile f;
    f.name = offer->name;
    f.isDir = offer->isDir;
    f.id = offer->id;
    f.size = offer->size;
    files.push_back(std::move(f));
  }
  if (files.empty()) return;
  const ClipDescription d = describeClip("files", "", fileNames(files), opts_.demo);
  logTransfer("sent", "", "", "Offered " + d.text + " (large — sent on demand)", "files",
              d.fileCount);
  shareInBackground(filesItem(std::move(files)));
}

void App::shareInBackground(core::ClipboardItem item) {
  item.unix =
      std::chrono::duration_cast<std::chrono::seconds>(opts_.clock->wallNow().time_since_epoch())
          .count();
  sends_.spawn([this, item = std::move(item)] { shareClip(item); });
}

void App::shareClip(const core::ClipboardItem& item) {
  const auto paired = node_->ListPaired();
  std::vector<std::string> to;
  {
    std::lock_guard lock(mu_);
    for (const auto& d : paired) {
      const std::string id = d.ID.toBase58();
      auto it = clipPeers_.find(id);
      if (d.Connected && it != clipPeers_.end() && it->second) to.push_back(id);
    }
  }
  // The node's log has what went wrong with each.
  for (const auto& id : to) (void)node_->ShareClipboardTo(id, item);
}

}  // namespace app
