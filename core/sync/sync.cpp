// The collaborative-sync responder. This program registers no sync pairs, so it answers
// the frames that expect an answer, reads and discards pushed content, ignores deletions
// and refuses manifest requests.
#include <array>

#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/sync/sync_msg.hpp"
#include "core/wire/client.hpp"

namespace core {
namespace {

// A peer that stays silent this long in the middle of an exchange loses the stream.
constexpr auto kSyncIdle = std::chrono::seconds(30);

void answer(PeerStream& s, std::string_view type) {
  syncCtl f;
  f.Type = std::string(type);
  s.io().setWriteDeadline(Clock::now() + kSyncIdle);
  (void)writeJSON(s.io(), syncCtlJSON(f));
}

// Reads and drops `size` bytes; false when the stream fails or ends first.
bool discard(PeerStream& s, int64_t size) {
  std::array<uint8_t, 32 * 1024> buf;
  while (size > 0) {
    s.io().setReadDeadline(Clock::now() + kSyncIdle);
    const size_t want = static_cast<size_t>(std::min<int64_t>(size, buf.size()));
    auto n = s.io().readSome(std::span<uint8_t>(buf.data(), want));
    if (!n || *n == 0) return false;
    size -= static_cast<int64_t>(*n);
  }
  return true;
}

}  // namespace

void Node::handleCollabSync(PeerStream& s) {
  const PeerId peer = s.remotePeer();
  if (!isPinned(peer) || pausedFor(peer)) {
    s.reset();
    return;
  }
  for (;;) {
    s.io().setReadDeadline(Clock::now() + kSyncIdle);
    nlohmann::json raw;
    if (!readJSON(s.io(), raw)) {
      s.close();
      return;
    }
    auto frame = parseSyncCtl(raw);
    if (!frame) {
      s.close();
      return;
    }
    const std::string& t = frame->Type;
    if (t == kSyncBye) {
      answer(s, kSyncDone);
      s.close();
      return;
    }
    if (t == kSyncPush) {
      // No registered pair wants the content; a negative size cannot be honoured.
      if (frame->Size < 0 || !discard(s, frame->Size)) {
        s.close();
        return;
      }
      continue;
    }
    if (t == kSyncDelete) continue;
    if (t == kSyncManifestReq) {
      dlog("collabsync: refused manifest for unregistered root %q from %s", frame->Root,
           shortPeer(peer));
      s.reset();
      return;
    }
    if (t == kSyncLockAcquire || t == kSyncLockRelease) {
      // With no registered pair there is no lock to record, whatever the payload says.
      (void)parseLockMsg(frame->Payload);
      answer(s, kSyncShareAck);
      s.close();
      return;
    }
    if (t == kSyncShareRequest || t == kSyncShareResult) {
      const bool isRequest = t == kSyncShareRequest;
      std::optional<p2p::Error> bad;
      if (isRequest) {
        auto req = parseShareRequest(frame->Payload);
        if (!req) {
          bad = req.error();
        } else if (req->pairId.empty()) {
          bad = p2p::Error(p2p::ErrorKind::kProtocol, "share-request missing pairId");
        }
      } else {
        auto res = parseShareResult(frame->Payload);
        if (!res) {
          bad = res.error();
        } else if (res->pairId.empty()) {
          bad = p2p::Error(p2p::ErrorKind::kProtocol, "share-result missing pairId");
        }
      }
      if (bad) {
        dlog(isRequest ? "collabsync: bad share-request from %s: %v"
                       : "collabsync: bad share-result from %s: %v",
             shortPeer(peer), *bad);
        s.reset();
        return;
      }
      answer(s, kSyncShareAck);
      s.close();
      return;
    }
    s.close();
    return;
  }
}

}  // namespace core
