// Installing an update from a release archive: picked by the user, or found at the root of a
// newly mounted volume.
#include <unistd.h>

#include <thread>

#include "app/app.hpp"
#include "app/self_exe.hpp"
#include "core/base/build_settings.hpp"
#include "core/log/filelog.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// Takes a release archive from the user's choice or a mounted volume to the detached helper. Both
// routes find the installed tree, have prepareArchive check and unpack the archive, claim
// installing_, call handOver and then schedule the quit. The quit must follow a successful
// hand-over, because the helper waits for this process to end before it swaps the trees.
constexpr std::string_view kLooseBinary =
    "updating needs the Pylon to run from its installed place (not a loose binary)";

std::string appVersion() { return std::string(core::build::kAppVersion); }

}  // namespace

// An empty result means no installed tree was found, and both install routes stop on it.
std::string App::installedTree() const {
  std::string exe = opts_.executable;
  if (exe.empty()) {
    auto e = executablePath();
    if (!e) return {};
    exe = *e;
  }
  return installedTreeOf(exe);
}

std::vector<core::updatesig::VerifyKey> App::updateKeys() const {
  return opts_.updateKeys ? *opts_.updateKeys : core::updatesig::Keys();
}

std::string App::updateTmp() const {
  return opts_.updateTmpDir.empty() ? updateTmpDir() : opts_.updateTmpDir;
}

// The helper judges the new version by a listening socket at this path, so a wrong path would make
// it roll back a working update. The running instance's path is preferred, read under pageMu_;
// without one it is derived from the temporary folder.
p2p::Status App::handOver(const PreparedUpdate& update, const std::string& tree) {
  std::string socket;
  {
    std::lock_guard lock(pageMu_);
    if (instance_) socket = instance_->socketPath();
  }
  if (socket.empty()) socket = SingleInstance(updateTmp()).socketPath();
  HelperLaunch launch{.source = update.tree,
                      .dest = tree,
                      .socket = socket,
                      .tmpDir = updateTmp(),
                      .parentPid = static_cast<int>(::getpid())};
  // After a successful start the unpacked folder is the helper's to remove; after a failed one
  // nobody else would, so it is deleted here.
  auto st = opts_.startHelper ? opts_.startHelper(launch) : startHelper(launch);
  if (!st) {
    std::error_code ec;
    fs::remove_all(update.dir, ec);
  }
  return st;
}

void App::inUpdateTask(std::function<void()> fn) { updateTasks_.spawn(std::move(fn)); }

void App::quitForUpdate() {
  // The delay sits inside the spawned task, not in the caller.
  updateTasks_.spawn([this] {
    std::this_thread::sleep_for(opts_.updateQuitDelay);
    if (opts_.updateQuit) {
      opts_.updateQuit();
    } else {
      quitNow();
    }
  });
}

p2p::Status App::updateFromArchive(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return p2p::fail(p2p::ErrorKind::kNotFound, "that release archive could not be found");
  }
  const std::string tree = installedTree();
  if (tree.empty()) return p2p::fail(p2p::ErrorKind::kUnavailable, std::string(kLooseBinary));
  auto prepared = prepareArchive(path, updateKeys(), updateTmp());
  if (!prepared) {
    core::ilog("update: REFUSED archive %s — %v (staying on %s)",
               fs::path(path).filename().string(), prepared.error(), appVersion());
    return p2p::fail(p2p::ErrorKind::kPermissionDenied,
                     "that archive isn't a genuine OV Pylon from Orvella, so it wasn't installed");
  }
  // One hand-over at a time, whether picked or found on a volume.
  if (installing_.exchange(true)) {
    // The losing attempt has already unpacked its own folder, and no helper will clean it up.
    fs::remove_all(prepared->dir, ec);
    return p2p::fail(p2p::ErrorKind::kAlreadyExists, "an update is already being installed");
  }
  auto st = handOver(*prepared, tree);
  // Cleared only on failure, so another attempt can follow. After success it stays set, which
  // blocks a second hand-over during the quit delay.
  if (!st) installing_ = false;
  return st;
}

void App::updateFromPickedArchive() {
  auto path =
      opts_.platform->pickFile("Choose a OV Pylon release archive to install", {"*.tar.gz"});
  if (!path) return;
  toast("Checking the update…");
  if (auto st = updateFromArchive(*path); !st) {
    toast("Update failed: " + st.error().message());
    return;
  }
  toast("Installing update — the Pylon will relaunch…");
  quitForUpdate();
}

void App::handleVolumeMount(const std::string& path) {
  // Only an early exit that saves work; the exchange further down is what decides between two
  // attempts running at once.
  if (installing_.load()) return;
  const fs::path volume(path);
  if (volume.filename().string().starts_with(kVerifyDirPrefix)) return;
  // One release archive for this machine, signature beside it, at the volume's root.
  std::error_code ec;
  fs::path candidate;
  std::string version;
  // Errors go through ec, so an unreadable volume ends the loop instead of throwing.
  for (fs::directory_iterator it(volume, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string v = archiveNameVersion(name, core::build::kArch);
    if (v.empty() || !it->is_regular_file(ec)) continue;
    if (!candidate.empty()) return;  // which one is meant is not ours to guess
    candidate = it->path();
    version = v;
  }
  // The version comes from the file name, so an archive named as the same or an older version is
  // dropped before anything is unpacked.
  if (candidate.empty() || !versionNewer(version, core::build::kAppVersion)) return;
  const std::string tree = installedTree();
  if (tree.empty()) return;
  auto prepared = prepareArchive(candidate, updateKeys(), updateTmp());
  if (!prepared) {
    core::ilog("update: REFUSED mounted %s — %v (staying on %s)", candidate.string(),
               prepared.error(), appVersion());
    return;
  }
  if (installing_.exchange(true)) {
    fs::remove_all(prepared->dir, ec);
    return;
  }
  // Nobody asked for this install, so a failure shows no toast; releasing the claim lets a later
  // mount or pick try again.
  if (auto st = handOver(*prepared, tree); !st) {
    installing_ = false;
    return;
  }
  quitForUpdate();
}

}  // namespace app
