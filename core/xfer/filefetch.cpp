// The node's file offers and fetches, carried out by its OfferExchange, and the transfer
// observer that both the offers and the clipboard report progress to.
#include "core/node/node.hpp"
#include "core/xfer/offer_exchange.hpp"

namespace core {

p2p::Result<OfferInfo> Node::OfferFile(const std::string& path) { return offers_->offer(path); }

p2p::Result<std::string> Node::FetchFile(const Context& ctx, const std::string& device,
                                         const std::string& offerId, const std::string& name,
                                         bool isDir, const std::string& destDir) {
  return offers_->fetch(ctx, device, offerId, name, isDir, destDir);
}

void Node::SetOnTransferProgress(TransferProgressFn fn) {
  std::lock_guard lock(mu_);
  onProgress_ = std::move(fn);
}

void Node::emitProgress(const TransferProgress& ev) {
  TransferProgressFn fn;
  {
    std::lock_guard lock(mu_);
    fn = onProgress_;
  }
  if (fn) fn(ev);
}

}  // namespace core
