#include "core/node/node.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/base/build_settings.hpp"
#include "core/base/secure_random.hpp"
#include "core/base/statefile.hpp"
#include "core/base/text.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node_links.hpp"
#include "core/pairing/codes.hpp"
#include "core/pairing/gater.hpp"
#include "p2p/base/encoding.hpp"
#include "p2p/kad/kad_client.hpp"
#include "p2p/relay/relay_transport.hpp"

namespace core {
namespace {

constexpr auto kHeartbeatEvery = std::chrono::seconds(20);

p2p::Status makeStateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return p2p::fail(p2p::Error(p2p::ErrorKind::kUnavailable, ec.message(), ec));
  // create_directories uses the umask; the state folder is private.
  ::chmod(dir.c_str(), 0700);
  return {};
}

// Reads the key file; any read failure makes a new key, a file that does not decode fails.
p2p::Result<p2p::PrivateKey> loadOrCreateKey(const std::string& path) {
  auto data = readSmallFile(path, 4096);
  if (data) {
    return p2p::PrivateKey::unmarshal(
        p2p::BytesView(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
  }
  auto key = p2p::PrivateKey::generate();
  if (!key) return key;
  const p2p::Bytes enc = key->marshal();
  auto st = writeFileAtomic(
      path, std::string_view(reinterpret_cast<const char*>(enc.data()), enc.size()), 0600);
  if (!st) return p2p::fail(st.error());
  return key;
}

std::string loadOrCreateAppID(const std::string& path) {
  if (auto data = readSmallFile(path, 4096)) {
    std::string t(trimSpace(*data));
    if (t.size() > 15) return t;
  }
  p2p::Bytes raw(16);
  if (!secureRandom(raw)) return {};
  std::string id = p2p::hexEncode(raw);
  (void)writeFileAtomic(path, id, 0600);  // a failed write is ignored: a new id next start
  return id;
}

std::string deviceName(const NodeOptions& opts) {
  if (opts.demo) return "Demo Mac";
  std::string host;
  if (opts.hostName) {
    host = *opts.hostName;
  } else {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  }
  std::string name(trimSpace(host));
  constexpr std::string_view kLocal = ".local";
  if (name.size() >= kLocal.size() && name.ends_with(kLocal)) {
    name.resize(name.size() - kLocal.size());
  }
  return name.empty() ? "Device" : name;
}

}  // namespace

p2p::Result<std::unique_ptr<Node>> Node::NewNode(const std::string& stateDir, bool localOnly) {
  NodeOptions opts;
  opts.localOnly = localOnly;
  opts.portMap = true;
  return NewNode(stateDir, std::move(opts));
}

p2p::Result<std::unique_ptr<Node>> Node::NewNode(const std::string& stateDir, NodeOptions opts) {
  if (auto st = makeStateDir(stateDir); !st) {
    return p2p::fail(st.error().withContext("state dir"));
  }
  // Temporary files of writes a crash interrupted; the files they were to replace are whole.
  if (int n = removeStaleTempFiles(stateDir); n > 0) {
    ilog("state: removed %d temporary file(s) left by an interrupted write", n);
  }
  auto key = loadOrCreateKey(joinPath(stateDir, "identity.key"));
  if (!key) return p2p::fail(key.error());

  std::unique_ptr<Node> n(new Node());
  n->stateDir_ = stateDir;
  n->name_ = deviceName(opts);
  if (opts.clock) n->clock_ = opts.clock;
  n->startedAt_ = n->clock_->now();
  n->startedWall_ = n->clock_->wallNow();
  n->appid_ = loadOrCreateAppID(joinPath(stateDir, "appid"));
  n->localOnly_ = opts.localOnly;
  n->autodetect_ = opts.autoDetect;
  {
    std::lock_guard lock(n->recon_.mu);
    n->recon_.initLocked(n->clock_->now());
  }

  // Host: Noise only, yamux, TCP on every interface; connection manager 32/128/60 s and the
  // per-peer limits 32 connections (16 in, 32 out) and 24 descriptors, which are the host's
  // defaults already.
  // The host is created without listeners: the node listens once below, after its handlers
  // and notifiees are in place (giving the addresses to the host as well listened twice).
  std::vector<Multiaddr> listenAddrs = opts.listenAddrs;
  if (listenAddrs.empty()) {
    listenAddrs = {*p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/0"),
                   *p2p::Multiaddr::parse("/ip6/::/tcp/0"),
                   *p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"),
                   *p2p::Multiaddr::parse("/ip6/::/udp/0/quic-v1")};
  }
  p2p::HostConfig hc;
  hc.agentVersion = formatf("ov-pylon/%s", build::kAppVersion);
  // Set before the host exists and called only while it runs; the node closes the host
  // before it goes away.
  hc.addrsFactory = [node = n.get()](std::vector<Multiaddr> a) {
    for (auto& m : node->mappedAddrs()) a.push_back(std::move(m));
    return node->publishAddrs(std::move(a));
  };
  // Relayed connections: dialled through the relay transport, brought in by relays holding
  // a reservation. Local-only mode has neither.
  LoadServedRelays(stateDir);
  std::shared_ptr<p2p::circuit::RelayTransport> relayTransport;
  if (!opts.localOnly) {
    hc.transports = [&relayTransport](const p2p::PrivateKey& k) {
      auto t = p2p::net::defaultTransports(k);
      relayTransport = std::make_shared<p2p::circuit::RelayTransport>(k);
      t.push_back(relayTransport);
      return t;
    };
  }
  auto host = p2p::Host::create(*key, hc);
  if (!host) {
    return p2p::fail(host.error().withContext("libp2p host"));
  }
  n->host_ = *host;
  if (relayTransport) relayTransport->bind(n->host_);
  n->self_ = n->host_->id();
  n->setInterfaceAddrSource([h = n->host_.get()]() -> p2p::Result<std::vector<Multiaddr>> {
    return h->interfaceListenAddrs();
  });
  n->delayed_ = std::make_unique<DelayedActions>(n->host_->executor());
  n->opts_ = std::move(opts);
  if (n->opts_.serveTakeoverIdle.count() != 0) {
    n->serving_ = ServeAdmission(n->opts_.serveTakeoverIdle);
  }

  n->host_->setGater(makeNodeGater(*n));
  n->host_->addNotifiee(makeProtectNotifiee(*n));
  n->host_->addNotifiee(
      p2p::Notifiee{[node = n.get()](const p2p::ConnectionInfo& c) { node->onConnected(c); },
                    [node = n.get()](const p2p::ConnectionInfo& c) { node->onDisconnected(c); }});

  n->links_ = std::make_unique<NodeLinks>(*n);
  n->clip_ = std::make_unique<ClipboardExchange>(
      *n->links_, ClipboardExchange::Settings{n->self_, n->name_, n->stateDir_,
                                              n->opts_.clipWriteIdle, n->opts_.clipReceiptWait});
  n->presence_ = std::make_unique<Presence>(*n->links_, n->mu_, n->devices_, *n->clock_, n->self_);
  n->offers_ = std::make_unique<OfferExchange>(*n->links_, *n->clock_,
                                               OfferExchange::Settings{n->self_, n->stateDir_});

  n->loadPinned();
  n->offers_->load();
  n->pruneClipOutbox();

  n->handle(kProtoUpdate, &Node::handleUpdate);
  n->handle(kProtoHeartbeat, [p = n->presence_.get()](PeerStream& s) { p->handle(s); });
  n->handle(kProtoSync, &Node::handleCollabSync);
  n->handle(kProtoFileFetch, [offers = n->offers_.get()](PeerStream& s) { offers->handle(s); });
  n->handle(kProtoClipboard, [clip = n->clip_.get()](PeerStream& s) { clip->handle(s); });

  // The background context exists before the first connection can arrive: the
  // connection notifiee reads it on the network thread.
  auto [bg, cancel] = Context::background().withCancel();
  n->bg_ = bg;
  n->bgCancel_ = cancel;

  if (auto st = n->host_->listen(listenAddrs); !st) {
    n->host_->close();
    return p2p::fail(st.error().withContext("libp2p host"));
  }
  // Before the relay client: its peer source reads the DHT's routing table.
  n->startDHT();
  if (relayTransport) {
    n->relays_ = std::make_shared<NodeRelays>();
    if (n->host_->listen({*p2p::Multiaddr::parse("/p2p-circuit")})) {
      p2p::circuit::AutoRelayConfig rc;  // keep 1, up to 4 candidates, 15 s boot, 120 s backoff
      n->relays_->client = p2p::circuit::AutoRelay::start(
          n->host_, [node = n.get()](size_t wanted) { return node->relayCandidates(wanted); }, rc);
    }
  }
  if (n->opts_.mdns) {
    auto svc = n->startMDNS();
    if (!svc) {
      n->host_->close();
      return p2p::fail(svc.error().withContext("mdns"));
    }
    n->mdnsSvc_ = std::move(*svc);
  }
  n->startNat();
  n->startHolePunch();
  n->startLoop([node = n.get()](Context ctx) { node->heartbeatLoop(std::move(ctx)); });
  if (n->opts_.reconnectLoop) {
    n->startLoop([node = n.get()](Context ctx) { node->reconnectLoop(std::move(ctx)); });
  }
  n->startLoop([node = n.get()](Context ctx) { node->networkWatchLoop(std::move(ctx)); });
  n->startLoop([node = n.get()](Context ctx) { node->rendezvousReportLoop(std::move(ctx)); });
  return n;
}

Node::~Node() { (void)Close(); }

p2p::Status Node::Close() {
  if (closed_.exchange(true)) return {};
  if (bgCancel_) bgCancel_();
  // Lookups and announcements in progress stop at their next step.
  if (dht_) dht_->close();
  {
    std::lock_guard lock(ifaceMu_);
    if (netSub_) netSub_->close();
  }
  std::unique_ptr<p2p::mdns::Service> mdns;
  {
    std::lock_guard lock(mu_);
    mdns = std::move(mdnsSvc_);
  }
  if (mdns) mdns->close();
  if (delayed_) delayed_->close();
  // Closing the connections first fails the streams of running heartbeat exchanges at
  // once, so waiting for those tasks takes no longer than their last step.
  if (host_) {
    for (const auto& peer : host_->connectedPeers()) host_->closePeer(peer);
  }
  tasks_.closeAndWait();
  stopAdvertisingCode();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
  if (relays_ && relays_->client) relays_->client->stop();
  stopNat();
  if (host_) host_->close();
  // The relay and AutoNAT clients own timers of the host's network context: they must go
  // while it exists, not with the members of this node after the host.
  if (relays_) relays_->client.reset();
  holePunch_.reset();
  nat_->client.reset();
  nat_->server.reset();
  return {};
}

void Node::startLoop(std::function<void(Context)> body) {
  loops_.emplace_back([body = std::move(body), ctx = bg_] { body(ctx); });
}

void Node::heartbeatLoop(Context ctx) {
  while (ctx.sleepFor(kHeartbeatEvery)) {
    SendHeartbeats(ctx);
    logLinkSummaries();
    logStuckDiagnostics();
  }
}

void Node::handle(std::string_view protocol, std::function<void(PeerStream&)> fn,
                  size_t unpairedStreams) {
  host_->setBlockingStreamHandler(
      std::string(protocol),
      [fn = std::move(fn)](p2p::StreamPtr s) {
        PeerStream ps(std::move(s));
        fn(ps);
      },
      unpairedStreams);
}

void Node::handle(std::string_view protocol, void (Node::*fn)(PeerStream&),
                  size_t unpairedStreams) {
  handle(
      protocol, [this, fn](PeerStream& s) { (this->*fn)(s); }, unpairedStreams);
}

void Node::SetVersion(std::string v) {
  std::lock_guard lock(mu_);
  version_ = std::move(v);
}

void Node::SetProduct(std::string p) {
  std::lock_guard lock(mu_);
  product_ = std::move(p);
}

std::string Node::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::string Node::Product() const {
  std::lock_guard lock(mu_);
  return product_;
}

bool Node::IsConnected(const PeerId& peer) const {
  return host_->connectedness(peer) == p2p::Connectedness::kConnected;
}

void Node::Pause() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void Node::Resume() {
  std::lock_guard lock(mu_);
  paused_ = false;
}

bool Node::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

bool Node::pausedFor(const PeerId&) const { return Paused(); }

void Node::OpenForPairing() {
  {
    std::lock_guard lock(mu_);
    pairingOpen_ = true;
  }
  startAdvertisingCode();
  // The code becomes findable at the rendezvous broker now rather than at the next report.
  if (AutoDetectOn()) tasks_.spawn([this] { reportRendezvousOnce(bg_); });
}

void Node::ClosePairing() {
  {
    std::lock_guard lock(mu_);
    pairingOpen_ = false;
  }
  stopAdvertisingCode();
  host_->closeUntrusted();
}

bool Node::PairingOpen() const {
  std::lock_guard lock(mu_);
  return pairingOpen_;
}

void Node::SetOnUpdateNotice(UpdateNoticeFn fn) {
  std::lock_guard lock(mu_);
  onUpdate_ = std::move(fn);
}

bool Node::throttle(std::string_view key, Duration window) {
  return throttle_.allow(key, window, clock_->now());
}

std::string Node::nameOf(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  const DeviceRecord* r = devices_.find(peer);
  return r == nullptr ? std::string() : r->name;
}

}  // namespace core
