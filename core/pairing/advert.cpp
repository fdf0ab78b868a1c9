// The connecting code of the node: installing and rotating it, the confirmation code of a
// pairing, and the advertisement of the code's rendezvous key while the pairing window is
// open. The advertisement itself runs over the DHT client (node_dht.cpp); without one
// (local-only mode) it is a no-op and the LAN and direct paths still find us.
#include "core/node/node.hpp"
#include "core/pairing/codes.hpp"

namespace core {

std::string Node::Code() const {
  std::lock_guard lock(mu_);
  return code_;
}

p2p::Result<std::string> Node::RotateCode() {
  auto code = newConnectingCode();
  if (!code) return code;
  bool open;
  {
    std::lock_guard lock(mu_);
    code_ = *code;
    open = pairingOpen_;
  }
  if (open) startAdvertisingCode();
  return code;
}

std::string Node::ConfirmationCode(const PeerId& peer) const { return confirmCode(self_, peer); }

p2p::Result<std::string> Node::StartSharingWithCode(const std::vector<SharedFolder>& folders,
                                                    const std::string& code) {
  std::string use = code;
  if (use.empty()) {
    auto fresh = newConnectingCode();
    if (!fresh) return fresh;
    use = *fresh;
  }
  auto shares = normalizeShares(folders);
  {
    std::lock_guard lock(mu_);
    code_ = use;
    shares_ = std::move(shares);
    sharing_ = true;
  }
  registerServeHandlers();
  return use;
}

}  // namespace core
