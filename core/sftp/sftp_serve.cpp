// The SFTP stream handler: the refusals and claims around one SFTP session on a stream.
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/sftp/pylon_fs.hpp"
#include "core/sftp/server.hpp"

namespace core {

void Node::handleSFTP(PeerStream& s) {
  const PeerId peer = s.remotePeer();
  if (pausedFor(peer) || !isPinned(peer)) {
    s.reset();
    return;
  }
  if (!claimStream(peer)) {
    s.reset();
    return;
  }
  if (refuseInboundOnLimited(peer, s.conn(), trafficClass::kShares)) {
    s.reset();
    releaseStream(peer);
    return;
  }
  auto session = std::make_shared<ServeSession>(peer, s.io(), serveIdle("sftp"));
  if (!claimSession(session)) {
    s.reset();
    releaseStream(peer);
    return;
  }
  const auto shares = SharesForPeer(peer);
  std::vector<std::string> names;
  for (const auto& f : shares) names.push_back(f.name);
  auto closeTracking = TrackShareStream("serve", "sftp", peer, names);

  sftp::pylonFS fs(shares);
  (void)sftp::serveSftp(*session, *session, fs);
  s.close();

  closeTracking();
  releaseSession(*session);
  releaseStream(peer);
}

}  // namespace core
