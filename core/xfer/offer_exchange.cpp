/*
 * Offers local files and folders under random ids, serves them to paired devices and fetches other
 * devices' offers into a local directory. offer(), load() and handle() share the map offered_:
 * each takes writeMu_ first and mu_ inside it, copies the map under mu_, and writes the offers
 * file with only writeMu_ held, so that snapshots reach the disk in the order of the changes.
 * fetch() wraps fetchFile() in log lines; it collects bytes in a partial file tied to the offer
 * id, whose length is the resume offset sent to the owner. handle() is the owner's side: it checks
 * the peer, renews the offer, then sends the total and the remaining bytes.
 */
#include "core/xfer/offer_exchange.hpp"

// Wire (integers big-endian): the fetcher writes the id (4-byte length, at most 65536, then
// the bytes) and the 8-byte offset it already holds; the owner answers with the 8-byte total
// and the bytes from the offset to the end, then closes. Every refusal is a reset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/base/secure_random.hpp"
#include "core/base/statefile.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/wire/protocols.hpp"
#include "core/xfer/offers.hpp"
#include "core/xfer/zip.hpp"
#include "p2p/base/encoding.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOffersFile = "offers.json";
// 16 MiB (16 * 1,048,576 bytes), the limit load() gives when reading the offers file.
constexpr size_t kMaxOffersFile = 16 << 20;
// Transfers move this much at a time, with a progress event after each piece.
constexpr size_t kPiece = 262144;
// Applies to the log line for a refused device only; the stream itself is reset at every attempt.
constexpr auto kRefuseMute = std::chrono::seconds(30);
// A fetcher has this long to name its offer after opening the stream.
constexpr auto kRequestWait = std::chrono::seconds(30);
// A transfer has no time limit, but a side that moves no byte for this long is gone; the
// fetcher keeps its partial file and resumes later.
constexpr auto kPieceIdle = std::chrono::minutes(5);

// Callers hold mu_. The copy is what allows the slow file write to happen after mu_ is released.
// Records come out in id order, since the map is sorted by id.
std::vector<persistedOffer> snapshotOffers(const std::map<std::string, offeredFile>& offers) {
  std::vector<persistedOffer> out;
  out.reserve(offers.size());
  for (const auto& [id, o] : offers) {
    out.push_back({id, o.path, o.name, o.size, o.isDir, unixSeconds(o.at)});
  }
  return out;
}

// An empty state directory turns persistence off, and the offers then last only as long as the
// process. Callers hold writeMu_, or an older snapshot could overwrite a newer one.
void writeOffers(const std::string& stateDir, const std::vector<persistedOffer>& offers) {
  if (stateDir.empty()) return;
  // A failed write leaves the offers in memory; the next change writes the file again.
  if (auto st = writeFileAtomic(joinPath(stateDir, kOffersFile), encodeOffers(offers), 0600); !st) {
    dlog("xfer: writing %s: %v", kOffersFile, st.error());
  }
}

// Fills from the last byte backwards, so the lowest byte lands in p[3]: 258 becomes 0, 0, 1, 2.
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}
void putU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}
// The inverse of putU32 and putU64: the bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. With n above 8
// the first bytes would be shifted out.
uint64_t getBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// Takes the error number as a value, so a caller can save errno before cleanup calls that may
// change it.
p2p::Error osError(std::string_view what, const std::string& path, int err) {
  return p2p::Error::fromCode(std::error_code(err, std::system_category()),
                              std::string(what) + " " + path);
}

p2p::Error idTooLong() { return p2p::Error(p2p::ErrorKind::kInvalidArgument, "id too long"); }

struct FetchRequest {
  std::string id;
  int64_t offset = 0;
};

p2p::Result<FetchRequest> readRequest(p2p::Reader& r) {
  uint8_t len[4];
  if (auto st = p2p::readFull(r, len); !st) return p2p::fail(st.error());
  const uint64_t n = getBE(len, 4);
  // Checked before the resize below; a 4-byte length could otherwise ask for almost 4 GiB of
  // memory.
  if (n > kMaxOfferIdLen) return p2p::fail(idTooLong());
  FetchRequest req;
  req.id.resize(n);
  if (auto st = p2p::readFull(r, std::span(reinterpret_cast<uint8_t*>(req.id.data()), n)); !st) {
    return p2p::fail(st.error());
  }
  uint8_t off[8];
  if (auto st = p2p::readFull(r, off); !st) return p2p::fail(st.error());
  // A wire value of 2^63 or more turns negative here; handle() refuses negative offsets.
  req.offset = static_cast<int64_t>(getBE(off, 8));
  return req;
}

// Reads up to `n` bytes at `pos`; fewer only at the end of the file.
p2p::Result<size_t> readAt(int fd, uint8_t* buf, size_t n, int64_t pos) {
  size_t got = 0;
  while (got < n) {
    // pread may return less than asked, so both the buffer and the position move on by `got`:
    // after 100000 of 262144 bytes, the next call asks for 162144 bytes at pos + 100000.
    const ssize_t r = ::pread(fd, buf + got, n - got, off_t(pos) + off_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return p2p::fail(p2p::Error::fromCode(std::error_code(errno, std::system_category())));
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

// Loops because write may take only part of the range. Bytes written before a failure stay in the
// file; for a partial file they count towards the next resume offset.
p2p::Status writeFd(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return p2p::fail(p2p::Error::fromCode(std::error_code(errno, std::system_category())));
    }
    p += w;
    n -= size_t(w);
  }
  return {};
}

// Creates `dir` and its missing parents with mode 0755 (before the umask).
p2p::Status mkdirAll(const std::string& dir) {
  // Normalizing first removes ".." steps, so "a/../b" creates only "b".
  const fs::path p = fs::absolute(fs::path(dir)).lexically_normal();
  fs::path cur;
  for (const auto& el : p) {
    cur /= el;
    // A trailing slash yields an empty last element, and the root cannot be created; neither needs
    // a mkdir.
    if (el.empty() || cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return p2p::fail(osError("mkdir", cur.string(), errno));
    }
  }
  // EEXIST above is also what mkdir reports for a plain file, so the final path is checked here.
  // stat follows links, so a link to a directory is accepted.
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return p2p::fail(osError("stat", p.string(), errno));
  if (!S_ISDIR(st.st_mode)) return p2p::fail(osError("mkdir", p.string(), ENOTDIR));
  return {};
}

// Removes the partial files of other offers fetched under the same name.
void removeOtherPartials(const std::string& destDir, const std::string& base,
                         const std::string& keep) {
  // Cleanup is best effort: an error while listing ends the loop, an error while removing is
  // ignored, and the fetch goes on either way.
  std::error_code ec;
  for (fs::directory_iterator it(destDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry == keep || !isPartialOf(entry, base)) continue;
    std::error_code sec;
    // fs::remove would delete an empty directory, so directories are skipped. symlink_status does
    // not follow links, so a link to a directory counts as a link and is removed itself.
    if (fs::is_directory(it->symlink_status(sec))) continue;
    fs::remove(it->path(), sec);
  }
}

// Elapsed time rounded to milliseconds, half away from zero.
Duration roundedMs(Clock::duration d) {
  using std::chrono::milliseconds;
  // duration_cast cuts off the fraction, so half a millisecond is added first: 2.6 ms becomes 3.1
  // and gives 3, while 2.4 ms becomes 2.9 and gives 2.
  return std::chrono::duration_cast<milliseconds>(d + std::chrono::microseconds(500));
}

// Runs `f` when the scope ends.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// The fetched archive of a folder replaces any folder of that name in `destDir`. On failure
// `archive` holds where the archive was left.
p2p::Status unpackPulledFolder(const std::string& partial, const std::string& target,
                               const std::string& destDir, std::string& archive) {
  const std::string zipPath = target + ".zip";
  std::error_code ec;
  // Removing a file that does not exist is no error, so `ec` is set only when something under that
  // name could not be removed.
  fs::remove(zipPath, ec);
  if (ec) return p2p::fail(p2p::Error::fromCode(ec, "remove " + zipPath));
  // The archive goes straight to its ".zip" name: the target name may still be taken by
  // the folder of an earlier fetch, which a file cannot be moved over.
  if (::rename(partial.c_str(), zipPath.c_str()) != 0) {
    return p2p::fail(osError("rename", partial, errno));
  }
  // From here on the data lives under the ".zip" name. Until this line the caller's initial value,
  // the partial file, is the right place to report.
  archive = zipPath;
  // Without this, files of an earlier fetch that the new archive lacks would remain among the new
  // ones.
  fs::remove_all(target, ec);
  if (ec) return p2p::fail(p2p::Error::fromCode(ec, "remove " + target));
  // Unpacks into destDir, not target, so the folder's own name has to come from the paths inside
  // the archive.
  if (auto st = unzipFileInto(zipPath, destDir); !st) return st;
  // The result is not looked at: a leftover archive does not turn an unpacked folder into a failed
  // fetch.
  fs::remove(zipPath, ec);
  // An archive with nothing for the folder still leaves the folder the user fetched.
  if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
    return p2p::fail(osError("mkdir", target, errno));
  }
  return {};
}

// Checks the names, works out the resume offset, sends the request, appends the answer to the
// partial file and finally moves it to the target. Progress events start once the total is known;
// from then on every return is preceded by one event with `done` set, and `ok` is true only on
// success.
p2p::Result<std::string> fetchFile(OfferExchange::Links& links, const Context& ctx, const std::string& device,
                                   const std::string& offerId, const std::string& name, bool isDir,
                                   const std::string& destDir) {
  const std::string key = xferKey(offerId);
  // The name and the id come from the other device; both become file names here.
  const std::string base = finalElement(name);
  // These names would stand for destDir itself, its parent or the root instead of an entry inside
  // destDir.
  if (base.empty() || base == "." || base == ".." || base == "/") {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, formatf("unusable file name %q", name));
  }
  if (offerId.size() > kMaxOfferIdLen) return p2p::fail(idTooLong());
  // A slash would put the partial file in another directory, and a NUL would cut the path short in
  // the system calls. The explicit length 2 is needed because the literal would otherwise end at
  // its NUL.
  if (offerId.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "bad offer id");
  }
  auto peer = PeerId::parse(device);
  if (!peer) return p2p::fail(peer.error());
  if (auto st = mkdirAll(destDir); !st) return p2p::fail(st.error());

  const std::string target = joinPath(destDir, base);
  const std::string partial = partialPath(target, offerId);
  // The partial file of this very offer is kept, since its length decides where the fetch resumes.
  removeOtherPartials(destDir, base, finalElement(partial));

  int64_t offset = 0;
  // A folder always starts from zero: the owner zips it anew for each request, so old bytes need
  // not match the new archive.
  if (isDir) {
    ::unlink(partial.c_str());
  } else {
    struct stat st;
    // The size of the partial file is the offset: with 1000000 bytes on disk, the owner is asked
    // to start at byte 1000000. Anything but a regular file, links included, counts as nothing
    // held.
    if (::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)) offset = st.st_size;
  }

  if (auto st = links.refuseOnLimitedLink(*peer, trafficClass::kTransfer, 0); !st) {
    return p2p::fail(st.error());
  }
  auto opened = links.openStream(ctx, *peer, kProtoFileFetch);
  if (!opened) return p2p::fail(opened.error());
  PeerStream& s = **opened;
  s.io().setDeadline({});

  auto progress = [&](int64_t sent, int64_t total, bool done, bool ok) {
    links.progress({*peer, name, "receive", sent, total, done, ok});
  };

  // Built in one buffer and sent with one write. A 32-character id makes 4 + 32 + 8 = 44 bytes,
  // with the id at 4 and the offset at 36.
  std::vector<uint8_t> req(4 + offerId.size() + 8);
  putU32(req.data(), uint32_t(offerId.size()));
  std::copy(offerId.begin(), offerId.end(), req.begin() + 4);
  putU64(req.data() + 4 + offerId.size(), uint64_t(offset));
  s.io().setWriteDeadline(Clock::now() + kPieceIdle);
  if (auto st = s.io().writeAll(req); !st) {
    s.reset();
    return p2p::fail(st.error());
  }
  uint8_t head[8];
  s.io().setReadDeadline(Clock::now() + kPieceIdle);
  if (auto st = p2p::readFull(s.io(), head); !st) {
    s.reset();
    return p2p::fail(st.error());
  }
  const uint64_t rawTotal = getBE(head, 8);
  // A total below the offset means the partial file cannot be the start of this file, for example
  // 500 bytes held of 300. It is deleted so that a retry starts from zero. A total equal to the
  // offset is fine: the loop below is skipped and the file is finished.
  if (rawTotal > uint64_t(std::numeric_limits<int64_t>::max()) || int64_t(rawTotal) < offset) {
    s.reset();
    ::unlink(partial.c_str());
    return p2p::fail(p2p::ErrorKind::kProtocol, "size mismatch — please retry");
  }
  const int64_t total = int64_t(rawTotal);

  // Opened only after the owner has answered, so a refused fetch creates no empty file. O_APPEND
  // continues exactly at the offset that was requested, and O_NOFOLLOW makes the open fail if the
  // partial name is a link.
  const int fd =
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once, since reset() may change errno before the message is built.
    const int err = errno;
    s.reset();
    return p2p::fail(osError("open", partial, err));
  }
  AtExit closeFd{[&] { ::close(fd); }};
  progress(offset, total, false, false);

  std::vector<uint8_t> buf(kPiece);
  // Starts at the offset, so progress counts the whole file and not just this session.
  int64_t got = offset;
  while (got < total) {
    // Never asks for more than is missing, so bytes sent beyond the total cannot get into the
    // file.
    const size_t want = size_t(std::min<int64_t>(int64_t(kPiece), total - got));
    // Setting the deadline again before each read makes it a limit on silence, not on the whole
    // transfer.
    s.io().setReadDeadline(Clock::now() + kPieceIdle);
    auto n = s.io().readSome(std::span(buf.data(), want));
    // The end of the stream is not judged here; the comparison of `got` with `total` after the
    // loop tells a complete file from an interrupted one.
    if (!n && n.error().is(p2p::ErrorKind::kEndOfStream)) break;
    if (!n) {
      progress(got, total, true, false);
      s.reset();
      return p2p::fail(n.error());
    }
    if (*n == 0) break;
    if (auto st = writeFd(fd, buf.data(), *n); !st) {
      progress(got, total, true, false);
      s.reset();
      return p2p::fail(st.error().withContext("write " + partial));
    }
    got += int64_t(*n);
    progress(got, total, false, false);
  }
  // The partial file stays, and its `got` bytes become the offset of the next fetch of this offer.
  if (got < total) {
    progress(got, total, true, false);
    s.reset();
    return p2p::fail(p2p::ErrorKind::kUnexpectedEof,
                     formatf("interrupted at %d/%d bytes — will resume", got, total));
  }
  // Everything has arrived, so the stream can end here. Failures below are local, and the owner
  // does not learn of them.
  s.close();
  // The partial file becomes the target only once its bytes are on disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    progress(got, total, true, false);
    return p2p::fail(osError("sync", partial, err));
  }

  if (isDir) {
    // Unpacking can fail before the archive is renamed, in which case the partial file is what the
    // log must name.
    std::string archive = partial;
    if (auto st = unpackPulledFolder(partial, target, destDir, archive); !st) {
      ilog(
          "xfer: recv id=%s from=%s dir=true → fetched but could not unpack: %v (zip kept at "
          "%s)",
          key, logPeer(device), st.error(), archive);
      progress(total, total, true, false);
      return p2p::fail(st.error().withContext("received the folder but could not unpack it"));
    }
  } else if (::rename(partial.c_str(), target.c_str()) != 0) {
    const int err = errno;
    progress(total, total, true, false);
    return p2p::fail(osError("rename", partial, err));
  }
  progress(total, total, true, true);
  return target;
}

}  // namespace

OfferExchange::OfferExchange(Links& links, const TimeSource& clock, Settings settings)
    : links_(links), clock_(clock), settings_(std::move(settings)) {}

// Records only the path and its details; the contents are read when a device fetches, so later
// changes to the file are what gets sent.
p2p::Result<OfferInfo> OfferExchange::offer(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return p2p::fail(osError("stat", path, errno));
  // Pipes, sockets and devices cannot be served as a file of known size.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument,
                     formatf("%s is neither a file nor a folder", path));
  }
  offeredFile offer;
  // An absolute path keeps the offer valid when the working directory changes or the process
  // restarts.
  offer.path = fs::absolute(fs::path(path)).lexically_normal().string();
  offer.name = finalElement(offer.path);
  offer.isDir = S_ISDIR(st.st_mode);
  // For a folder this is not the total a fetcher sees on the wire: handle() announces the size of
  // the zip archive.
  offer.size = offer.isDir ? folderSize(offer.path) : int64_t(st.st_size);

  // 16 random bytes become an id of 32 hex characters.
  std::array<uint8_t, 16> raw;
  if (auto r = secureRandom(raw); !r) return p2p::fail(r.error());
  const std::string id = p2p::hexEncode(p2p::BytesView(raw.data(), raw.size()));

  // Held until the file is written, so two changes made at once cannot be saved in the wrong
  // order.
  std::lock_guard writing(writeMu_);
  std::vector<persistedOffer> snap;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.wallNow();
    // Sweeps all expired offers, not just one; handle() drops only the offer it was asked for.
    std::erase_if(offered_, [&](const auto& e) { return offerExpired(e.second.at, now); });
    offer.at = now;
    offered_[id] = offer;
    snap = snapshotOffers(offered_);
  }
  writeOffers(settings_.stateDir, snap);
  return OfferInfo{id, offer.name, offer.size, offer.isDir};
}

// A file that is missing, unreadable or cannot be decoded leaves both the memory and the file as
// they are.
void OfferExchange::load() {
  if (settings_.stateDir.empty()) return;
  auto text = readSmallFile(joinPath(settings_.stateDir, kOffersFile), kMaxOffersFile);
  if (!text) return;
  auto decoded = decodeOffers(*text);
  if (!decoded) return;
  const auto now = clock_.wallNow();
  // Counts records the decoder skipped, expired offers and offers whose path is gone. At zero the
  // file already matches and is not rewritten.
  size_t dropped = decoded->skipped;
  std::map<std::string, offeredFile> kept;
  for (const auto& p : decoded->offers) {
    std::error_code ec;
    const auto at = fromUnixSeconds(p.At);
    // With an error code, exists() returns false on failure too, so a path that cannot be checked
    // is dropped like a missing one.
    if (offerExpired(at, now) || !fs::exists(p.Path, ec)) {
      dropped++;
      continue;
    }
    // If an id occurs twice in the file, the later record wins.
    kept[p.ID] = offeredFile{p.Path, p.Name, p.Size, p.IsDir, at};
  }
  std::lock_guard writing(writeMu_);
  std::vector<persistedOffer> snap;
  {
    std::lock_guard lock(mu_);
    // merge() adds only ids not yet in the map, so an offer made before load() keeps its newer
    // entry.
    offered_.merge(kept);
    snap = snapshotOffers(offered_);
  }
  if (dropped > 0) writeOffers(settings_.stateDir, snap);
}

// The time and size gathered here serve only the log; the result of fetchFile() is returned
// unchanged.
p2p::Result<std::string> OfferExchange::fetch(const Context& ctx, const std::string& device,
                                              const std::string& offerId, const std::string& name,
                                              bool isDir, const std::string& destDir) {
  const std::string key = xferKey(offerId);
  const std::string from = logPeer(device);
  const std::string to = logPeer(settings_.self);
  ilog("xfer: recv id=%s from=%s to=%s dir=%v → START", key, from, to, isDir);
  const auto started = Clock::now();
  auto res = fetchFile(links_, ctx, device, offerId, name, isDir, destDir);
  const Duration took = roundedMs(Clock::now() - started);
  if (!res) {
    ilog("xfer: recv id=%s from=%s to=%s → FAILED after %s: %v", key, from, to, took, res.error());
    return res;
  }
  struct stat st;
  // For a folder this is the size of the directory entry itself, not of its contents. If stat
  // fails, 0 is logged and the fetch still counts as done.
  const int64_t size = ::stat(res->c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
  ilog("xfer: recv id=%s from=%s to=%s size=%d → OK in %s", key, from, to, size, took);
  return res;
}

// Pairing, pause and link limits are checked before a byte of the request is read. A refused peer
// sees only a reset; the reasons go to the log alone.
void OfferExchange::handle(PeerStream& s) {
  const PeerId peer = s.remotePeer();
  const bool paired = links_.paired(peer);
  const bool paused = links_.pausedFor(peer);
  if (!paired || paused) {
    // The key contains the peer, so one device's repeated attempts do not silence the log line of
    // another.
    if (links_.throttle("xfer-refuse|" + peer.toBase58(), kRefuseMute)) {
      ilog("xfer: send REFUSED from=%s to=%s paired=%v paused=%v", logPeer(settings_.self), logPeer(peer),
           paired, paused);
    }
    s.reset();
    return;
  }
  if (links_.refuseInboundOnLimited(peer, s.conn(), trafficClass::kTransfer)) {
    s.reset();
    return;
  }
  // Set once for all three reads of the request, so sending it bit by bit does not extend the
  // time.
  s.io().setReadDeadline(Clock::now() + kRequestWait);
  auto req = readRequest(s.io());
  if (!req) {
    dlog("xfer: send from=%s to=%s: reading the request: %v", logPeer(settings_.self), logPeer(peer),
         req.error());
    s.reset();
    return;
  }

  // A fetch keeps the offer alive for another lifetime. An offer past its lifetime that no
  // later offer has swept away yet is refused all the same.
  std::optional<offeredFile> offer;
  {
    // Both locks are released before the transfer starts, so a long send does not block other
    // offers or fetches.
    std::lock_guard writing(writeMu_);
    std::vector<persistedOffer> snap;
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      const auto now = clock_.wallNow();
      if (auto it = offered_.find(req->id); it != offered_.end()) {
        if (offerExpired(it->second.at, now)) {
          // `offer` stays empty, so an expired id ends in the same refusal as an unknown one.
          offered_.erase(it);
        } else {
          it->second.at = now;
          // A copy, because offer() may sweep the map entry away while this transfer is still
          // running.
          offer = it->second;
        }
        changed = true;
        snap = snapshotOffers(offered_);
      }
    }
    // An unknown id changes nothing and so causes no write to the disk.
    if (changed) writeOffers(settings_.stateDir, snap);
  }
  if (!offer) {
    ilog("xfer: send REFUSED from=%s to=%s reason=unknown-or-expired-offer", logPeer(settings_.self),
         logPeer(peer));
    s.reset();
    return;
  }

  const std::string key = xferKey(req->id);
  std::string result = "FAILED (stream ended early)";
  int64_t total = 0;
  int64_t sent = 0;
  std::string archive;
  int fd = -1;
  // Runs on every return below and reads the variables by reference, so the log line shows their
  // final values. The variables must be declared before it, since they have to outlive it.
  AtExit finish{[&] {
    if (fd >= 0) ::close(fd);
    if (!archive.empty()) ::unlink(archive.c_str());
    ilog("xfer: send id=%s from=%s to=%s size=%d sent=%d → %s", key, logPeer(settings_.self), logPeer(peer),
         total, sent, result);
  }};
  auto progress = [&](int64_t so, bool done, bool ok) {
    // `total` is read at the time of the call; the first event comes after fstat has set it.
    links_.progress({peer, offer->name, "send", so, total, done, ok});
  };

  std::string source = offer->path;
  int64_t offset = req->offset;
  if (offer->isDir) {
    auto zipped = zipToTemp(offer->path);
    if (!zipped) {
      result = "FAILED zipping the folder: " + zipped.error().message();
      s.reset();
      return;
    }
    // Setting `archive` marks the temporary zip for deletion in `finish`. For a plain file it must
    // stay empty, or the user's own file would be unlinked.
    archive = source = *zipped;
    // The offset in the request cannot refer to an archive made just now, so it is ignored.
    offset = 0;
  }
  // Non-blocking so that a pipe put in the file's place cannot stall the handler here.
  fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result = "FAILED opening the offered file: " + osError("open", source, errno).message();
    s.reset();
    return;
  }
  struct stat st;
  // Asks about the open descriptor and not the path, so type and size belong to the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    result = "FAILED opening the offered file: " + osError("stat", source, errno).message();
    s.reset();
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    result = "FAILED opening the offered file: " + source + " is not a regular file";
    s.reset();
    return;
  }
  total = st.st_size;
  // An offset equal to the total is valid and sends only the 8-byte head: for 1000 bytes, 1000
  // passes while 1001 and -1 are refused.
  if (offset < 0 || offset > total) {
    result = formatf("REFUSED bad resume offset %d", offset);
    s.reset();
    return;
  }
  ilog("xfer: send id=%s from=%s to=%s size=%d offset=%d dir=%v → START", key, logPeer(settings_.self),
       logPeer(peer), total, offset, offer->isDir);

  // Bytes the fetcher already holds count as sent, here and in the final log line.
  sent = offset;
  uint8_t head[8];
  putU64(head, uint64_t(total));
  s.io().setWriteDeadline(Clock::now() + kPieceIdle);
  if (auto w = s.io().writeAll(head); !w) {
    result = "FAILED writing: " + w.error().message();
    progress(sent, true, false);
    s.reset();
    return;
  }
  progress(sent, false, false);

  std::vector<uint8_t> buf(kPiece);
  // Exactly the announced total is sent: bytes appended meanwhile belong to no fetch.
  while (sent < total) {
    // With a total of 1000000 and an offset of 262144, the pieces are 262144, 262144 and 213568
    // bytes.
    const size_t want = size_t(std::min<int64_t>(int64_t(kPiece), total - sent));
    auto n = readAt(fd, buf.data(), want, sent);
    // The total is already announced, so a file that ends early can only be reported by a reset;
    // the fetcher keeps what it has received.
    if (!n || *n == 0) {
      result = "FAILED reading the source: " +
               (n ? std::string("the file shrank while it was sent") : n.error().message());
      progress(sent, true, false);
      s.reset();
      return;
    }
    s.io().setWriteDeadline(Clock::now() + kPieceIdle);
    if (auto w = s.io().writeAll(p2p::BytesView(buf.data(), *n)); !w) {
      result = "FAILED writing: " + w.error().message();
      progress(sent, true, false);
      s.reset();
      return;
    }
    sent += int64_t(*n);
    progress(sent, false, false);
  }
  // Means that all bytes were handed to the stream, not that the fetcher has stored them.
  result = "WRITTEN";
  // Reported before close(), which may wait for the peer; the log line from `finish` follows after
  // that wait.
  progress(total, true, true);
  s.close();
}

}  // namespace core
