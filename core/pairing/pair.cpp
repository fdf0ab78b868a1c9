// Pairing: the responder of the pairing protocol, the initiator, the limits on wrong
// attempts, the test for "paired over the local network", and the user's confirmation or
// rejection of a pairing held because it came over the internet.
//
// Both sides prove knowledge of the connecting code with an HMAC over the other side's
// nonce and the two peer IDs (pair_messages.hpp), so the code itself never travels.
#include <thread>

#include "core/demo/demo_masks.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/pairing/codes.hpp"
#include "core/pairing/lan.hpp"
#include "core/pairing/pair_limits.hpp"
#include "core/pairing/pair_messages.hpp"
#include "core/wire/connection.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProductPylon = "pylon";

// A refusal line per device at most this often, so a device that retries in a loop cannot
// fill the log.
constexpr auto kRefuseMute = 30s;
// The pause before a wrong-code answer: it slows guessing down without holding any lock.
constexpr auto kWrongCodeDelay = 750ms;
// The responder blocks a thread per stream; each read and write must finish within this
// time, so a silent initiator cannot hold the thread for ever.
constexpr auto kResponderStepTimeout = 30s;
// The bound of a whole attempt on the initiator when its caller gave no deadline.
constexpr auto kInitiatorTimeout = 60s;

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// What an initiator's hello tells about it.
DeviceInfo infoOf(const pairHello& hello) {
  DeviceInfo info;
  info.name = hello.Name;
  info.version = hello.Version;
  info.product = hello.Product;
  info.appid = hello.AppID;
  info.caps = hello.Caps;
  return info;
}

// Closes the stream when the handler leaves, on every path.
struct StreamCloser {
  PeerStream& s;
  ~StreamCloser() { s.close(); }
};

}  // namespace

void Node::handlePair(PeerStream& s) {
  StreamCloser closer{s};
  const PeerId initiator = s.remotePeer();
  const std::string selfLog = logPeer(self_);
  const std::string peerLog = logPeer(initiator);

  // The attempt keeps the code it reads here, even when the code is rotated meanwhile.
  std::string code;
  std::string product, version;
  bool paused, open;
  {
    std::lock_guard lock(mu_);
    code = normalizeCode(code_);
    paused = paused_;
    open = pairingOpen_;
    product = product_;
    version = version_;
  }

  auto refuseLine = [&](std::string_view reason) {
    if (throttle("pair-refuse|" + initiator.toBase58(), kRefuseMute)) {
      ilog("pair: responder self=%s peer=%s → REFUSED (%s)", selfLog, peerLog, reason);
    }
  };

  if (paused || !open || code.empty()) {
    refuseLine(formatf("paused=%v window-open=%v sharing=%v", paused, open, !code.empty()));
    return;
  }
  if (!beginPairAttempt(initiator)) {
    refuseLine("too many wrong attempts — locked out for a while");
    return;
  }
  // The attempt holds its place in the limits from here on, so parallel attempts cannot
  // get more proofs checked than the limits allow; it counts as a failure only when the
  // initiator proved a wrong code.
  bool provedWrong = false;
  struct AttemptEnd {
    Node* node;
    const PeerId& peer;
    const bool& failed;
    ~AttemptEnd() { node->endPairAttempt(peer, failed); }
  } attemptEnd{this, initiator, provedWrong};

  s.io().setDeadline(Clock::now() + kResponderStepTimeout);
  pairHello hello;
  if (auto st = readPairMessage(s.io(), hello); !st || hello.Nonce.size() < kMinPairNonce) {
    refuseLine("malformed hello");
    return;
  }

  auto nonce = makePairNonce();
  if (!nonce) {
    // Without a fresh nonce the initiator's proof could be replayed; answer nothing.
    refuseLine(formatf("no secure random nonce: %v", nonce.error()));
    return;
  }
  pairResp resp;
  resp.Proof = pairProof(code, hello.Nonce, self_, initiator);
  resp.Nonce = std::move(*nonce);
  resp.Product = product == kProductPylon ? std::string(kProductPylon) : std::string();
  resp.AppID = appid_;
  s.io().setDeadline(Clock::now() + kResponderStepTimeout);
  if (!writePairMessage(s.io(), resp)) return;

  if (product == kProductPylon && hello.Product == kProductPylon) {
    refuseLine("pylon-to-pylon is not allowed");
    return;
  }

  s.io().setDeadline(Clock::now() + kResponderStepTimeout);
  pairFinish finish;
  if (auto st = readPairMessage(s.io(), finish); !st) {
    ilog(
        "pair: responder self=%s peer=%s → ABANDONED (initiator went away before proving the "
        "code: %v)",
        selfLog, peerLog, st.error());
    return;
  }

  const p2p::Bytes expected = pairProof(code, resp.Nonce, initiator, self_);
  if (!proofsEqual(expected, finish.Proof)) {
    provedWrong = true;
    refuseLine("wrong connecting code");
    // A closing node does not keep the stream for the delay.
    if (!bg_.sleepFor(kWrongCodeDelay)) return;
    s.io().setDeadline(Clock::now() + kResponderStepTimeout);
    (void)writePairMessage(s.io(), pairResult{});
    return;
  }

  notePairSuccess(initiator);
  const bool overLAN = pairOverLAN(initiator);
  pairResult result;
  result.OK = true;
  result.Name = name_;
  result.Version = version;
  result.Product = product;
  result.AppID = appid_;
  result.Caps = Presence::ownCaps();

  // On the local network the device is trusted at once. The window closes before anything
  // is written (an "open pairing" meanwhile is not undone afterwards), and the pairing is
  // saved before the initiator hears of it: a node stopped in between must not have
  // forgotten a pairing the other side believes in.
  std::optional<DeviceRecord> before;
  bool wasOpen = false;
  if (overLAN) {
    Context::CancelFn adv;
    {
      std::lock_guard lock(mu_);
      DeviceRecord& r = devices_.at(initiator);
      before = r;
      // An earlier internet pairing of the same device is settled by this one.
      r.pendingConfirm.reset();
      wasOpen = pairingOpen_;
      pairingOpen_ = false;
      adv = std::move(advCancel_);
      advCancel_ = nullptr;
    }
    if (adv) adv();
    pinWith(initiator, infoOf(hello));
    // Strangers let in while the window was open have nothing left to do here.
    host_->closeUntrusted();
  }

  s.io().setDeadline(Clock::now() + kResponderStepTimeout);
  if (auto st = writePairMessage(s.io(), result); !st) {
    // The initiator did not learn that it is paired; trusting it here would leave a pairing
    // only one side knows of, and (on the local network) a closed window that refuses the
    // initiator's retry. What this attempt changed is put back.
    ilog("pair: responder self=%s peer=%s → ABANDONED (result not delivered: %v)", selfLog, peerLog,
         st.error());
    if (overLAN) {
      restoreRegistryRecord(initiator, *before);
      if (wasOpen) OpenForPairing();
    }
    return;
  }

  if (overLAN) {
    ilog(
        "pair: responder self=%s peer=%s name=%q product=%s version=%s → PAIRED (local "
        "network, trusted now)",
        selfLog, peerLog, hello.Name, orDash(hello.Product), orDash(hello.Version));
    return;
  }

  ilog(
      "pair: responder self=%s peer=%s name=%q product=%s version=%s → HELD for Tunnel Code "
      "confirmation (internet pairing)",
      selfLog, peerLog, hello.Name, orDash(hello.Product), orDash(hello.Version));
  pendingPair held;
  held.info = infoOf(hello);
  held.confirm = ConfirmationCode(initiator);
  held.overLAN = false;
  held.at = clock_->now();
  std::lock_guard lock(mu_);
  devices_.at(initiator).pendingConfirm = std::move(held);
}

p2p::Result<std::string> Node::Pair(const Context& ctx, const PeerId& peer,
                                    const std::string& code) {
  auto r = pairInitiate(ctx, peer, code);
  if (r) {
    ilog("pair: initiator self=%s peer=%s name=%q → PAIRED", logPeer(self_), logPeer(peer), *r);
  } else {
    ilog("pair: initiator self=%s peer=%s → FAILED: %v", logPeer(self_), logPeer(peer), r.error());
  }
  return r;
}

p2p::Result<std::string> Node::pairInitiate(const Context& ctx, const PeerId& peer,
                                            const std::string& code) {
  const std::string norm = normalizeCode(code);
  auto sctx = limitedStreamCtx(ctx, peer, trafficClass::kPairing, 0);
  if (!sctx) return p2p::fail(sctx.error());
  Context use = *sctx;
  Context::CancelFn cancel;
  if (!use.deadline()) std::tie(use, cancel) = use.withTimeout(kInitiatorTimeout);
  struct CancelOnExit {
    Context::CancelFn& fn;
    ~CancelOnExit() {
      if (fn) fn();
    }
  } cancelOnExit{cancel};

  // The nonce comes first: without one nothing is opened or sent.
  auto nonce = makePairNonce();
  if (!nonce) {
    return p2p::fail(nonce.error().withContext("secure random source"));
  }

  auto opened = openStream(use, peer, kProtoPair);
  if (!opened) {
    return p2p::fail(opened.error().withContext("open pair stream"));
  }
  PeerStream& s = **opened;
  StreamCloser closer{s};

  std::string product, version;
  {
    std::lock_guard lock(mu_);
    product = product_;
    version = version_;
  }

  pairHello hello;
  hello.Nonce = std::move(*nonce);
  hello.Name = name_;
  hello.Version = version;
  hello.Product = product;
  hello.AppID = appid_;
  hello.Caps = Presence::ownCaps();
  if (auto st = writePairMessage(s.io(), hello); !st) return p2p::fail(st.error());

  pairResp resp;
  if (auto st = readPairMessage(s.io(), resp); !st) return p2p::fail(st.error());

  if (product == kProductPylon && resp.Product == kProductPylon) {
    return p2p::fail(p2p::ErrorKind::kPermissionDenied,
                     "two Pylons can't connect to each other — connect a Pylon to Orvella (the "
                     "Mac app) instead");
  }
  if (!proofsEqual(pairProof(norm, hello.Nonce, peer, self_), resp.Proof)) {
    return p2p::fail(p2p::ErrorKind::kPermissionDenied, "wrong connecting code");
  }

  pairFinish finish;
  finish.Proof = pairProof(norm, resp.Nonce, self_, peer);
  if (auto st = writePairMessage(s.io(), finish); !st) return p2p::fail(st.error());

  pairResult result;
  if (auto st = readPairMessage(s.io(), result); !st) return p2p::fail(st.error());
  if (!result.OK) {
    return p2p::fail(p2p::ErrorKind::kPermissionDenied,
                     "the other device rejected the connecting code");
  }

  auto pick = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  DeviceInfo info;
  info.name = pick(result.Name, resp.Name);
  info.version = pick(result.Version, resp.Version);
  info.product = pick(result.Product, resp.Product);
  info.appid = pick(result.AppID, resp.AppID);
  info.caps = result.Caps.empty() ? resp.Caps : result.Caps;
  if (info.name.empty()) info.name = "Device";
  pinWith(peer, info);
  return info.name;
}

std::vector<PendingConfirm> Node::PendingConfirmations() {
  std::vector<PendingConfirm> out;
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  for (auto& [peer, r] : devices_) {
    if (!r.pendingConfirm) continue;
    const pendingPair& held = *r.pendingConfirm;
    if (!PairLimits::heldPairingFresh(held.at, now)) {
      r.pendingConfirm.reset();
      continue;
    }
    PendingConfirm pc;
    pc.ID = peer;
    if (opts_.demo) {
      pc.Name = demoDeviceName(peer.toBase58());
    } else {
      pc.Name = held.info.name.empty() ? shortPeer(peer) : held.info.name;
    }
    pc.Confirm = held.confirm;
    pc.Version = held.info.version;
    out.push_back(std::move(pc));
  }
  return out;
}

bool Node::isPendingConfirm(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  const DeviceRecord* r = devices_.find(peer);
  return r != nullptr && r->pendingConfirm &&
         PairLimits::heldPairingFresh(r->pendingConfirm->at, clock_->now());
}

bool Node::ConfirmPairing(const PeerId& peer) {
  std::optional<pendingPair> held;
  {
    std::lock_guard lock(mu_);
    DeviceRecord* r = devices_.find(peer);
    if (r != nullptr && r->pendingConfirm) {
      // A pairing held past its age is gone, as it is from the list, even when no one has
      // listed the held pairings since it expired.
      if (PairLimits::heldPairingFresh(r->pendingConfirm->at, clock_->now())) {
        held = std::move(r->pendingConfirm);
      }
      r->pendingConfirm.reset();
    }
  }
  if (!held) {
    ilog("pair: confirm self=%s peer=%s → REFUSED (no pairing awaiting confirmation)",
         logPeer(self_), logPeer(peer));
    return false;
  }
  ilog("pair: confirm self=%s peer=%s name=%q → PAIRED (Tunnel Code confirmed by the user)",
       logPeer(self_), logPeer(peer), held->info.name);
  pinWith(peer, held->info);
  Context::CancelFn adv;
  {
    std::lock_guard lock(mu_);
    pairingOpen_ = false;
    adv = std::move(advCancel_);
    advCancel_ = nullptr;
  }
  if (adv) adv();
  host_->closeUntrusted();
  return true;
}

bool Node::RejectPairing(const PeerId& peer) {
  bool existed;
  {
    std::lock_guard lock(mu_);
    DeviceRecord* r = devices_.find(peer);
    existed = r != nullptr && r->pendingConfirm.has_value();
    if (existed) r->pendingConfirm.reset();
  }
  if (existed) {
    ilog("pair: confirm self=%s peer=%s → REJECTED by the user", logPeer(self_), logPeer(peer));
    (void)closePeerBecause(peer, "pairing-rejected");
  }
  return existed;
}

bool Node::ConfirmPairingByID(std::string_view id) {
  auto peer = PeerId::parse(id);
  return peer && ConfirmPairing(*peer);
}

bool Node::RejectPairingByID(std::string_view id) {
  auto peer = PeerId::parse(id);
  return peer && RejectPairing(*peer);
}

bool Node::beginPairAttempt(const PeerId& peer) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  return pairLimits_.beginAttempt(devices_.at(peer), now);
}

void Node::endPairAttempt(const PeerId& peer, bool failed) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  pairLimits_.endAttempt(devices_.at(peer), failed, now);
}

bool Node::pairAttemptAllowed(const PeerId& peer) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  return pairLimits_.attemptAllowed(devices_.find(peer), now);
}

void Node::notePairFailure(const PeerId& peer) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  pairLimits_.noteFailure(devices_.at(peer), now);
}

void Node::notePairSuccess(const PeerId& peer) {
  std::lock_guard lock(mu_);
  if (DeviceRecord* r = devices_.find(peer)) PairLimits::noteSuccess(*r);
}

bool Node::pairOverLAN(const PeerId& initiator) {
  if (opts_.overLANOverride) return opts_.overLANOverride(initiator);
  {
    std::lock_guard lock(mu_);
    if (const DeviceRecord* r = devices_.find(initiator); r != nullptr && r->sighting) {
      return true;
    }
  }
  std::optional<std::vector<IpNetwork>> lanNets;  // read once, only when needed
  for (const auto& c : liveConns(initiator)) {
    if (c.remote.isCircuit()) continue;
    if (isPrivateOrLoopback(c.remote)) return true;
    const auto ip = c.remote.firstIp();
    if (!ip || !ip->v6) continue;
    if (!lanNets) lanNets = lanIPv6Networks();
    if (sameIPv6Subnet(*ip, *lanNets)) return true;
  }
  return false;
}

}  // namespace core
