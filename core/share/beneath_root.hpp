// Opening paths below a share root so that nothing outside it can be reached.
//
// The root is opened as a directory handle and every path is resolved from that handle with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): neither ".." nor a link swapped in
// between a check and a use can leave the root. The kernel refuses absolute links outright,
// even those that lead back inside; for those the path is resolved in user space and, when it
// lands inside the root, opened again beneath the root by its resolved form.
//
// Failures are errno values; every escape comes out as EACCES.
//
// Thread-safety: a BeneathRoot belongs to one operation; the free functions are pure apart
// from reading the file system.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace core {

template <class T>
using SysResult = tl::expected<T, int>;  // the errno of a failure

// A file descriptor closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A relative path with its leading "/" dropped, cleaned lexically and checked not to climb
// above `root` ("." names the root itself). nullopt for a path that leaves the root or holds
// a NUL byte.
std::optional<std::string> confineLexically(std::string_view root, std::string_view rel);

// `inner` split into its parent ("." at the top) and final element; inner must not be ".".
std::pair<std::string, std::string> splitParent(const std::string& inner);

class BeneathRoot {
 public:
  // Opens the root directory. Links along `root` are refused (it was resolved when the source
  // was made, so a link there now means the folder was swapped for one).
  static SysResult<BeneathRoot> open(const std::string& root);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Opens `inner` (as confineLexically returns it) beneath the root, following links that
  // stay inside it. `flags` are open(2) flags; O_CLOEXEC is added.
  SysResult<UniqueFd> openBeneath(const std::string& inner, int flags, mode_t mode = 0) const;

  // EACCES when the final element of `inner`, found in directory `parentFd` under the name
  // `leaf`, is a link whose target lies outside the root; 0 otherwise. Operations on the entry
  // itself (remove, rename) never follow it, but a link that leads out is still refused.
  int refuseOutsideLink(int parentFd, const std::string& leaf, const std::string& inner) const;

 private:
  BeneathRoot(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
};

// Every link along root/inner resolved, as an absolute path (or relative when the root is);
// a missing tail is appended as it stands, so a dangling link is judged by its target.
SysResult<std::string> resolveLinks(const std::string& root, const std::string& inner);

// `path` relative to `root` when it is the root ("." then) or lies below it.
std::optional<std::string> insideRoot(const std::string& root, const std::string& path);

}  // namespace core
