// The shared-folder list: naming, adding, removing, switching access, and handing it to
// the node.
#include "app/folders.hpp"

#include <set>

#include "app/app.hpp"
#include "core/base/text.hpp"
#include "core/demo/demo_masks.hpp"

namespace app {

// Trailing slashes go first so that the last remaining slash marks the final element:
// "/srv/media//" becomes "/srv/media" and gives "media". The root path is stripped to nothing and
// falls back to "Folder".
std::string shareDisplayName(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "/") return "Folder";
  return last;
}

std::string uniqueFolderName(const std::string& name, const std::vector<std::string>& taken) {
  std::set<std::string> lower;
  for (const auto& t : taken) lower.insert(core::asciiLower(t));
  if (!lower.contains(core::asciiLower(name))) return name;
  // Candidates are compared without regard to case too, so "Docs" with "docs" and "DOCS (2)" taken
  // becomes "Docs (3)". The loop ends because `taken` is finite.
  for (int n = 2;; ++n) {
    std::string candidate = name + " (" + std::to_string(n) + ")";
    if (!lower.contains(core::asciiLower(candidate))) return candidate;
  }
}

std::string App::maskPath(const std::string& path) const {
  return opts_.demo ? core::DemoMaskPath(path) : path;
}

std::vector<folder> App::folders() const {
  std::lock_guard lock(mu_);
  return folders_;
}

std::vector<core::SharedFolder> App::sharesFromModel() const {
  std::vector<core::SharedFolder> shares;
  std::lock_guard lock(mu_);
  for (const auto& f : folders_) shares.push_back({f.Name, f.Path, f.RW, nullptr});
  return shares;
}

// Takes mu_ itself through sharesFromModel, so callers close their own lock scope first. The node
// gets a copy of the list, and no lock is held here while it is called.
void App::pushShares() {
  node_->SetShares(sharesFromModel());
  saveState();
  pushState();
}

void App::addFolderPath(const std::string& path, bool rw) {
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    // The duplicate check and the insertion share one lock, so two calls cannot both add the same
    // path. A repeat returns before pushShares and leaves the existing entry's access unchanged.
    for (const auto& f : folders_) {
      if (f.Path == path) return;  // already shared
      names.push_back(f.Name);
    }
    folders_.push_back({newID(), uniqueFolderName(shareDisplayName(path), names), path, rw});
  }
  pushShares();
}

void App::addFolder(bool rw) {
  auto picked = opts_.platform->pickFolder();
  if (!picked) return;
  std::string path(core::trimSpace(*picked));
  if (path.empty()) return;
  addFolderPath(path, rw);
}

void App::removeFolder(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(folders_, [&](const folder& f) { return f.ID == id; });
  }
  pushShares();
}

void App::setFolderRW(const std::string& id, bool rw) {
  {
    std::lock_guard lock(mu_);
    for (auto& f : folders_) {
      if (f.ID == id) f.RW = rw;
    }
  }
  pushShares();
}

}  // namespace app
