// What the page does with a junk drawer entry: copy it back to the clipboard, open it,
// look at it; and the fetch of a shadow entry, which copying one starts.
#include <sys/stat.h>

#include <filesystem>

#include "app/app.hpp"
#include "core/base/statefile.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;

// Large enough for any clipboard image; a larger file is opened instead of copied.
constexpr size_t kMaxCopyImage = size_t{256} << 20;

std::string pulledDir(const std::string& stateDir) {
  return core::joinPath(core::joinPath(stateDir, "pylon-received"), "pulled");
}

// `path` resolves (links followed) to a place inside `root`.
bool inside(const fs::path& path, const std::string& root) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path rel = path.lexically_relative(r);
  return !rel.empty() && *rel.begin() != "..";
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

void App::openJunkPath(const std::string& path) {
  if (path.empty()) return;
  // Stored paths are ours, but the file holding them is not beyond tampering: only what
  // lies in the drawer's folder, or where fetched shadows land, is handed to the desktop.
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec || !(inside(real, junk_->dir()) || inside(real, pulledDir(opts_.stateDir)))) return;
  (void)opts_.platform->openPath(real.string());
}

void App::junkOpen(const std::string& id) {
  if (auto it = junk_->Get(id)) openJunkPath(it->Path);
}

void App::junkCopy(const std::string& id) {
  auto it = junk_->Get(id);
  if (!it) return;
  if (!it->ShadowID.empty()) {
    pullShadow(*it);
    return;
  }
  // Our own write to the clipboard is neither kept again nor shared: the flag is set
  // immediately before each write, and only then.
  auto suppress = [this](const std::string* text) {
    std::lock_guard lock(mu_);
    if (text != nullptr) lastSentClip_ = *text;
    suppressNextClip_ = true;
  };
  if (it->Kind == "text") {
    suppress(&it->Text);
    opts_.platform->setClipboardText(it->Text);
  } else if (it->Kind == "files") {
    if (it->Names.empty()) {
      openJunkPath(it->Path);
      return;
    }
    std::vector<std::string> paths;
    for (const auto& n : it->Names) paths.push_back(core::joinPath(it->Path, n));
    suppress(nullptr);
    opts_.platform->clipWriteFiles(paths);
  } else if (it->Kind == "image") {
    if (it->Path.empty()) return;
    auto png = core::readSmallFile(it->Path, kMaxCopyImage);
    if (!png || png->empty()) {
      openJunkPath(it->Path);
      return;
    }
    suppress(nullptr);
    opts_.platform->clipWriteImagePNG(*png);
  } else {
    openJunkPath(it->Path);
  }
}

ojson App::junkDetail(const std::string& id) {
  auto it = junk_->Get(id);
  if (!it) return ojson{{"kind", ""}};
  // The path is shown to the user: in demo mode it is masked like the folders' paths.
  ojson d{{"kind", it->Kind},   {"origin", it->Origin},   {"text", it->Text},
          {"thumb", it->Thumb}, {"preview", it->Preview}, {"path", maskPath(it->Path)}};
  if (it->Kind == "files") {
    ojson files = ojson::array();
    for (const auto& n : it->Names) {
      bool dir = false;
      int64_t size = 0;
      struct stat st {};
      if (!it->Path.empty() && plainName(n) &&
          ::stat(core::joinPath(it->Path, n).c_str(), &st) == 0) {
        dir = S_ISDIR(st.st_mode);
        size = static_cast<int64_t>(st.st_size);
      }
      files.push_back(ojson{{"name", n}, {"dir", dir}, {"size", size}});
    }
    d["files"] = std::move(files);
  }
  return d;
}

void App::pullShadow(const junkItem& item) {
  if (item.ShadowID.empty() || item.ShadowPeer.empty()) return;
  // A second fetch of the same offer would write into the same partial file.
  if (auto now = junk_->Get(item.ID); !now || now->Xfer == "sending") return;
  junk_->SetShadowState(item.ID, "sending");
  pulls_.spawn([this, item] {
    const std::string dest = pulledDir(opts_.stateDir);
    std::error_code ec;
    fs::create_directories(dest, ec);
    auto [ctx, cancel] = jobs_.withTimeout(std::chrono::hours(12));
    auto path =
        node_->FetchFile(ctx, item.ShadowPeer, item.ShadowID, item.Preview, item.ShadowDir, dest);
    cancel();
    if (path) {
      junk_->CompleteShadow(item.ID, *path);
      return;
    }
    junk_->SetShadowState(item.ID, "shadow");
    opts_.platform->notify("OV Pylon",
                           "Couldn't download " + item.Preview + ": " + path.error().message());
  });
}

}  // namespace app
