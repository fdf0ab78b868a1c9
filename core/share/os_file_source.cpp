#include "core/share/os_file_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>

#include "core/share/beneath_root.hpp"
#include "core/share/path_error.hpp"
#include "core/share/shared_folder.hpp"

namespace core {

namespace {

// Deeper trees are refused by RemoveTree rather than risk the stack; each level holds one
// open directory as well, so the descriptor limit would stop it near here anyway.
constexpr int kMaxTreeDepth = 1024;

// The root handle and the confined relative path of one operation.
struct Target {
  BeneathRoot root;
  std::string inner;  // "." for the root itself
};

p2p::Result<Target> target(const std::string& root, std::string_view op, std::string_view rel) {
  auto inner = confineLexically(root, rel);
  if (!inner) return p2p::fail(pathError(op, rel, rel.find('\0') == rel.npos ? EACCES : EINVAL));
  auto dir = BeneathRoot::open(root);
  if (!dir) return p2p::fail(pathError(op, rel, dir.error()));
  return Target{std::move(*dir), std::move(*inner)};
}

// A directory being read; owns its descriptor.
class DirStream {
 public:
  explicit DirStream(DIR* d) : d_(d) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (d_ != nullptr) ::closedir(d_);
  }

  static SysResult<DirStream> from(UniqueFd fd) {
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return tl::unexpected(errno);
    fd.release();
    return SysResult<DirStream>(tl::in_place, d);
  }
  DirStream(DirStream&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}

  int fd() const { return ::dirfd(d_); }

  // The entry names other than "." and "..", in byte order.
  SysResult<std::vector<std::string>> names() {
    std::vector<std::string> out;
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(d_);
      if (ent == nullptr) {
        if (errno != 0) return tl::unexpected(errno);
        break;
      }
      const std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      out.emplace_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  DIR* d_;
};

FileEntry entryOf(std::string name, const struct stat& st) {
  FileEntry e;
  e.name = std::move(name);
  e.size = static_cast<int64_t>(st.st_size);
  e.isDir = S_ISDIR(st.st_mode);
  e.modUnix = static_cast<int64_t>(st.st_mtim.tv_sec);
  return e;
}

std::string baseName(const std::string& path) {
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes `name` in `dirFd` and everything below it without following any link; `shown` is
// the path error messages name.
p2p::Status removeTreeAt(int dirFd, const std::string& name, const std::string& shown, int depth) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return p2p::fail(pathError("lstat", shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxTreeDepth) return p2p::fail(pathError("open", shown, ENAMETOOLONG));
    // O_NOFOLLOW: should the directory be swapped for a link since the look above, the open
    // fails instead of descending into the link's target.
    const int fd =
        ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return p2p::fail(pathError("open", shown, errno));
    auto dir = DirStream::from(UniqueFd(fd));
    if (!dir) return p2p::fail(pathError("open", shown, dir.error()));
    auto names = dir->names();
    if (!names) return p2p::fail(pathError("readdir", shown, names.error()));
    for (const auto& child : *names) {
      auto st2 = removeTreeAt(dir->fd(), child, shown + "/" + child, depth + 1);
      if (!st2) return st2;
    }
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
      return p2p::fail(pathError("remove", shown, errno));
    }
    return {};
  }
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) return p2p::fail(pathError("remove", shown, errno));
  return {};
}

}  // namespace

osFileSource::osFileSource(const std::string& folder) {
  if (folder.empty()) return;  // serves nothing rather than the working directory
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    root_ = real;
    std::free(real);
  } else {
    root_ = cleanPath(folder);
  }
}

std::shared_ptr<FileSource> newOSSource(const std::string& folder) {
  return std::make_shared<osFileSource>(folder);
}

p2p::Result<std::vector<FileEntry>> osFileSource::List(std::string_view rel) {
  auto t = target(root_, "open", rel);
  if (!t) return p2p::fail(t.error());
  auto fd = t->root.openBeneath(t->inner, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) return p2p::fail(pathError("open", rel, fd.error()));
  auto dir = DirStream::from(std::move(*fd));
  if (!dir) return p2p::fail(pathError("open", rel, dir.error()));
  auto names = dir->names();
  if (!names) return p2p::fail(pathError("readdir", rel, names.error()));
  std::vector<FileEntry> out;
  out.reserve(names->size());
  for (auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(entryOf(std::move(name), st));
  }
  return out;
}

p2p::Status osFileSource::Mkdir(std::string_view rel) {
  auto t = target(root_, "mkdir", rel);
  if (!t) return p2p::fail(t.error());
  auto existing = t->root.openBeneath(t->inner, O_PATH | O_DIRECTORY);
  if (existing) return {};
  if (existing.error() != ENOENT && existing.error() != ENOTDIR) {
    return p2p::fail(pathError("mkdir", rel, existing.error()));
  }
  // Create level by level: each directory is made inside a handle of its parent that was
  // itself reached beneath the root.
  UniqueFd parent;
  std::string prefix;
  size_t pos = 0;
  while (pos < t->inner.size()) {
    size_t end = t->inner.find('/', pos);
    if (end == std::string::npos) end = t->inner.size();
    const std::string name = t->inner.substr(pos, end - pos);
    prefix = t->inner.substr(0, end);
    pos = end + 1;
    const int parentFd = parent ? parent.get() : t->root.fd();
    int made = 0;
    if (::mkdirat(parentFd, name.c_str(), 0755) != 0) made = errno;
    if (made != 0 && made != EEXIST) return p2p::fail(pathError("mkdir", rel, made));
    auto next = t->root.openBeneath(prefix, O_PATH | O_DIRECTORY);
    if (!next) {
      // Something other than a directory was already there (a file, a dangling link).
      const bool inTheWay = made == EEXIST && next.error() != EACCES;
      return p2p::fail(pathError("mkdir", rel, inTheWay ? EEXIST : next.error()));
    }
    parent = std::move(*next);
  }
  return {};
}

p2p::Result<size_t> osFileSource::Read(std::string_view rel, int64_t offset,
                                       std::span<uint8_t> out) {
  if (offset < 0) return p2p::fail(pathError("read", rel, EINVAL));
  auto t = target(root_, "open", rel);
  if (!t) return p2p::fail(t.error());
  auto fd = t->root.openBeneath(t->inner, O_RDONLY | O_NONBLOCK);
  if (!fd) return p2p::fail(pathError("open", rel, fd.error()));
  size_t done = 0;
  while (done < out.size()) {
    if (done > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset)) break;
    const ssize_t n = ::pread(fd->get(), out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return p2p::fail(pathError("read", rel, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

p2p::Status osFileSource::Remove(std::string_view rel) {
  auto t = target(root_, "remove", rel);
  if (!t) return p2p::fail(t.error());
  // The root's parent lies outside the share; the root itself is never removed.
  if (t->inner == ".") return p2p::fail(pathError("remove", rel, EACCES));
  auto [parentPath, leaf] = splitParent(t->inner);
  auto parent = t->root.openBeneath(parentPath, O_PATH | O_DIRECTORY);
  if (!parent) return p2p::fail(pathError("remove", rel, parent.error()));
  if (int e = t->root.refuseOutsideLink(parent->get(), leaf, t->inner)) {
    return p2p::fail(pathError("remove", rel, e));
  }
  if (::unlinkat(parent->get(), leaf.c_str(), 0) == 0) return {};
  const int fileErr = errno;
  if (::unlinkat(parent->get(), leaf.c_str(), AT_REMOVEDIR) == 0) return {};
  const int dirErr = errno;
  // Report the failure that matches what the entry is.
  return p2p::fail(pathError("remove", rel, dirErr == ENOTDIR ? fileErr : dirErr));
}

p2p::Status osFileSource::Rename(std::string_view fromRel, std::string_view toRel) {
  const auto fail = [&](int e) { return p2p::fail(linkError("rename", fromRel, toRel, e)); };
  const auto from = confineLexically(root_, fromRel);
  const auto to = confineLexically(root_, toRel);
  if (!from || !to) return fail(EACCES);
  if (*from == "." || *to == ".") return fail(EACCES);
  auto root = BeneathRoot::open(root_);
  if (!root) return fail(root.error());
  auto [fromParent, fromLeaf] = splitParent(*from);
  auto [toParent, toLeaf] = splitParent(*to);
  auto fromDir = root->openBeneath(fromParent, O_PATH | O_DIRECTORY);
  if (!fromDir) return fail(fromDir.error());
  auto toDir = root->openBeneath(toParent, O_PATH | O_DIRECTORY);
  if (!toDir) return fail(toDir.error());
  if (int e = root->refuseOutsideLink(fromDir->get(), fromLeaf, *from)) return fail(e);
  if (int e = root->refuseOutsideLink(toDir->get(), toLeaf, *to)) return fail(e);
  if (::renameat(fromDir->get(), fromLeaf.c_str(), toDir->get(), toLeaf.c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

p2p::Result<FileEntry> osFileSource::Stat(std::string_view rel) {
  auto t = target(root_, "stat", rel);
  if (!t) return p2p::fail(t.error());
  auto fd = t->root.openBeneath(t->inner, O_PATH);
  if (!fd) return p2p::fail(pathError("stat", rel, fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return p2p::fail(pathError("stat", rel, errno));
  return entryOf(baseName(t->inner == "." ? root_ : t->inner), st);
}

p2p::Result<size_t> osFileSource::Write(std::string_view rel, int64_t offset, p2p::BytesView data) {
  if (offset < 0 ||
      data.size() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset)) {
    return p2p::fail(pathError("write", rel, EINVAL));
  }
  auto t = target(root_, "open", rel);
  if (!t) return p2p::fail(t.error());
  auto fd = t->root.openBeneath(t->inner, O_RDWR | O_CREAT | O_NONBLOCK, 0644);
  if (!fd) return p2p::fail(pathError("open", rel, fd.error()));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd->get(), data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return p2p::fail(pathError("write", rel, errno));
    }
    if (n == 0) return p2p::fail(pathError("write", rel, EIO));
    done += static_cast<size_t>(n);
  }
  return done;
}

p2p::Status osFileSource::SetModTime(std::string_view rel, int64_t unixSeconds) {
  auto t = target(root_, "chtimes", rel);
  if (!t) return p2p::fail(t.error());
  auto fd = t->root.openBeneath(t->inner, O_PATH);
  if (!fd) return p2p::fail(pathError("chtimes", rel, fd.error()));
  const timespec times[2] = {{static_cast<time_t>(unixSeconds), 0},
                             {static_cast<time_t>(unixSeconds), 0}};
  // The handle is the confined target itself, so the times land on it and nowhere else.
  if (::utimensat(fd->get(), "", times, AT_EMPTY_PATH) != 0) {
    return p2p::fail(pathError("chtimes", rel, errno));
  }
  return {};
}

p2p::Status osFileSource::RemoveTree(std::string_view rel) {
  std::string clean = cleanPath("/" + std::string(rel));
  while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  if (clean.empty() || clean == ".") return p2p::fail(pathError("remove", rel, EACCES));
  auto t = target(root_, "remove", rel);
  if (!t) return p2p::fail(t.error());
  if (t->inner == ".") return p2p::fail(pathError("remove", rel, EACCES));
  auto [parentPath, leaf] = splitParent(t->inner);
  auto parent = t->root.openBeneath(parentPath, O_PATH | O_DIRECTORY);
  if (!parent) {
    // A missing parent means nothing to remove.
    if (parent.error() == ENOENT) return {};
    return p2p::fail(pathError("remove", rel, parent.error()));
  }
  if (int e = t->root.refuseOutsideLink(parent->get(), leaf, t->inner)) {
    return p2p::fail(pathError("remove", rel, e));
  }
  return removeTreeAt(parent->get(), leaf, std::string(rel), 0);
}

p2p::Status osFileSource::Truncate(std::string_view rel, int64_t size) {
  auto t = target(root_, "truncate", rel);
  if (!t) return p2p::fail(t.error());
  // Opening for writing without O_CREAT answers both questions at once: a missing path and a
  // directory need nothing done.
  auto fd = t->root.openBeneath(t->inner, O_WRONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error() == ENOENT || fd.error() == EISDIR) return {};
    return p2p::fail(pathError("truncate", rel, fd.error()));
  }
  while (::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return p2p::fail(pathError("truncate", rel, errno));
  }
  return {};
}

}  // namespace core
