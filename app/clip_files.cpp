#include "app/clip_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/base/statefile.hpp"
#include "core/base/text.hpp"
#include "core/xfer/zip.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;

// Deeper trees are not copied: a link that points back up the tree would otherwise be
// followed for ever.
constexpr int kMaxCopyDepth = 64;

std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool copyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Across file systems that cannot do it in the kernel: the plain way.
    char buf[1 << 16];
    for (;;) {
      const ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) ok = false;
      if (r <= 0) break;
      if (!writeAll(out, buf, static_cast<size_t>(r))) {
        ok = false;
        break;
      }
    }
    break;
  }
  ok = ::close(out) == 0 && ok;
  ::close(in);
  return ok;
}

// Copies `from` (links followed) to `to`; false when nothing usable was made.
bool copyPath(const std::string& from, const std::string& to, int depth) {
  struct stat st {};
  if (depth > kMaxCopyDepth || ::stat(from.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return copyFile(from, to);
  if (!S_ISDIR(st.st_mode)) return false;
  if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return false;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    (void)copyPath(it->path().string(), core::joinPath(to, name), depth + 1);
  }
  return true;
}

}  // namespace

int64_t dirByteSize(const std::string& dir, int64_t limit) {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return -1;
  for (; it != end; it.increment(ec)) {
    if (ec) return -1;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) total += static_cast<int64_t>(st.st_size);
    if (total > limit) return total;
  }
  return ec ? -1 : total;
}

int64_t clipPathsSize(const std::vector<std::string>& paths) {
  int64_t total = 0;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    total += S_ISDIR(st.st_mode) ? dirByteSize(p, kClipInlineLimit) : st.st_size;
  }
  return total;
}

std::vector<std::string> copyPaths(const std::vector<std::string>& paths, const std::string& dest) {
  std::vector<std::string> names;
  for (const auto& p : paths) {
    const std::string name = lastElement(p);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (copyPath(p, core::joinPath(dest, name), 0)) names.push_back(name);
  }
  return names;
}

p2p::Result<std::vector<core::ClipFile>> buildClipFiles(const std::vector<std::string>& paths) {
  const auto tooLarge = [] {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument,
                     "too large for the clipboard — use a shared folder");
  };
  std::vector<core::ClipFile> out;
  int64_t total = 0;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    const bool isDir = S_ISDIR(st.st_mode);
    const int64_t size = isDir ? dirByteSize(p, kClipInlineLimit) : st.st_size;
    if (size < 0) return tooLarge();
    total += size;
    if (total > kClipInlineLimit) return tooLarge();
    const std::string name = lastElement(p);
    if (name.empty()) continue;
    if (isDir) {
      auto zip = core::zipToTemp(p);
      if (!zip) continue;
      auto bytes = core::readSmallFile(*zip, kClipInlineLimit);
      ::unlink(zip->c_str());
      if (!bytes) continue;  // unreadable, or the archive passed the limit
      core::ClipFile f;
      f.name = name + ".zip";
      f.isDir = true;
      f.data.assign(bytes->begin(), bytes->end());
      out.push_back(std::move(f));
    } else {
      auto bytes = core::readSmallFile(p, kClipInlineLimit);
      if (!bytes) continue;
      core::ClipFile f;
      f.name = name;
      f.data.assign(bytes->begin(), bytes->end());
      out.push_back(std::move(f));
    }
  }
  if (out.empty()) return p2p::fail(p2p::ErrorKind::kNotFound, "nothing to send");
  return out;
}

std::string receivedDirName(const std::string& origin, const std::string& id) {
  bool cut = false;
  std::string name = core::firstChars(origin, 48, cut);
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) c = '-';
  }
  return "from-" + name + "-" + id;
}

p2p::Result<std::vector<std::string>> saveReceivedFiles(const std::vector<core::ClipFile>& entries,
                                                        const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0) {
    return p2p::fail(p2p::ErrorKind::kUnavailable, "couldn't make the folder for received files");
  }
  std::vector<std::string> names;
  auto listed = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  for (const auto& e : entries) {
    std::string name = lastElement(e.name);
    if (name.empty()) continue;
    if (e.isDir) {
      if (name.size() > 4 && name.ends_with(".zip")) name.resize(name.size() - 4);
      const std::string tmpl = core::joinPath(dir, ".incoming-XXXXXX");
      std::string tmp(tmpl);
      const int fd = ::mkstemp(tmp.data());
      if (fd < 0) continue;
      const bool written =
          writeAll(fd, reinterpret_cast<const char*>(e.data.data()), e.data.size());
      ::close(fd);
      if (written) (void)core::unzipFileInto(tmp, dir);
      ::unlink(tmp.c_str());
      struct stat st {};
      // Listed only when the archive held the folder it is named after.
      const std::string folder = core::joinPath(dir, name);
      if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !listed(name)) {
        names.push_back(name);
      }
      continue;
    }
    const std::string path = core::joinPath(dir, name);
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    const bool ok = writeAll(fd, reinterpret_cast<const char*>(e.data.data()), e.data.size());
    if (::close(fd) == 0 && ok) {
      if (!listed(name)) names.push_back(name);
    } else {
      ::unlink(path.c_str());
    }
  }
  if (names.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return p2p::fail(p2p::ErrorKind::kUnavailable, "nothing saved");
  }
  return names;
}

}  // namespace app
