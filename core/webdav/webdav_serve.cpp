// The WebDAV stream handler: refusals, claims and session tracking around one HTTP
// connection on a stream, and the failure logger of its requests.
#include "core/base/format.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/share/write_failure.hpp"
#include "core/webdav/server.hpp"

namespace core {

namespace {
constexpr auto kMute = std::chrono::seconds(30);
}  // namespace

void Node::handleWebDAV(PeerStream& s) {
  const PeerId peer = s.remotePeer();
  const bool paused = pausedFor(peer);
  const bool pinned = isPinned(peer);
  if (paused || !pinned || !claimStream(peer)) {
    dlog("webdav: from %s → REFUSED (paused=%v pinned=%v or stream cap)", shortPeer(peer), paused,
         pinned);
    if (throttle("webdav-refuse|" + peer.toBase58(), kMute)) {
      ilog("share: webdav REFUSED peer=%s self=%s paused=%v paired=%v (or stream cap; muted 30s)",
           logPeer(peer), logPeer(self_), paused, pinned);
    }
    s.reset();
    return;
  }
  if (s.conn().limited) {
    dlog("webdav: from %s → REFUSED (relay-only link)", shortPeer(peer));
    (void)refuseInboundOnLimited(peer, s.conn(), trafficClass::kShares);
    s.reset();
    releaseStream(peer);
    return;
  }
  auto session = std::make_shared<ServeSession>(peer, s.io(), serveIdle("webdav"));
  if (!claimSession(session)) {
    dlog("webdav: from %s → REFUSED (session cap)", shortPeer(peer));
    if (throttle("webdav-busy|" + peer.toBase58(), kMute)) {
      ilog(
          "share: webdav REFUSED peer=%s self=%s "
          "reason=another-device-holds-the-connection (muted 30s)",
          logPeer(peer), logPeer(self_));
    }
    s.reset();
    releaseStream(peer);
    return;
  }
  const auto shares = SharesForPeer(peer);
  dlog("webdav: from %s → serving %d folder(s)", shortPeer(peer), shares.size());
  std::vector<std::string> names;
  for (const auto& f : shares) names.push_back(f.name);
  auto closeTracking = TrackShareStream("serve", "webdav", peer, names);

  webdav::Hooks hooks;
  hooks.onFailure = [this, peer, &shares](std::string_view method, std::string_view urlPath,
                                          const p2p::Error& err) {
    davLogger(peer, shares, method, urlPath, err);
  };
  std::shared_ptr<webdav::DavState> state;
  {
    std::lock_guard lock(mu_);
    auto& slot = devices_.at(peer).davState;
    if (!slot) slot = std::make_shared<webdav::DavState>();
    state = slot;
  }
  (void)webdav::serveConnection(*session, *session, shares, std::move(hooks), std::move(state));
  s.close();

  closeTracking();
  releaseSession(*session);
  releaseStream(peer);
}

void Node::davLogger(const PeerId& peer, const std::vector<SharedFolder>& shares,
                     std::string_view method, std::string_view urlPath, const p2p::Error& err) {
  const bool writing = isDAVWrite(method);
  if (!writing && err.is(p2p::ErrorKind::kNotFound)) return;
  auto target = resolveSharePath(shares, urlPath, false);
  const SharedFolder* share = target ? target->share : nullptr;
  const std::string shareName = share ? share->name : "";
  // A first element that names no share maps to the placeholder the WebDAV adapter uses.
  const std::string inner = !target ? "__missing__" : target->inner;
  const bool readOnly = share != nullptr && !share->readWrite;
  const std::string text = davErrText(err);
  if (throttle("webdav-fail|" + shareName + "|" + text, kMute)) {
    ilog("webdav: %s %s → FAILED: %s (peer=%s; identical lines muted %s)", method,
         shareName + "/" + inner, text, logPeer(peer), formatDuration(kMute));
  }
  if (!writing) return;
  WriteFailureFn fn;
  {
    std::lock_guard lock(mu_);
    fn = onWriteFailure_;
  }
  if (!fn) return;
  ShareWriteFailure f;
  f.Peer = peer;
  f.Share = shareName;
  f.Rel = inner;
  f.Method = std::string(method);
  f.Reason = classifyWriteFailure(err, share == nullptr || readOnly);
  fn(f);
}

}  // namespace core
