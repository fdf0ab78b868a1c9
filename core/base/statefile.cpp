#include "core/base/statefile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/base/format.hpp"

namespace core {
namespace {

p2p::Error osError(std::string_view what, const std::string& path, int err) {
  auto kind = err == ENOENT                     ? p2p::ErrorKind::kNotFound
              : (err == EACCES || err == EPERM) ? p2p::ErrorKind::kPermissionDenied
                                                : p2p::ErrorKind::kUnavailable;
  return p2p::Error(kind, formatf("%s %s: %s", what, path, std::generic_category().message(err)),
                    std::error_code(err, std::generic_category()));
}

}  // namespace

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

p2p::Result<std::string> readSmallFile(const std::string& path, size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return p2p::fail(osError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return p2p::fail(osError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return p2p::fail(p2p::ErrorKind::kInvalidArgument, formatf("%s: file too large", path));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

p2p::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A unique temporary name in the same folder, so the rename stays on one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return p2p::fail(osError("create", tmp, errno));
  auto failWith = [&](std::string_view what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return p2p::fail(osError(what, path, err));
  };
  if (::fchmod(fd, mode) != 0) return failWith("chmod");
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return p2p::fail(osError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return p2p::fail(osError("rename", path, err));
  }
  return {};
}

int removeStaleTempFiles(const std::string& dir) {
  std::error_code ec;
  int removed = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const size_t at = name.rfind(".tmp-");
    if (at == std::string::npos || at == 0 || name.size() != at + 11) continue;
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    if (std::filesystem::remove(e.path(), ec)) removed++;
  }
  return removed;
}

}  // namespace core
