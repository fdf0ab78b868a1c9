#include "core/demo/demo_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/base/statefile.hpp"
#include "core/base/text.hpp"

namespace core {
namespace {

std::atomic<bool> gDemoMode{false};

// The marker is a few bytes; anything larger is not ours.
constexpr size_t kMaxMarker = 256;

}  // namespace

void setDemoMode(bool on) { gDemoMode.store(on, std::memory_order_release); }
bool demoMode() { return gDemoMode.load(std::memory_order_acquire); }

bool DemoEnabledFor(const std::string& realStateDir) {
  if (const char* env = std::getenv(std::string(kDemoEnvVar).c_str())) {
    const std::string v = asciiLower(trimSpace(env));
    if (v == "1" || v == "true") return true;
  }
  struct stat st;
  return ::stat(joinPath(realStateDir, kDemoMarkerFile).c_str(), &st) == 0;
}

std::string DemoStateDir(const std::string& realStateDir) {
  const std::string dir = joinPath(realStateDir, kDemoDirName);
  std::error_code ec;
  // create_directories follows the umask; the demo folder is as private as the real one.
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  return dir;
}

p2p::Status SetDemoMarker(const std::string& realStateDir, bool on,
                          std::chrono::system_clock::time_point now) {
  const std::string path = joinPath(realStateDir, kDemoMarkerFile);
  if (on) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return writeFileAtomic(path, std::to_string(ns) + "\n", 0600);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return p2p::fail(
        p2p::Error::fromCode(std::error_code(errno, std::generic_category()), "remove " + path));
  }
  return {};
}

bool DemoNewSession(const std::string& realStateDir, const std::string& demoDir) {
  auto marker = readSmallFile(joinPath(realStateDir, kDemoMarkerFile), kMaxMarker);
  const std::string value = marker ? *marker : "env";
  const std::string sessionPath = joinPath(demoDir, kDemoSessionFile);
  auto session = readSmallFile(sessionPath, kMaxMarker);
  if (session && *session == value) return false;
  // A session file that cannot be written only means the next start counts as new too.
  (void)writeFileAtomic(sessionPath, value, 0600);
  return true;
}

}  // namespace core
