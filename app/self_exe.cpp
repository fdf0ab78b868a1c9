#include "app/self_exe.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace app {

p2p::Result<std::string> executablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return p2p::fail(p2p::ErrorKind::kNotFound, "cannot find executable path");
  std::string path(buf, static_cast<size_t>(n));
  // A program replaced on disk while running (an update) is reported with this suffix; the
  // new file sits at the same path.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

p2p::Status spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    return p2p::fail(p2p::ErrorKind::kInternal, "start " + path + ": " + std::strerror(rc));
  }
  // Reaped when it ends, so a long-lived parent leaves no zombie behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

p2p::Status relaunchSelf() {
  auto exe = executablePath();
  if (!exe) return p2p::fail(exe.error());
  return spawnDetached(*exe);
}

}  // namespace app
