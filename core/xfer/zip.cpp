#include "core/xfer/zip.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/format.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

// The end-of-central-directory record of an archive without entries. libzip deletes an
// archive instead of writing one without entries, so this one is written by hand.
constexpr std::array<uint8_t, 22> kEmptyArchive = {0x50, 0x4b, 0x05, 0x06};

p2p::Error osError(std::string_view what, const std::string& path, int err) {
  return p2p::Error::fromCode(std::error_code(err, std::system_category()),
                              std::string(what) + " " + path);
}

p2p::Error zipError(std::string_view what, zip_error_t* ze) {
  std::string text = std::string(what) + ": " + zip_error_strerror(ze);
  const int sys = zip_error_code_system(ze);
  const auto kind = zip_error_system_type(ze) == ZIP_ET_SYS
                        ? p2p::Error::fromCode(std::error_code(sys, std::system_category())).kind()
                        : p2p::ErrorKind::kInvalidArgument;
  return p2p::Error(kind, std::move(text));
}

p2p::Error zipError(std::string_view what, zip_t* za) { return zipError(what, zip_get_error(za)); }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Closes now and returns close(2)'s result, which reports delayed write errors.
  int closeChecked() { return ::close(std::exchange(fd_, -1)); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool writeAllFd(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

std::string tempFolder() {
  const char* t = ::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// The regular files below `root` with their entry names, sorted by name.
p2p::Result<std::vector<std::pair<std::string, std::string>>> listFiles(const fs::path& root) {
  fs::path base = root.filename();
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec) return p2p::fail(p2p::Error::fromCode(sec, "walking " + it->path().string()));
    if (!fs::is_regular_file(st)) continue;
    const fs::path rel = it->path().lexically_relative(root);
    files.emplace_back(it->path().string(), (base / rel).generic_string());
  }
  if (ec) return p2p::fail(p2p::Error::fromCode(ec, "walking " + root.string()));
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return files;
}

p2p::Status packInto(const std::string& archive,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    auto e = zipError("creating the archive", &ze);
    zip_error_fini(&ze);
    return p2p::fail(std::move(e));
  }
  for (const auto& [path, name] : files) {
    zip_source_t* src = zip_source_file(za, path.c_str(), 0, 0);
    if (src == nullptr) {
      auto e = zipError("adding " + path, za);
      zip_discard(za);
      return p2p::fail(std::move(e));
    }
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      auto e = zipError("adding " + path, za);
      zip_discard(za);
      return p2p::fail(std::move(e));
    }
    if (zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_DEFLATE, 0) != 0) {
      auto e = zipError("adding " + path, za);
      zip_discard(za);
      return p2p::fail(std::move(e));
    }
  }
  // The files are read here, one after another.
  if (zip_close(za) != 0) {
    auto e = zipError("writing the archive", za);
    zip_discard(za);
    return p2p::fail(std::move(e));
  }
  return {};
}

// The elements of an entry name, or nothing when the entry must be skipped: an absolute
// name or one with a ".." element. Empty and "." elements are dropped.
std::optional<std::vector<std::string>> entryElements(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view el = name.substr(start, slash - start);
    start = slash + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") return std::nullopt;
    out.emplace_back(el);
  }
  return out;
}

// Opens (making it when missing) the folder `name` inside `dirfd` without following a link.
p2p::Result<Fd> openOrMakeDir(int dirfd, const std::string& name, const std::string& shown) {
  for (int attempt = 0; attempt < 2; attempt++) {
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    if (errno != ENOENT) return p2p::fail(osError("opening folder", shown, errno));
    if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return p2p::fail(osError("creating folder", shown, errno));
    }
  }
  return p2p::fail(osError("opening folder", shown, ENOENT));
}

// Opens the folder made of the first `count` elements below `root`.
p2p::Result<Fd> openChain(int rootfd, const std::string& root, const std::vector<std::string>& els,
                          size_t count) {
  Fd cur(::dup(rootfd));
  if (cur.get() < 0) return p2p::fail(osError("opening folder", root, errno));
  std::string shown = root;
  for (size_t i = 0; i < count; i++) {
    shown += "/" + els[i];
    auto next = openOrMakeDir(cur.get(), els[i], shown);
    if (!next) return p2p::fail(next.error());
    cur = std::move(*next);
  }
  return cur;
}

p2p::Status extractFile(zip_t* za, zip_uint64_t index, zip_uint64_t declared, int fd,
                        const std::string& shown) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) return p2p::fail(zipError("reading " + shown, za));
  std::vector<uint8_t> buf(64 * 1024);
  zip_uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      auto e = zipError("reading " + shown, zip_file_get_error(zf));
      zip_fclose(zf);
      return p2p::fail(std::move(e));
    }
    if (n == 0) break;
    if (zip_uint64_t(n) > declared - written) {
      zip_fclose(zf);
      return p2p::fail(
          p2p::ErrorKind::kInvalidArgument,
          formatf("%s: the archive holds more than the %d bytes it declares", shown, declared));
    }
    if (!writeAllFd(fd, buf.data(), size_t(n))) {
      const int err = errno;
      zip_fclose(zf);
      return p2p::fail(osError("writing", shown, err));
    }
    written += zip_uint64_t(n);
  }
  if (zip_fclose(zf) != 0) {
    return p2p::fail(p2p::Error(p2p::ErrorKind::kInvalidArgument, "reading " + shown));
  }
  return {};
}

}  // namespace

p2p::Result<std::string> zipToTemp(const std::string& folder) {
  fs::path root = fs::path(folder).lexically_normal();
  if (!root.has_filename() && root.has_parent_path() && root != root.root_path()) {
    root = root.parent_path();
  }
  std::string path = tempFolder() + "/ovpylon-XXXXXX.zip";
  Fd fd(::mkstemps(path.data(), 4));
  if (fd.get() < 0) return p2p::fail(osError("creating", path, errno));

  auto files = listFiles(root);
  if (!files) {
    ::unlink(path.c_str());
    return p2p::fail(files.error());
  }
  if (files->empty()) {
    if (!writeAllFd(fd.get(), kEmptyArchive.data(), kEmptyArchive.size())) {
      const int err = errno;
      ::unlink(path.c_str());
      return p2p::fail(osError("writing", path, err));
    }
    return path;
  }
  fd.reset();
  if (auto st = packInto(path, *files); !st) {
    ::unlink(path.c_str());
    return p2p::fail(st.error());
  }
  // libzip replaces the file by a new one of its own; the archive holds private files.
  ::chmod(path.c_str(), 0600);
  return path;
}

p2p::Status unzipFileInto(const std::string& archive, const std::string& dest) {
  std::string root = fs::path(dest).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return p2p::fail(p2p::Error::fromCode(ec, "creating folder " + root));
  Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootfd.get() < 0) return p2p::fail(osError("opening folder", root, errno));

  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    auto e = zipError("opening the archive", &ze);
    zip_error_fini(&ze);
    return p2p::fail(std::move(e));
  }
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};

  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
      return p2p::fail(zipError("reading the archive", za));
    }
    const std::string_view name = st.name;
    const bool isDir = name.ends_with('/');
    auto els = entryElements(name);
    if (!els) continue;
    if (els->empty()) continue;  // the destination itself: it exists already
    std::string shown = root;
    for (const auto& el : *els) shown += "/" + el;
    if (isDir) {
      auto dir = openChain(rootfd.get(), root, *els, els->size());
      if (!dir) return p2p::fail(dir.error());
      continue;
    }
    auto parent = openChain(rootfd.get(), root, *els, els->size() - 1);
    if (!parent) return p2p::fail(parent.error());
    Fd out(::openat(parent->get(), els->back().c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return p2p::fail(osError("creating", shown, errno));
    if (auto s = extractFile(za, zip_uint64_t(i), st.size, out.get(), shown); !s) {
      return p2p::fail(s.error());
    }
    if (out.closeChecked() != 0) return p2p::fail(osError("writing", shown, errno));
  }
  return {};
}

}  // namespace core
