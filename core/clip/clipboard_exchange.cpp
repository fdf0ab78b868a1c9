/*
 * Sends and receives clipboard items, each as one frame on a stream of its own. Sending checks
 * pause, size and connection, swaps an oversized item for a shadow, encodes it, opens a stream,
 * writes the frame and waits for a one-byte receipt. Receiving refuses by resetting the stream, or
 * reads and decodes the frame, hands the item to the observer and then writes the receipt. The
 * sender reads a reset as a refusal and a plain end as a missing receipt, so how the receiver ends
 * a stream matters. The pause flag and the observer are shared between calls and guarded by mu_.
 */
#include "core/clip/clipboard_exchange.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/base/statefile.hpp"
#include "core/clip/clip_frame.hpp"
#include "core/clip/clip_json.hpp"
#include "core/clip/clip_outbox.hpp"
#include "core/clip/clip_rules.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/wire/protocols.hpp"

namespace core {
namespace {

using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

// Passed to throttle for the refusal log lines, so that a device that keeps trying doesn't fill
// the log.
constexpr auto kRefuseMute = std::chrono::seconds(30);
// Opening the stream, limited-link policy included, must finish within this.
constexpr auto kOpenTimeout = std::chrono::seconds(15);
constexpr uint64_t kMiB = 1 << 20;
// Progress label while a frame is still arriving, when the item's own label isn't known yet.
constexpr std::string_view kIncoming = "incoming file";

// The frame-cap error, the same value for every refusal.
const p2p::Error& errTooBig() {
  // Built once, on first use. The limit in the text comes from the cap: 67108864 / 1048576 = 64.
  static const p2p::Error err(
      p2p::ErrorKind::kInvalidArgument,
      formatf("too big to send in one go — the other device accepts up to %d MB at a time",
              kClipFrameCap / kMiB));
  return err;
}

// "%w: %v" of a fixed sentence and the cause, keeping the cause for `is`.
p2p::Error wrapped(p2p::ErrorKind kind, std::string_view sentence, const p2p::Error& cause) {
  return p2p::Error::wrap(kind, formatf("%s: %v", sentence, cause), cause);
}

std::string_view connectednessText(p2p::Connectedness c) {
  switch (c) {
    case p2p::Connectedness::kConnected:
      return "Connected";
    case p2p::Connectedness::kLimited:
      return "Limited";
    default:
      return "NotConnected";
  }
}

// Creates a private folder, or accepts an existing folder (not a link) of that name.
p2p::Status makePrivateDir(const std::string& dir) {
  // Makes one level only, so the parent must exist. The mode applies to new folders; an existing
  // one keeps its own.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // Saved at once, because the lstat below may overwrite errno.
  const int err = errno;
  struct stat st;
  // lstat rather than stat, so a link to a folder doesn't pass as a folder and lead writes
  // elsewhere.
  if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return p2p::fail(p2p::Error::fromCode(
      std::error_code(err ? err : ENOTDIR, std::system_category()), "mkdir " + dir));
}

std::string asciiLower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7F may be;
  // hence the cast.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A view without a copy, valid only as long as the bytes it points to.
std::string_view bytesText(const p2p::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

ClipboardExchange::ClipboardExchange(Links& links, Settings settings)
    : links_(links), settings_(std::move(settings)) {}

void ClipboardExchange::setPaused(bool paused) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = paused_ != paused;
    paused_ = paused;
  }
  // Logged after the lock is released, and only on a real change, so setting the same state twice
  // leaves one line.
  if (changed) {
    ilog("clip: sharing %s on this device (send and receive) by the user",
         paused ? "PAUSED" : "RESUMED");
  }
}

bool ClipboardExchange::paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

// --- sending ---------------------------------------------------------------------------

p2p::Status ClipboardExchange::share(const std::string& device, ClipboardItem item) {
  // Assigned before the first check, so that even skipped and refused sends have an id in the log.
  if (item.corrID.empty()) item.corrID = NewCorrID();
  const std::string self = logPeer(settings_.self);
  const std::string to = logPeer(device);
  if (paused()) {
    ilog(
        "clip: send %s from=%s to=%s → SKIPPED reason=paused (clipboard sharing paused on "
        "this device)",
        clipKey(item), self, to);
    // A paused send is a success to the caller: the user chose it, and nothing is reported as
    // failed.
    return {};
  }
  // Checked on the original item, before any shadow is made, so the content limit also covers
  // files that would only be offered.
  if (const uint64_t size = clipContentSize(item); size > kClipMaxContent) {
    ilog("clip: send %s to=%s → REFUSED too large (max %d)", clipKey(item), to, kClipMaxContent);
    return p2p::fail(p2p::ErrorKind::kInvalidArgument,
                     formatf("clipboard item too large (%d bytes; max %d)", size, kClipMaxContent));
  }
  shadowIfTooBig(item);

  auto peer = PeerId::parse(device);
  if (!peer) return p2p::fail(peer.error());
  // Taken after the shadow step, which can change the kind, size and count: an oversized image is
  // logged from here on as a files item.
  const std::string key = clipKey(item);
  const std::string shortName = shortPeer(*peer);
  if (links_.pausedFor(*peer)) {
    dlog("clip: send %s to %s → SKIPPED (paused)", key, shortName);
    ilog("clip: send %s from=%s to=%s → SKIPPED (paused)", key, self, to);
    return {};
  }
  const bool pinned = links_.paired(*peer);
  const p2p::Connectedness link = links_.connectedness(*peer);
  // A limited link passes this test; limitedStreamCtx decides below whether the frame may use it.
  if (!pinned || link == p2p::Connectedness::kNotConnected) {
    dlog("clip: send %s to %s → FAILED device not connected (pinned=%v connectedness=%v)", key,
         shortName, pinned, connectednessText(link));
    ilog("clip: send %s from=%s to=%s → FAILED not connected (paired=%v)", key, self, to, pinned);
    return p2p::fail(p2p::ErrorKind::kUnavailable, "device not connected");
  }
  if (item.from.empty()) item.from = settings_.deviceName;

  // Encoded before a stream is opened, since the link policy needs the frame's size and an
  // oversized body should fail without one.
  auto body = marshalFrame(item);
  if (!body) return p2p::fail(body.error());

  // One time limit covers both the policy check and the opening. cancelOpen must run on every
  // path, but not before openStream has returned, as ctx is made from openCtx.
  auto [openCtx, cancelOpen] = links_.background().withTimeout(kOpenTimeout);
  auto ctx = links_.limitedStreamCtx(openCtx, *peer, trafficClass::kClipboard, int64_t(body->size()));
  if (!ctx) {
    cancelOpen();
    ilog("clip: send %s from=%s to=%s → REFUSED relay-only link", key, self, to);
    return p2p::fail(ctx.error());
  }
  auto opened = links_.openStream(*ctx, *peer, kProtoClipboard);
  cancelOpen();
  if (!opened) {
    dlog("clip: send %s to %s → FAILED opening stream: %v", key, shortName, opened.error());
    ilog("clip: send %s from=%s to=%s → FAILED opening stream: %v", key, self, to, opened.error());
    return p2p::fail(opened.error());
  }
  PeerStream& s = **opened;
  // The open's time limit must not become the transfer's: the frame write has its own
  // inactivity deadline and the receipt its own wait.
  s.io().setDeadline({});
  // A stream that fails here has already been reset or closed by writeAndAwaitReceipt.
  if (auto st = writeAndAwaitReceipt(s, *peer, item, *body); !st) {
    dlog("clip: send %s to %s → FAILED writing: %v (via %s)", key, shortName, st.error(),
         s.conn().remote);
    return st;
  }
  dlog("clip: send %s to %s → OK (%d bytes via %s)", key, shortName, clipContentSize(item),
       s.conn().remote);
  return {};
}

// Replaces the item only when a shadow was made. Otherwise it stays as it was and marshalFrame
// decides by its real encoded length: an item with a bound of 63.5 MiB can still go inline if its
// text fits the 64 MiB cap.
void ClipboardExchange::shadowIfTooBig(ClipboardItem& item) {
  const int64_t bound = encodedSizeBound(item);
  if (bound <= kClipInlineBound) return;
  auto shadow = shadowFallback(item);
  if (!shadow) {
    ilog(
        "clip: send %s from=%s → too big to send inline (%d MB encoded bound) and no shadow "
        "could be made: %v",
        clipKey(item), logPeer(settings_.self), uint64_t(bound) / kMiB, shadow.error());
    return;
  }
  ilog(
      "clip: send %s from=%s → too big to send inline (%d MB encoded bound) — offered as a "
      "shadow instead (%d item(s))",
      clipKey(item), logPeer(settings_.self), uint64_t(bound) / kMiB, shadow->files.size());
  // Moved last, because the log line above describes both the original item and its replacement.
  item = std::move(*shadow);
}

// Writes each payload into the item's outbox folder, offers the file through links_, and returns a
// new files item whose entries carry offer ids instead of data. The original is left untouched, so
// the caller can fall back on it. Text is refused because it has no file to offer.
p2p::Result<ClipboardItem> ClipboardExchange::shadowFallback(const ClipboardItem& item) {
  if (!isFileLike(item)) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument,
                     "only images and files can be offered as a shadow");
  }
  pruneOutbox();
  const std::string outbox = joinPath(settings_.stateDir, kClipOutboxDir);
  // The correlation id names the folder; one that is not a plain name (a caller passing
  // on an item from elsewhere) is replaced rather than used as a path.
  const std::string dir = joinPath(outbox, outboxFolderName(item.corrID, NewCorrID()));
  // The outbox comes first: makePrivateDir creates a single level, so the item's folder can't be
  // made without it.
  if (auto st = makePrivateDir(outbox); !st) return p2p::fail(st.error());
  if (auto st = makePrivateDir(dir); !st) return p2p::fail(st.error());

  ClipboardItem shadow;
  shadow.kind = "files";
  shadow.from = item.from;
  shadow.corrID = item.corrID;
  shadow.unix = item.unix;

  // A failed shadow leaves none of its files behind.
  std::vector<std::string> written;
  // Removes the files only. Folders made on the way stay until pruneOutbox finds them expired.
  auto abandon = [&](const p2p::Error& err) {
    for (const auto& p : written) ::unlink(p.c_str());
    return p2p::fail(err);
  };
  // Written with a rename, so that a fetch still reading an earlier file of that name (the
  // same item sent to another device) keeps its bytes.
  auto offerBytes = [&](const std::string& path, const p2p::Bytes& data) -> p2p::Result<OfferInfo> {
    if (auto st = writeFileAtomic(path, bytesText(data), 0600); !st) return p2p::fail(st.error());
    // Recorded before the offer is made, so that a file whose offer fails is removed by abandon
    // too.
    written.push_back(path);
    return links_.offerFile(path);
  };

  if (item.kind == "image") {
    auto offer = offerBytes(joinPath(dir, shadowImageName(SysClock::now())), item.data);
    if (!offer) return abandon(offer.error());
    shadow.files.push_back({offer->name, false, {}, offer->id, offer->size});
  } else {
    // Two entries of one name would overwrite each other's file; a repeated name goes into
    // a subfolder of its own, so that the offer still carries the entry's name.
    std::set<std::string> used;
    for (size_t i = 0; i < item.files.size(); i++) {
      const ClipFile& f = item.files[i];
      // This entry is already an offer and has no bytes to write, so it passes through with its
      // id.
      if (isShadowEntry(f)) {
        shadow.files.push_back(f);
        continue;
      }
      auto name = outboxEntryName(f.name);
      if (!name) return abandon(name.error());
      std::string at = dir;
      // Names are compared in lower case because some file systems treat "A.txt" and "a.txt" as
      // one file. With those two as entries 1 and 2, the second is written to "2/a.txt".
      if (!used.insert(asciiLower(*name)).second) {
        at = joinPath(dir, std::to_string(i + 1));
        if (auto st = makePrivateDir(at); !st) return abandon(st.error());
      }
      auto offer = offerBytes(joinPath(at, *name), f.data);
      if (!offer) return abandon(offer.error());
      shadow.files.push_back({offer->name, f.isDir, {}, offer->id, offer->size});
    }
  }
  // Reached by a files item without entries; an image has added exactly one by now.
  if (shadow.files.empty())
    return abandon(p2p::Error(p2p::ErrorKind::kInvalidArgument, "nothing to offer"));
  return shadow;
}

p2p::Result<std::string> ClipboardExchange::marshalFrame(const ClipboardItem& item) {
  std::string body = encodeClipItem(item);
  // Measures the finished text, not the estimate used to choose a shadow. A body of exactly the
  // cap is accepted.
  if (body.size() > kClipFrameCap) {
    ilog(
        "clip: send %s from=%s → REFUSED too big for the receiver (%d MB encoded; it accepts %d "
        "MB) — no stream opened",
        clipKey(item), logPeer(settings_.self), body.size() / kMiB, kClipFrameCap / kMiB);
    return p2p::fail(errTooBig());
  }
  return body;
}

// Serves both directions: the limit on a stalled write in sendFrame and on a stalled read in
// recvFrame. A setting of zero or less selects the default.
Duration ClipboardExchange::writeIdle() const {
  if (settings_.writeIdle > std::chrono::milliseconds::zero()) return settings_.writeIdle;
  return kClipWriteIdle;
}

// Writes the header and then the body in pieces. `sent` counts body bytes of completed pieces
// only, so after a failure part of the next piece may have gone out as well. On failure it reports
// the final progress event itself; on success it leaves that to writeAndAwaitReceipt, because the
// outcome isn't known until the receipt.
p2p::Status ClipboardExchange::sendFrame(PeerStream& s, const PeerId& peer,
                                          const ClipboardItem& item, const std::string& body,
                                          int64_t& sent) {
  const int64_t total = int64_t(body.size());
  const bool fileLike = isFileLike(item);
  const std::string label = clipLabel(item);
  auto progress = [&](int64_t so, bool done, bool ok) {
    if (fileLike) links_.progress({peer, label, "send", so, total, done, ok});
  };
  sent = 0;
  // Must come before the header, whose length field is built from a 32-bit cast of the total.
  if (body.size() > kClipFrameCap) {
    ilog(
        "clip: send %s from=%s to=%s → REFUSED too big for the receiver (%d MB encoded; it "
        "accepts %d MB)",
        clipKey(item), logPeer(settings_.self), logPeer(peer), body.size() / kMiB, kClipFrameCap / kMiB);
    progress(0, true, false);
    return p2p::fail(errTooBig());
  }

  // The deadline is renewed before every write, so it limits inactivity, not the time a
  // large frame takes on a slow link.
  const Duration idle = writeIdle();
  auto& io = s.io();
  const auto head = clipFrameHeader(uint32_t(total));
  io.setWriteDeadline(Clock::now() + idle);
  p2p::Status st = io.writeAll(head);
  if (st) {
    progress(0, false, false);
    ProgressPacer pacer(Clock::now());
    const auto* data = reinterpret_cast<const uint8_t*>(body.data());
    while (sent < total) {
      const size_t n = std::min<size_t>(kClipPiece, size_t(total - sent));
      io.setWriteDeadline(Clock::now() + idle);
      st = io.writeAll(p2p::BytesView(data + sent, n));
      if (!st) break;
      sent += int64_t(n);
      // Smaller frames report only their start and their end. The last piece is always due, but
      // still goes out as not done.
      if (fileLike && total >= kClipBigFrame && pacer.due(sent, total, Clock::now())) {
        progress(sent, false, false);
      }
    }
  }
  // Cleared on success and failure alike, so that a stale deadline can't hit later use of the
  // stream.
  io.setWriteDeadline({});
  if (st) return {};

  const p2p::Error& cause = st.error();
  // A timeout keeps its kind and names the idle limit; any other cause becomes kUnavailable. Both
  // wrap the cause, so callers can still test for it.
  const p2p::Error err =
      cause.is(p2p::ErrorKind::kTimeout)
          ? p2p::Error::wrap(
                p2p::ErrorKind::kTimeout,
                formatf("the other device stopped receiving (nothing moved for %s): %v", idle,
                        cause),
                cause)
          : wrapped(p2p::ErrorKind::kUnavailable, "the connection was interrupted while sending",
                    cause);
  ilog("clip: send %s from=%s to=%s → FAILED writing after %d/%d bytes: %v", clipKey(item),
       logPeer(settings_.self), logPeer(peer), sent, total, err);
  progress(sent, true, false);
  return p2p::fail(err);
}

p2p::Status ClipboardExchange::writeAndAwaitReceipt(PeerStream& s, const PeerId& peer,
                                                     const ClipboardItem& item,
                                                     const std::string& body) {
  int64_t sent = 0;
  // sendFrame has already logged and reported the failure. The reset tells the receiver that the
  // frame won't be completed.
  if (auto st = sendFrame(s, peer, item, body, sent); !st) {
    s.reset();
    return st;
  }
  // A positive setting replaces the computed wait. Otherwise a body at the 64 MiB cap gets 15 + 16
  // = 31 s.
  const Duration wait = settings_.receiptWait > std::chrono::milliseconds::zero()
                            ? Duration(settings_.receiptWait)
                            : Duration(clipReceiptWait(int64_t(body.size())));
  // Filled by awaitReceipt exactly when it returns kRefused, the only branch that dereferences it.
  std::optional<p2p::Error> cause;
  const Receipt receipt = awaitReceipt(s, wait, cause);

  const std::string key = clipKey(item);
  const std::string self = logPeer(settings_.self);
  const std::string to = logPeer(peer);
  const bool fileLike = isFileLike(item);
  auto finalProgress = [&](bool ok) {
    if (fileLike) links_.progress({peer, clipLabel(item), "send", sent, sent, true, ok});
  };
  if (receipt == Receipt::kRefused) {
    s.reset();
    ilog("clip: send %s from=%s to=%s → REFUSED by the receiver after %d bytes: %v", key, self, to,
         sent, *cause);
    finalProgress(false);
    return p2p::fail(
        wrapped(p2p::ErrorKind::kPermissionDenied, "the other device didn't accept it", *cause));
  }
  s.close();
  // Silence counts as failure only for a peer known to send receipts. For others a fully written
  // frame is the best evidence there is, and the send succeeds below.
  if (receipt == Receipt::kNone && links_.peerHasCap(peer, kCapClipReceipt)) {
    ilog(
        "clip: send %s from=%s to=%s → UNCONFIRMED (written in full; the other device sends "
        "receipts and sent none in %s)",
        key, self, to, wait);
    finalProgress(false);
    return p2p::fail(p2p::ErrorKind::kUnavailable, "the other device didn't confirm it arrived");
  }
  finalProgress(true);
  if (receipt == Receipt::kDelivered) {
    ilog("clip: send %s from=%s to=%s → DELIVERED", key, self, to);
  } else {
    ilog(
        "clip: send %s from=%s to=%s → WRITTEN (no receipt — the other device's Pylon predates "
        "it)",
        key, self, to);
  }
  return {};
}

ClipboardExchange::Receipt ClipboardExchange::awaitReceipt(PeerStream& s, Duration wait,
                                                           std::optional<p2p::Error>& cause) {
  // An end of the stream or the wait running out means no receipt; any other failure (a
  // reset) means the receiver refused the item.
  auto failed = [&](const p2p::Error& err) {
    if (err.is(p2p::ErrorKind::kEndOfStream) || err.is(p2p::ErrorKind::kTimeout)) {
      return Receipt::kNone;
    }
    cause = err;
    return Receipt::kRefused;
  };
  // A reset that arrived while the frame was written surfaces here first.
  if (auto st = s.closeWrite(); !st) return failed(st.error());
  // Set after the write side is closed, so the wait covers only the receiver's work and reply.
  s.io().setReadDeadline(Clock::now() + wait);
  uint8_t byte = 0;
  auto n = s.io().readSome(std::span(&byte, 1));
  s.io().setReadDeadline({});
  if (!n) return failed(n.error());
  // A different byte or an empty read isn't a refusal; it counts as no receipt.
  return *n == 1 && byte == kClipReceiptByte ? Receipt::kDelivered : Receipt::kNone;
}

// --- receiving -------------------------------------------------------------------------

void ClipboardExchange::setObserver(ItemFn fn) {
  std::lock_guard lock(mu_);
  observer_ = std::move(fn);
}

// Runs the checks from cheapest to dearest, all before any of the frame is read, so a refused
// sender can't make this side buffer a body. Each refusal resets the stream, and its log line is
// throttled by reason and device, so one reason doesn't mute another.
void ClipboardExchange::handle(PeerStream& s) {
  const PeerId peer = s.remotePeer();
  const std::string b58 = peer.toBase58();
  const std::string from = logPeer(peer);
  const std::string self = logPeer(settings_.self);
  const bool pinned = links_.paired(peer);
  // Only paired devices are refused with this reason; a stranger falls through to the not-paired
  // refusal and isn't told apart here.
  if (pinned && paused()) {
    dlog("clip: receive from %s → REFUSED (clipboard sharing paused on this device)",
         shortPeer(peer));
    if (links_.throttle("clip-cpause|" + b58, kRefuseMute)) {
      ilog(
          "clip: recv REFUSED from=%s to=%s reason=paused (clipboard sharing paused on this "
          "device)",
          from, self);
    }
    s.reset();
    return;
  }
  // The pause for this one device, unlike the device-wide paused() tested above.
  const bool paused = links_.pausedFor(peer);
  if (paused || !pinned) {
    dlog("clip: receive from %s → REFUSED (paused=%v pinned=%v)", shortPeer(peer), paused, pinned);
    if (links_.throttle("clip-refuse|" + b58, kRefuseMute)) {
      ilog("clip: recv REFUSED from=%s to=%s reason=%s", from, self,
           paused ? "paused" : "not-paired");
    }
    s.reset();
    return;
  }
  // Asked only after pairing and pauses are settled, so attempts refused for those reasons don't
  // use up the device's allowance.
  if (!links_.admitItemFrom(peer)) {
    dlog("clip: receive from %s → REFUSED (rate limit)", shortPeer(peer));
    if (links_.throttle("clip-rate|" + b58, kRefuseMute)) {
      ilog("clip: recv REFUSED from=%s to=%s reason=rate-limit (further refusals muted 30s)", from,
           self);
    }
    s.reset();
    return;
  }

  auto item = recvFrame(s, peer);
  if (!item) {
    dlog("clip: receive from %s → FAILED reading: %v", shortPeer(peer), item.error());
    ilog("clip: recv FAILED from=%s to=%s: %v", from, self, item.error());
    s.reset();
    return;
  }
  // Taken from the stream's remote peer, not from the frame, where the sender could write
  // anything.
  item->fromPeer = b58;
  ilog("clip: recv %s from=%s to=%s", clipKey(*item), from, self);

  // Copied under the lock and called outside it, so the observer may itself call setObserver or
  // setPaused without deadlock. An observer replaced meanwhile can still get this item.
  ItemFn observer;
  {
    std::lock_guard lock(mu_);
    observer = observer_;
  }
  // Without an observer nobody took the item: the stream ends without a receipt.
  if (observer) {
    // Runs before the receipt is written, while the sender is already waiting: 15 s by default for
    // a small frame. A slow observer can therefore make a delivered item look unconfirmed.
    observer(*item);
    s.io().setWriteDeadline(Clock::now() + kClipReceiptWrite);
    const uint8_t receipt = kClipReceiptByte;
    // A failed receipt is only logged, since the observer already has the item.
    if (auto st = s.io().writeAll(p2p::BytesView(&receipt, 1)); !st) {
      dlog("clip: receive from %s → receipt not sent: %v", shortPeer(peer), st.error());
    }
    s.io().setWriteDeadline({});
  }
  s.close();
}

// Reads one frame and decodes it, reporting progress along the way. The hooks refer to local
// variables, so they must not outlive this call.
p2p::Result<ClipboardItem> ClipboardExchange::recvFrame(PeerStream& s, const PeerId& peer) {
  const Duration idle = writeIdle();
  int64_t total = 0;
  int64_t got = 0;
  bool big = false;
  ProgressPacer pacer(Clock::now());
  auto incoming = [&](int64_t so, bool done) {
    links_.progress({peer, std::string(kIncoming), "receive", so, total, done, false});
  };
  ClipFrameHooks hooks;
  // The sender gives up after this long without progress; waiting longer for it is
  // pointless, and a stream that never sends must not hold this thread forever.
  hooks.beforeRead = [&] { s.io().setReadDeadline(Clock::now() + idle); };
  hooks.started = [&](int64_t n) {
    total = n;
    // Only big frames announce themselves before decoding, so only they need a closing event when
    // reading or decoding fails.
    big = n >= kClipBigFrame;
    if (big) {
      incoming(0, false);
      pacer = ProgressPacer(Clock::now());
    }
  };
  hooks.piece = [&](int64_t g, int64_t n) {
    // Kept outside the hook so that a failure event can say how far the frame got.
    got = g;
    if (big && pacer.due(g, n, Clock::now())) incoming(g, false);
  };
  auto body = readClipFrame(s.io(), kClipFrameCap, hooks);
  s.io().setReadDeadline({});
  if (!body) {
    if (big) incoming(got, true);
    return p2p::fail(body.error());
  }
  auto item = decodeClipItem(*body);
  if (!item) {
    if (big) incoming(got, true);
    return p2p::fail(item.error());
  }
  // A small image or files item gets just this one event, and small text gets none. The label
  // changes here from the generic one to the item's own.
  if (big || isFileLike(*item)) {
    links_.progress({peer, clipLabel(*item), "receive", total, total, true, true});
  }
  return item;
}

// --- outbox ----------------------------------------------------------------------------

int ClipboardExchange::pruneOutbox() {
  // The qualifier is needed: inside this method the plain name finds the member, which takes no
  // arguments.
  const int removed = core::pruneOutbox(joinPath(settings_.stateDir, kClipOutboxDir),
                                        kClipOutboxLifetime, SysClock::now());
  if (removed > 0) {
    ilog("clip: outbox pruned — %d expired shadow folder(s) removed (older than %s)", removed,
         kClipOutboxLifetime);
  }
  return removed;
}

}  // namespace core
