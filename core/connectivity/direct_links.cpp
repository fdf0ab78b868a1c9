// The node's direct links: the addresses it can be reached at, the link it shows, and the
// dial and pairing of the device a pasted link or address names. The address choice, the
// link format and its parsing are pure (directconnect.hpp).
#include "core/base/format.hpp"
#include "core/connectivity/addrspublish.hpp"
#include "core/demo/demo_masks.hpp"
#include "core/node/node.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

// How long the dial of a pasted address may take; the pairing after it has the caller's
// whole deadline.
constexpr auto kDirectDialTimeout = 30s;

}  // namespace

std::vector<std::string> Node::ReachableAddrs() {
  // Read fresh on every call; a cached interface list can take the host's place here.
  const auto publicIface = publicInterfaceAddrs();
  return reachableAddrs(publicIface, host_->addrs(), self_);
}

std::optional<std::string> Node::DirectLink() {
  if (opts_.demo) return DemoDirectLink();
  return buildDirectLink(self_.toBase58(), name_, ReachableAddrs());
}

p2p::Result<DirectPairing> Node::DialAndPair(const Context& ctx, const std::string& linkOrAddr,
                                             const std::string& code) {
  auto target = parseDirectLink(linkOrAddr);
  if (!target) return p2p::fail(target.error());
  const PeerId& peer = target->peer;
  if (peer == self_) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "that link points back at this device");
  }
  host_->peerStore().addAddrs(peer, target->addrs, p2p::PeerStore::kTempAddrTtl);

  auto [dialCtx, cancelDial] = ctx.withTimeout(kDirectDialTimeout);
  std::optional<p2p::Error> dialErr;
  p2p::Result<std::string> paired = p2p::fail(p2p::ErrorKind::kInternal, "not paired");
  const auto st = withPairDial(peer, [&]() -> p2p::Status {
    if (auto dialled = Dial(dialCtx, peer, target->addrs); !dialled) {
      dialErr = dialled.error();
      return dialled;
    }
    paired = connectAndPair(ctx, peer, code, [&] { return Dial(dialCtx, peer, target->addrs); });
    if (!paired) return p2p::fail(paired.error());
    return {};
  });
  cancelDial();
  if (!st) dropIfStillBlocked(peer);

  if (dialErr) {
    return p2p::fail(p2p::Error::wrap(
        p2p::ErrorKind::kUnavailable,
        formatf("couldn't reach that address — the other device may be behind carrier NAT (a "
                "phone hotspot). Try connecting FROM that device to THIS one instead: %w",
                *dialErr),
        *dialErr));
  }
  if (!paired) return p2p::fail(paired.error());
  return DirectPairing{peer, *paired};
}

}  // namespace core
