// The session header, the startup summary and the periodic link summary lines.
#include <algorithm>

#include "core/connectivity/linkstate.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/wire/connection.hpp"

namespace core {

void Node::SetSupportIdentity(const std::string& appVersion, const std::string& appID) {
  std::lock_guard lock(corr_.mu);
  corr_.appVer = appVersion;
  corr_.appID = appID;
}

// Copies the identity under corr_.mu and releases the lock before listing the paired devices and
// building the text. An app version that was never set falls back to Version(), and to "-" when
// that is empty too.
std::string Node::SessionHeader(const std::string& reason) {
  std::string appVer, appID;
  {
    std::lock_guard lock(corr_.mu);
    appVer = corr_.appVer;
    appID = corr_.appID;
  }
  if (appVer.empty()) appVer = Version();

  std::vector<std::string> paired;
  for (const auto& row : ListPaired()) paired.push_back(row.ID.toBase58() + ":" + row.Name);
  // Each entry starts with the device's ID, so sorting gives the same list for the same devices
  // and names, whatever order ListPaired returns.
  std::sort(paired.begin(), paired.end());
  std::string list;
  for (const auto& p : paired) {
    if (!list.empty()) list += ",";
    list += p;
  }

  std::string header = formatf("session: app=%s", appVer.empty() ? std::string("-") : appVer);
  if (!appID.empty()) header += formatf(" appid=%s", appID);
  header += formatf(" peer=%s tz=%s paired=[%s] reason=%s", self_.toBase58(), tzOffsetText(), list,
                    reason);
  return header;
}

void Node::LogSessionHeader(const std::string& reason) { ilog("%s", SessionHeader(reason)); }

std::string Node::StartupSummary() const {
  return formatf("pylon started — id …%s (%s), listening on %v", logPeer(self_), self_.toBase58(),
                 host_->interfaceListenAddrs());
}

// Writes a line for each paired device whose link state is due according to linkLineDue. mu_ and
// corr_.mu are held one after the other, not nested, and neither is held while a line is written.
void Node::logLinkSummaries() {
  // Leaving here also keeps corr_.links untouched; otherwise lines dropped for lack of a hook
  // would be recorded as written.
  if (!infoLogEnabled()) return;
  std::vector<PeerId> peers;
  {
    std::lock_guard lock(mu_);
    peers = devices_.pinnedPeers();
  }
  for (const auto& peer : peers) {
    const auto conns = liveConns(peer);
    const std::string state = conns.empty() ? std::string("down") : linkState(conns);
    bool write = false;
    {
      std::lock_guard lock(corr_.mu);
      const auto now = clock_->now();
      // Stays empty for a device that has no recorded line yet.
      std::optional<std::pair<std::string, Clock::time_point>> last;
      if (auto it = corr_.links.find(peer); it != corr_.links.end()) last = it->second;
      write = linkLineDue(last, state, now);
      // Recorded only when a line is due, so a skipped round does not move the time of the last
      // line forward.
      if (write) corr_.links[peer] = {state, now};
    }
    if (!write) continue;
    if (state == "down") {
      ilog("link: peer=%s path=none (no connection)", logPeer(peer));
    } else {
      const auto rtt =
          std::chrono::duration_cast<std::chrono::milliseconds>(host_->peerStore().latency(peer));
      ilog("link: peer=%s %s rtt=%dms", logPeer(peer), state, rtt.count());
    }
  }
}

}  // namespace core
