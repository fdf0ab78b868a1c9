// The node's presence operations, carried out by its Presence part.
#include "core/node/node.hpp"
#include "core/presence/presence.hpp"

namespace core {

void Node::SendHeartbeats(const Context& ctx) { presence_->sendHeartbeats(ctx); }

bool Node::AwaitingConfirm(const PeerId& peer) const { return presence_->awaitingConfirm(peer); }

}  // namespace core
