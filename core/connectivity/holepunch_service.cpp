// The node's hole-punching service: when a relayed (limited) connection comes in, it runs the
// direct connection upgrade with the peer; a direct connection that comes of it replaces the
// relayed one through the node's usual superseding of limited links.
#include "core/connectivity/holepunch_lines.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"

namespace core {

void Node::startHolePunch() {
  if (opts_.localOnly) return;
  // The host calls the tracer on its network thread only while it runs, and the node
  // closes the host before it goes away.
  holePunch_ = p2p::dcutr::HolePunchService::create(
      host_, [this](const p2p::dcutr::Event& e) { traceHolePunch(e); });
}

void Node::traceHolePunch(const p2p::dcutr::Event& e) const {
  const std::string line = holePunchTraceLine(e);
  if (isPinned(e.peer)) {
    ilogOrDebug("%s", line);
  } else {
    dlog("%s", line);
  }
}

}  // namespace core
