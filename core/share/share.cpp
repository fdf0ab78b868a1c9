// The share list, the serving handlers' registration, the per-device stream cap, the
// one-device serving session and the session OPEN/CLOSE lines.
#include <algorithm>

#include "core/base/format.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"

namespace core {

void Node::SetShares(const std::vector<SharedFolder>& folders) {
  auto shares = normalizeShares(folders);
  std::lock_guard lock(mu_);
  shares_ = std::move(shares);
}

std::vector<SharedFolder> Node::SharesForPeer(const PeerId& peer) const {
  (void)peer;  // every paired device is served the same list
  std::lock_guard lock(mu_);
  return shares_;
}

void Node::registerServeHandlers() {
  dlog("share: serve handlers registered (pair, sftp, webdav)");
  // A second attempt may overlap one that is ending; more has no use.
  handle(kProtoPair, &Node::handlePair, 2);
  handle(kProtoSftp, &Node::handleSFTP);
  handle(kProtoWebdav, &Node::handleWebDAV);
}

bool Node::claimStream(const PeerId& peer) {
  std::lock_guard lock(mu_);
  return ServeAdmission::claimStream(devices_.at(peer));
}

void Node::releaseStream(const PeerId& peer) {
  std::lock_guard lock(mu_);
  ServeAdmission::releaseStream(devices_.find(peer));
}

bool Node::claimSession(const std::shared_ptr<ServeSession>& session) {
  std::vector<std::shared_ptr<ServeSession>> displaced;
  bool ok;
  {
    std::lock_guard lock(mu_);
    ok = serving_.claimSession(session, ServeSession::Clock::now(), displaced);
  }
  for (const auto& d : displaced) {
    ilog("share: session TAKEN OVER self=%s idle-peer=%s by peer=%s", logPeer(self_),
         logPeer(d->peer()), logPeer(session->peer()));
    d->end();
  }
  return ok;
}

void Node::releaseSession(const ServeSession& session) {
  std::lock_guard lock(mu_);
  serving_.releaseSession(&session);
}

std::chrono::milliseconds Node::serveIdle(std::string_view proto) const {
  // An SFTP session is a whole mount that the other side cannot quietly reopen, so it is
  // given long; a WebDAV connection is one of many an HTTP client opens again at will.
  if (proto == "sftp") {
    return opts_.sftpIdle.count() != 0 ? opts_.sftpIdle : std::chrono::minutes(15);
  }
  return opts_.webdavIdle.count() != 0 ? opts_.webdavIdle : std::chrono::minutes(2);
}

std::function<void()> Node::TrackShareStream(const std::string& role, const std::string& proto,
                                             const PeerId& peer,
                                             const std::vector<std::string>& shareNames) {
  const std::string key = role + "|" + proto + "|" + peer.toBase58();
  bool created = false;
  {
    std::lock_guard lock(corr_.mu);
    auto [it, inserted] = corr_.shareSessions.try_emplace(key);
    if (inserted) it->second.opened = clock_->now();
    ++it->second.streams;
    ++it->second.total;
    created = inserted;
  }
  if (created) {
    std::string names;
    for (const auto& n : shareNames) names += (names.empty() ? "" : ",") + n;
    ilog("share: session OPEN role=serve proto=%s self=%s peer=%s shares=[%s]", proto,
         logPeer(self_), logPeer(peer), names);
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, once, key, role, proto, peer] {
    if (once->exchange(true)) return;
    std::optional<Corr::shareSession> ended;
    {
      std::lock_guard lock(corr_.mu);
      auto it = corr_.shareSessions.find(key);
      if (it == corr_.shareSessions.end()) return;
      if (--it->second.streams <= 0) {
        ended = it->second;
        corr_.shareSessions.erase(it);
      }
    }
    if (ended) {
      const auto dur = std::chrono::round<std::chrono::seconds>(clock_->now() - ended->opened);
      ilog("share: session CLOSE role=%s proto=%s self=%s peer=%s streams=%d dur=%s", role, proto,
           logPeer(self_), logPeer(peer), ended->total, formatDuration(dur));
    }
  };
}

void Node::SetOnWriteFailure(WriteFailureFn fn) {
  std::lock_guard lock(mu_);
  onWriteFailure_ = std::move(fn);
}

std::vector<AddrInfo> Node::Discovered() const {
  std::lock_guard lock(mu_);
  std::vector<AddrInfo> out;
  for (const auto& [id, r] : devices_) {
    if (r.sighting) out.push_back(*r.sighting);
  }
  return out;
}

}  // namespace core
