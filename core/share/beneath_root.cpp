#include "core/share/beneath_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "core/share/shared_folder.hpp"

namespace core {

namespace {

// Links followed while resolving one path before it counts as a loop (the kernel's limit).
constexpr int kMaxLinks = 40;
// openat2 answers EAGAIN when a rename races with a ".." walk; such races end quickly.
constexpr int kMaxRaceRetries = 16;

int sysOpenat2(int dirfd, const std::string& path, const open_how& how) {
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno == EAGAIN && tries < kMaxRaceRetries) continue;
    return -1;
  }
}

std::vector<std::string> splitElements(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) out.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> confineLexically(std::string_view root, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  // Joining to the root makes every further leading "/" a mere repeated separator.
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string inner = cleanPath(rel);
  if (inner != ".." && inner.rfind("../", 0) != 0) return inner;
  // A path may climb out and come back in by the root's own name ("../Docs/x" in Docs);
  // judge it the way the joined path reads.
  return insideRoot(root.empty() ? std::string(".") : cleanPath(root),
                    cleanPath(std::string(root) + "/" + std::string(rel)));
}

std::pair<std::string, std::string> splitParent(const std::string& inner) {
  const size_t slash = inner.rfind('/');
  if (slash == std::string::npos) return {".", inner};
  return {inner.substr(0, slash), inner.substr(slash + 1)};
}

std::optional<std::string> insideRoot(const std::string& root, const std::string& path) {
  if (path == root) return std::string(".");
  if (root == "/") {
    if (path.size() > 1 && path.front() == '/') return path.substr(1);
    return std::nullopt;
  }
  if (root == ".") {
    if (path.empty() || path.front() == '/' || path == ".." || path.rfind("../", 0) == 0) {
      return std::nullopt;
    }
    return path;
  }
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

SysResult<std::string> resolveLinks(const std::string& root, const std::string& inner) {
  std::string resolved = root.empty() ? std::string(".") : root;
  std::deque<std::string> todo;
  for (auto& el : splitElements(inner)) todo.push_back(std::move(el));
  int links = 0;
  while (!todo.empty()) {
    std::string el = std::move(todo.front());
    todo.pop_front();
    if (el == ".") continue;
    if (el == "..") {
      resolved = cleanPath(resolved + "/..");
      continue;
    }
    std::string next = joinPath(resolved, el);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return tl::unexpected(errno);
      // Nothing below a missing element can be a link; the rest reads as it stands.
      for (const auto& rest : todo) next = joinPath(next, rest);
      return cleanPath(next);
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return tl::unexpected(ELOOP);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return tl::unexpected(errno);
    if (static_cast<size_t>(n) >= sizeof buf) return tl::unexpected(ENAMETOOLONG);
    const std::string_view target(buf, static_cast<size_t>(n));
    if (!target.empty() && target.front() == '/') resolved = "/";
    auto elements = splitElements(target);
    todo.insert(todo.begin(), elements.begin(), elements.end());
  }
  return resolved;
}

SysResult<BeneathRoot> BeneathRoot::open(const std::string& root) {
  if (root.empty()) return tl::unexpected(ENOENT);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = sysOpenat2(AT_FDCWD, root, how);
  if (fd < 0) return tl::unexpected(errno == ELOOP ? EACCES : errno);
  return BeneathRoot(root, UniqueFd(fd));
}

SysResult<UniqueFd> BeneathRoot::openBeneath(const std::string& inner, int flags,
                                             mode_t mode) const {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = sysOpenat2(fd_.get(), inner, how);
  if (fd >= 0) return UniqueFd(fd);
  if (errno != EXDEV && errno != ELOOP) return tl::unexpected(errno);
  // EXDEV: an absolute link, or a walk that would leave the root. ELOOP: a link loop, or a
  // magic link. Resolve by hand and give the kernel a link-free path when it stays inside;
  // the second open is again confined, so a swap in between cannot lead out.
  auto resolved = resolveLinks(path_, inner);
  if (!resolved) return tl::unexpected(EACCES);
  auto within = insideRoot(path_, *resolved);
  if (!within) return tl::unexpected(EACCES);
  fd = sysOpenat2(fd_.get(), *within, how);
  if (fd >= 0) return UniqueFd(fd);
  return tl::unexpected(errno == EXDEV || errno == ELOOP ? EACCES : errno);
}

int BeneathRoot::refuseOutsideLink(int parentFd, const std::string& leaf,
                                   const std::string& inner) const {
  struct stat st {};
  if (::fstatat(parentFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISLNK(st.st_mode)) return 0;
  auto fd = openBeneath(inner, O_PATH);
  return !fd && fd.error() == EACCES ? EACCES : 0;
}

}  // namespace core
