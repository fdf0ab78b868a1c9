// The node's clipboard operations, carried out by its ClipboardExchange.
#include "core/clip/clipboard_exchange.hpp"
#include "core/node/node.hpp"

namespace core {

p2p::Status Node::ShareClipboardTo(const std::string& device, ClipboardItem item) {
  return clip_->share(device, std::move(item));
}

void Node::SetOnClipboard(ClipboardFn fn) { clip_->setObserver(std::move(fn)); }

void Node::SetClipboardPaused(bool paused) { clip_->setPaused(paused); }

bool Node::ClipboardPaused() const { return clip_->paused(); }

int Node::pruneClipOutbox() { return clip_->pruneOutbox(); }

}  // namespace core
