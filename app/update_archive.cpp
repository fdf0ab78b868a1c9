// The installed tree, release archive names, the strict unpacking of a release archive and
// the verification that precedes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "app/update.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/text.hpp"
#include "core/updatesig/archive_sig.hpp"

namespace app {

namespace fs = std::filesystem;
using p2p::ErrorKind;
using p2p::fail;

namespace {

constexpr std::string_view kArchivePrefix = "ov-pylon-";
constexpr std::string_view kArchiveSuffix = ".tar.gz";
constexpr size_t kBlock = 512;

// Builds the refusals that blame the archive's content; `what` continues a sentence that starts
// with "the archive".
p2p::Error bad(std::string what) {
  return p2p::Error(ErrorKind::kInvalidArgument, "the archive " + std::move(what));
}

// An octal number field of a tar header (NUL or space terminated, leading spaces allowed).
std::optional<uint64_t> octal(const char* field, size_t len) {
  size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  // Each digit adds three bits: "0000755" and a NUL give 493, which is 0755.
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // One more shift would push set bits out of the 64, so the field is refused instead of
    // wrapping to a small number.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<uint64_t>(field[i] - '0');
  }
  // A blank field is an error, not zero.
  if (digits == 0) return std::nullopt;
  for (; i < len; ++i) {
    if (field[i] != '\0' && field[i] != ' ') return std::nullopt;
  }
  return v;
}

std::string field(const char* p, size_t len) { return std::string(p, strnlen(p, len)); }

// The entry's name made relative and clean: components split at "/", "." and empty ones
// dropped. Empty for the archive's root itself; nullopt for names that could leave `dest`.
std::optional<std::string> cleanName(const std::string& name) {
  // For example "./bin//ov-pylon" gives "bin/ov-pylon" and "bin/" gives "bin", while "/bin" and
  // "a/../b" are refused. The ".." is refused even where it would stay inside, so no path has to
  // be resolved.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string part = name.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Owns the gzip stream; closing it also closes the descriptor given to gzdopen, so each early
// return in the extraction releases both.
struct GzFile {
  gzFile f = nullptr;
  ~GzFile() {
    if (f != nullptr) gzclose(f);
  }
  // Reads exactly n bytes; false at a short read or an error.
  bool read(char* buf, size_t n) {
    while (n > 0) {
      // gzread takes an unsigned length and returns an int, so large requests go in pieces of at
      // most 1 MiB.
      const int got = gzread(f, buf, static_cast<unsigned>(std::min<size_t>(n, 1 << 20)));
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
};

// Creates the folders of `rel` below `dest` one at a time, accepting those that exist. `rel` must
// come from cleanName, since ".." is not checked here.
p2p::Status makeDirs(const fs::path& dest, const std::string& rel) {
  fs::path p = dest;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    p /= rel.substr(start, slash - start);
    start = slash + 1;
    struct stat st {};
    // lstat does not follow links, so a link in the path counts as something other than a folder
    // and is refused.
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(bad("puts a folder where a file is"));
      continue;
    }
    if (::mkdir(p.c_str(), 0755) != 0) {
      return fail(ErrorKind::kInternal,
                  std::string("couldn't unpack the archive: ") + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

std::string installedTreeOf(const std::string& exe) {
  const fs::path p(exe);
  // The test is on the path's text: "/opt/lib/ov-pylon/bin/ov-pylon" gives "/opt/lib/ov-pylon" if
  // the marker file is there. `exe` must already be resolved, because a link in another bin folder
  // would give the wrong grandparent.
  if (!p.is_absolute() || p.filename() != "ov-pylon" || p.parent_path().filename() != "bin") {
    return {};
  }
  const fs::path tree = p.parent_path().parent_path();
  std::error_code ec;
  if (!fs::is_regular_file(tree / kTreeVersionFile, ec)) return {};
  return tree.string();
}

std::string treeVersion(const fs::path& tree) {
  std::ifstream in(tree / kTreeVersionFile);
  std::string line;
  // A first line longer than 64 characters is treated like a missing marker, which makes
  // prepareArchive refuse the tree.
  if (!in || !std::getline(in, line) || line.size() > 64) return {};
  return std::string(core::trimSpace(line));
}

std::string releaseArchiveName(std::string_view version, std::string_view arch) {
  return std::string(kArchivePrefix) + std::string(version) + "-linux-" + std::string(arch) +
         std::string(kArchiveSuffix);
}

std::string archiveNameVersion(std::string_view name, std::string_view arch) {
  const std::string tail = "-linux-" + std::string(arch) + std::string(kArchiveSuffix);
  if (!name.starts_with(kArchivePrefix) || !name.ends_with(tail)) return {};
  name.remove_prefix(kArchivePrefix.size());
  // The prefix ends and the tail starts with a hyphen, so "ov-pylon-linux-x.tar.gz" passes both
  // tests above for arch "x" by sharing one. What is left is then shorter than the tail, and
  // remove_suffix would be undefined.
  if (name.size() <= tail.size()) return {};
  name.remove_suffix(tail.size());
  // A version is dotted numbers with an optional pre-release or build tail: no separators.
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+')) {
      return {};
    }
  }
  return std::string(name);
}

p2p::Status extractReleaseArchive(const fs::path& archive, const fs::path& dest,
                                  ExtractLimits limits) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::kNotFound, "the archive could not be read");
  GzFile gz;
  gz.f = gzdopen(fd, "rb");
  // On failure gzdopen has not taken the descriptor over, so it is closed by hand.
  if (gz.f == nullptr) {
    ::close(fd);
    return fail(ErrorKind::kInternal, "the archive could not be read");
  }
  std::set<std::string> seen;
  uint64_t total = 0;
  size_t entries = 0;
  std::array<char, kBlock> h{};
  std::vector<char> buf(1 << 16);
  // Each turn reads one header block, then the entry's content and padding, so the stream stands
  // at a block boundary when the next turn starts. The header is checked before its fields are
  // used.
  for (;;) {
    if (!gz.read(h.data(), kBlock)) return fail(bad("is cut short or not a gzip'd tar file"));
    // The first all-zero block ends the archive; what follows it is not read.
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) break;  // the end
    if (std::memcmp(h.data() + 257, "ustar", 5) != 0) return fail(bad("is not a ustar archive"));
    // The header checksum: the sum of its bytes with the checksum field as spaces.
    auto want = octal(h.data() + 148, 8);
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    }
    if (!want || *want != sum) return fail(bad("has a damaged header"));
    // Folders count as well as files, so an archive of nothing but folders is bounded too.
    if (++entries > limits.maxEntries) return fail(bad("has too many entries"));

    // ustar splits long names: the prefix field, when filled, goes before the name field with a
    // slash between.
    std::string name = field(h.data() + 345, 155);
    if (!name.empty()) name += '/';
    name += field(h.data(), 100);
    const char type = h[156];
    auto size = octal(h.data() + 124, 12);
    auto mode = octal(h.data() + 100, 8);
    if (!size || !mode) return fail(bad("has a damaged header"));
    auto rel = cleanName(name);
    if (!rel) return fail(bad("has an entry that points outside its folder (" + name + ")"));

    if (type == '5') {
      // Content is not skipped for a folder, so a size other than 0 would make the next header be
      // read from the wrong place.
      if (*size != 0) return fail(bad("has a damaged header"));
      // An entry such as "./" is the archive's root, which is `dest` itself and exists already.
      if (rel->empty()) continue;
      if (auto st = makeDirs(dest, *rel); !st) return st;
      continue;
    }
    if (type != '0' && type != '\0') {
      const bool link = type == '1' || type == '2';
      return fail(bad(std::string(link ? "holds a link" : "holds an entry that is not a file") +
                      " (" + name + ")"));
    }
    // Cleaned names are compared, so "a" and "./a" count as the same file. Folders are not
    // recorded here and may repeat.
    if (rel->empty() || !seen.insert(*rel).second) {
      return fail(bad("names a file twice or has a nameless file"));
    }
    // The size claimed in the header is counted before any content is written, so an oversized
    // entry is refused without filling the disk.
    total += *size;
    if (total > limits.maxBytes) return fail(bad("is larger than an update can be"));
    const size_t slash = rel->rfind('/');
    if (slash != std::string::npos) {
      // An archive need not list a folder before the files in it.
      if (auto st = makeDirs(dest, rel->substr(0, slash)); !st) return st;
    }
    const fs::path out = dest / *rel;
    // Any execute bit gives 0755; the others, set-user-ID among them, are dropped.
    const mode_t perm = (*mode & 0111) != 0 ? 0755 : 0644;
    // O_EXCL makes an existing path an error, so nothing already unpacked can be overwritten or
    // followed as a link.
    const int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (ofd < 0) return fail(bad("names a file twice (" + name + ")"));
    uint64_t left = *size;
    bool ok = true;
    while (left > 0 && ok) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      ok = gz.read(buf.data(), n);
      // write may take fewer bytes than asked, so it is repeated until the whole piece is out.
      for (size_t done = 0; ok && done < n;) {
        const ssize_t w = ::write(ofd, buf.data() + done, n - done);
        ok = w > 0;
        if (ok) done += static_cast<size_t>(w);
      }
      left -= n;
    }
    // open applies the umask, fchmod does not. The calls stand before "&& ok" so that the
    // descriptor is closed after a failure too, and a write error reported at close still counts.
    ok = ::fchmod(ofd, perm) == 0 && ok;
    ok = ::close(ofd) == 0 && ok;
    if (!ok) return fail(bad("is cut short, or the disk is full"));
    // The content is padded to whole blocks.
    const size_t pad = static_cast<size_t>((kBlock - *size % kBlock) % kBlock);
    if (pad > 0 && !gz.read(h.data(), pad)) return fail(bad("is cut short"));
  }
  return {};
}

std::string updateTmpDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

p2p::Result<PreparedUpdate> prepareArchive(const fs::path& archive,
                                           std::span<const core::updatesig::VerifyKey> keys,
                                           const std::string& tmpDir) {
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) {
    return fail(ErrorKind::kNotFound, "that release archive could not be found");
  }
  // Checked before the copy below, so an oversized file is never written to the temporary folder.
  // When the size can't be read, file_size returns the largest value, which is refused here as
  // well.
  if (fs::file_size(archive, ec) > ExtractLimits::kDefaultMaxBytes) {
    return fail(ErrorKind::kInvalidArgument, "the archive is larger than an update can be");
  }
  std::string templ = (fs::path(tmpDir) / (std::string(kVerifyDirPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the X's in `templ` itself, so the string holds the real folder name from here
  // on.
  if (::mkdtemp(templ.data()) == nullptr) {
    return fail(ErrorKind::kInternal, "couldn't prepare to check the update");
  }
  PreparedUpdate p{.dir = templ, .tree = (fs::path(templ) / "tree").string(), .version = {}};
  // From this point each error return goes through here, so that the private folder is removed. On
  // success it stays, and the caller has to remove it.
  auto failed = [&](p2p::Error e) -> p2p::Result<PreparedUpdate> {
    fs::remove_all(p.dir, ec);
    return fail(std::move(e));
  };
  // The archive is read once, into the private folder: what is checked is exactly what is
  // unpacked, even when the file sits on a device that could answer differently each time.
  const fs::path copy = fs::path(p.dir) / "update.tar.gz";
  fs::path sig = archive;
  sig += std::string(core::updatesig::kArchiveSigSuffix);
  fs::path sigCopy = copy;
  sigCopy += std::string(core::updatesig::kArchiveSigSuffix);
  if (!fs::copy_file(archive, copy, ec)) {
    return failed(p2p::Error(ErrorKind::kNotFound, "that release archive could not be read"));
  }
  // A missing signature is not reported here; the check below then finds none beside the copy.
  if (fs::is_regular_file(sig, ec)) fs::copy_file(sig, sigCopy, ec);
  // The signature first: nothing of an unsigned archive is ever unpacked.
  if (auto st = core::updatesig::VerifyArchive(copy, keys); !st) return failed(st.error());

  if (::mkdir(p.tree.c_str(), 0755) != 0) {
    return failed(p2p::Error(ErrorKind::kInternal, "couldn't prepare to check the update"));
  }
  if (auto st = extractReleaseArchive(copy, p.tree); !st) return failed(st.error());
  // Only the unpacked tree is needed now, so the space of the copy is given back.
  fs::remove(copy, ec);

  struct stat st {};
  const fs::path exe = fs::path(p.tree) / kTreeExe;
  // The helper starts this program after the swap, so it must be a regular file its owner can
  // execute.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return failed(p2p::Error(ErrorKind::kInvalidArgument, "that archive doesn't contain OV Pylon"));
  }
  p.version = treeVersion(p.tree);
  if (p.version.empty()) {
    return failed(p2p::Error(ErrorKind::kInvalidArgument, "that archive doesn't contain OV Pylon"));
  }
  const std::string named = archiveNameVersion(archive.filename().string(), core::build::kArch);
  // A renamed archive yields no version and skips this test. Otherwise the texts must match
  // exactly: "1.2" and "1.2.0" differ here, though versionNewer treats them as equal.
  if (!named.empty() && named != p.version) {
    return failed(p2p::Error(ErrorKind::kInvalidArgument,
                             "that archive's name says " + named + " but it holds " + p.version));
  }
  return p;
}

}  // namespace app
