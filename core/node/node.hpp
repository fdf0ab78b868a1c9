// The one peer node of the process: identity, host, one record per device, protocol handlers
// and background loops. The desktop app creates it once, registers its observers and closes
// it at quit; every exchange with another device goes through it.
//
// Thread-safety: every public operation may be called from any thread. The node lock `mu_`
// guards the device records and flags; values are copied under it and network I/O, log
// writes, file writes and observer calls happen after it is released. Lock order: `mu_` may
// be held while `recon_.mu` is taken, never the reverse; `mu_` and the throttle/correlation
// locks are never held together. The locks of the clipboard exchange and the file offers
// are never held while the node lock is taken, nor the reverse. Stream handlers run on
// threads of their own.
//
// Its parts:
//   - the host `host_`, and the clock of its timed rules `clock_` (time_source.hpp);
//   - one record per other device in `devices_` (device_record.hpp), under `mu_`;
//   - the pairing attempt limits `pairLimits_` (pair_limits.hpp) and who is served,
//     `serving_` (serve_admission.hpp): rules over the records, under `mu_`;
//   - presence `presence_` (presence.hpp): heartbeats and what they told, kept in the
//     records under `mu_`;
//   - the clipboard exchange `clip_` (clipboard_exchange.hpp) and the file offers `offers_`
//     (offer_exchange.hpp), each with a lock of its own;
//   - `links_` (node_links.hpp), the node as those three parts see it: each asks for what
//     it needs (streams, the link policy, pause state, log muting) through a narrow
//     interface of its own;
//   - the reconnect bookkeeping `recon_`; the log-line state `corr_` and `throttle_`; the
//     delayed actions on the network loop `delayed_`; and the short tasks `tasks_`.
// Operations other code calls are public, and a marked section holds the hooks that only
// tests use; the handlers and helpers of each subsystem are private and grouped by the file
// that implements them.
//
// The member functions are implemented in one file per role: node.cpp (construction,
// accessors), node_conn.cpp (connect, dial, connection queries), pair.cpp, connect_code.cpp,
// direct_links.cpp, registry.cpp, gater.cpp, linkstate.cpp, reconnect.cpp, netchange.cpp,
// sessionlog.cpp, sync.cpp, update_notice.cpp, advert.cpp, limited_policy.cpp, share.cpp;
// heartbeat.cpp, filefetch.cpp and clipboard.cpp hand the work to the parts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/task_group.hpp"
#include "core/base/time_source.hpp"
#include "core/base/wake_signal.hpp"
#include "core/clip/clipboard_exchange.hpp"
#include "core/connectivity/broker_client.hpp"
#include "core/connectivity/directconnect.hpp"
#include "core/connectivity/limitedlink.hpp"
#include "core/connectivity/node_nat.hpp"
#include "core/connectivity/node_relays.hpp"
#include "core/connectivity/reconnect_state.hpp"
#include "core/connectivity/resolved_addrs.hpp"
#include "core/log/corrlog.hpp"
#include "core/node/delayed_actions.hpp"
#include "core/node/device_record.hpp"
#include "core/pairing/connectbycode.hpp"
#include "core/pairing/pair_limits.hpp"
#include "core/pairing/paired_device.hpp"
#include "core/presence/presence.hpp"
#include "core/share/serve_admission.hpp"
#include "core/share/shared_folder.hpp"
#include "core/share/write_failure.hpp"
#include "core/wire/connection.hpp"
#include "core/wire/peer_stream.hpp"
#include "core/wire/protocols.hpp"
#include "core/xfer/offer_exchange.hpp"
#include "core/xfer/transfer.hpp"
#include "p2p/base/keys.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/dcutr/holepunch.hpp"
#include "p2p/host/host.hpp"
#include "p2p/proto/mdns.hpp"

namespace p2p::kad {
class KadClient;
}

namespace core {

using p2p::Multiaddr;
using p2p::PeerId;
using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

class NodeLinks;

// Construction settings beyond the two the desktop app passes. Defaults are what the app
// uses; tests and the command-line peer change them.
struct NodeOptions {
  bool localOnly = false;
  // Discovery on the local network by mDNS (on in local-only mode too). Tests that run
  // outside a network namespace of their own turn it off: it multicasts on every
  // interface.
  bool mdns = true;
  // Empty: TCP on every IPv4 and IPv6 interface, ports chosen by the system.
  std::vector<Multiaddr> listenAddrs;
  // Replaces the host name lookup (tests).
  std::optional<std::string> hostName;
  // Demo mode names this device "Demo Mac".
  bool demo = false;
  // Test seam: decides whether a pairing stream counts as local-network instead of
  // pairOverLAN. Empty in the app.
  std::function<bool(const PeerId& initiator)> overLANOverride;

  // --- clipboard test seams (clipboard.cpp); zero keeps the app's values ---
  // A clipboard frame write that moves nothing for this long fails with "the other device
  // stopped receiving" (60 s in the app); a frame read on the receiving side gives up
  // after as long.
  std::chrono::milliseconds clipWriteIdle{0};
  // How long a sender waits for the receipt byte (in the app 15 s plus 1 s for every
  // whole 4 MiB of the frame, at most 90 s).
  std::chrono::milliseconds clipReceiptWait{0};

  // The clock of the node's timed rules (time_source.hpp); empty means the real clocks.
  std::shared_ptr<const TimeSource> clock;

  // Test seam: answers FindByCode with these devices in place of the DHT's providers of
  // the code, also in local-only mode so that no test reaches beyond loopback. Empty in
  // the app.
  std::function<std::vector<AddrInfo>(const std::string& code)> codeProviders;

  // Test seam: false leaves reconnect passes to explicit ReconnectPinned calls, so a test
  // on a slow machine is not overtaken by the loop's 8 s pass. True in the app.
  bool reconnectLoop = true;

  // --- rendezvous broker (broker_node.cpp) ---
  // The user's "find each other automatically" at construction (SetAutoDetect changes it).
  bool autoDetect = true;
  // The broker's base address; empty means PYLON_RENDEZVOUS_URL, else the maker's broker.
  std::string rendezvousURL;
  // --- DHT (node_dht.cpp); unused in local-only mode ---
  // Bootstrap peers of the DHT client, each a multiaddr ending in /p2p/<id>; unset means the
  // public bootstrap peers of build_settings.hpp. Tests always give their own.
  std::optional<std::vector<std::string>> dhtBootstrap;
  // Deadline of one DHT request; zero keeps the client's 10 s.
  std::chrono::milliseconds dhtRequestTimeout{0};

  // --- serving test seams; zero keeps the app's values ---
  // Idle time after which another device may take the serving session (60 s in the app).
  std::chrono::milliseconds serveTakeoverIdle{0};
  // A serving session that moves no byte for this long ends: 15 min for SFTP, 2 min for a
  // WebDAV connection in the app.
  std::chrono::milliseconds sftpIdle{0};
  std::chrono::milliseconds webdavIdle{0};

  // --- NAT (nat.cpp); none of it in local-only mode ---
  // Map the listen ports on the home gateway (UPnP IGD, NAT-PMP). The app turns it on;
  // it stays off in tests, which must not talk to the gateway of the machine they run on.
  bool portMap = false;
  // Answer other peers' AutoNAT dial-back requests (the client runs regardless).
  bool autonatServer = false;
};

class Node {
 public:
  using ConnectionChangeFn = std::function<void()>;
  using UpdateNoticeFn = std::function<void(const std::string& latest, const std::string& current,
                                            const std::string& notes, const std::string& url)>;

  // Builds and starts the node on `stateDir`. Errors: "state dir: %w", the key file's own
  // error, "connmgr: %w", "resource manager: %w", "libp2p host: %w".
  static p2p::Result<std::unique_ptr<Node>> NewNode(const std::string& stateDir, bool localOnly);
  static p2p::Result<std::unique_ptr<Node>> NewNode(const std::string& stateDir, NodeOptions opts);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Ends the loops, closes the host. Idempotent.
  p2p::Status Close();

  // --- identity and small accessors (node.cpp) ---
  const std::string& Name() const { return name_; }
  const PeerId& ID() const { return self_; }
  const std::string& AppID() const { return appid_; }
  const std::string& StateDir() const { return stateDir_; }
  bool LocalOnly() const { return localOnly_; }
  p2p::Host& host() { return *host_; }
  // The clock of the timed rules; socket deadlines use the real steady clock instead.
  const TimeSource& clock() const { return *clock_; }
  void SetVersion(std::string v);
  void SetProduct(std::string p);
  std::string Version() const;
  std::string Product() const;
  bool IsConnected(const PeerId& peer) const;
  void Pause();
  void Resume();
  bool Paused() const;
  void OpenForPairing();
  void ClosePairing();
  bool PairingOpen() const;
  void SetOnUpdateNotice(UpdateNoticeFn fn);
  // The device's stored name, or empty.
  std::string nameOf(const PeerId& peer) const;

  // --- codes (advert.cpp) ---
  std::string Code() const;
  p2p::Result<std::string> RotateCode();
  std::string ConfirmationCode(const PeerId& peer) const;
  // Installs the code (a new one when `code` is empty) and the share list, and registers
  // the pairing and serving handlers. Returns the code in use.
  p2p::Result<std::string> StartSharingWithCode(const std::vector<SharedFolder>& folders,
                                                const std::string& code);

  // --- folder serving (share.cpp, sftp_serve.cpp, webdav_serve.cpp) ---
  void SetShares(const std::vector<SharedFolder>& folders);
  std::vector<SharedFolder> SharesForPeer(const PeerId& peer) const;
  // Returns the close action of the stream's session; it acts at most once.
  std::function<void()> TrackShareStream(const std::string& role, const std::string& proto,
                                         const PeerId& peer,
                                         const std::vector<std::string>& shareNames);
  using WriteFailureFn = std::function<void(const ShareWriteFailure&)>;
  void SetOnWriteFailure(WriteFailureFn fn);
  std::vector<AddrInfo> Discovered() const;

  // --- file offer and fetch (filefetch.cpp, by `offers_`) ---
  p2p::Result<OfferInfo> OfferFile(const std::string& path);
  // Fetches an offer of `device` (base58) into `destDir`; returns the local path.
  p2p::Result<std::string> FetchFile(const Context& ctx, const std::string& device,
                                     const std::string& offerId, const std::string& name,
                                     bool isDir, const std::string& destDir);
  using TransferProgressFn = std::function<void(const TransferProgress&)>;
  void SetOnTransferProgress(TransferProgressFn fn);

  // --- clipboard (clipboard.cpp, by `clip_`) ---
  // Called with each received item, on the stream's own thread; the receipt goes out
  // once it returns.
  using ClipboardFn = ClipboardExchange::ItemFn;
  // Sends one item to `device` (base58) and waits for its receipt. Success also when it was
  // skipped because sharing is paused here or for the device.
  p2p::Status ShareClipboardTo(const std::string& device, ClipboardItem item);
  void SetOnClipboard(ClipboardFn fn);
  // The user's pause of clipboard sharing on this device, both ways.
  void SetClipboardPaused(bool paused);
  bool ClipboardPaused() const;
  // Removes shadow folders of the outbox not modified for 24 hours; returns how many.
  int pruneClipOutbox();

  // --- connections (node_conn.cpp) ---
  p2p::Status Connect(const Context& ctx, const PeerId& peer, std::vector<Multiaddr> addrs);
  p2p::Status Dial(const Context& ctx, const PeerId& peer, std::vector<Multiaddr> addrs);
  void SetOnConnectionChange(ConnectionChangeFn fn);
  std::vector<p2p::ConnectionInfo> liveConns(const PeerId& peer) const;
  // Opens a stream under ctx: its deadline bounds the open and becomes the stream's
  // deadline; its allow-limited value lets the stream ride a limited connection.
  p2p::Result<std::unique_ptr<PeerStream>> openStream(const Context& ctx, const PeerId& peer,
                                                      std::string_view protocol);
  // Marks each connection with the reason, then closes all connections to the peer.
  p2p::Status closePeerBecause(const PeerId& peer, const std::string& reason);

  // --- pairing (pair.cpp) ---
  // Initiator: returns the device name or the error, and writes the outcome line.
  p2p::Result<std::string> Pair(const Context& ctx, const PeerId& peer, const std::string& code);
  std::vector<PendingConfirm> PendingConfirmations();
  bool isPendingConfirm(const PeerId& peer) const;
  bool ConfirmPairing(const PeerId& peer);
  bool RejectPairing(const PeerId& peer);
  bool ConfirmPairingByID(std::string_view id);
  bool RejectPairingByID(std::string_view id);

  // --- connect by code (connect_code.cpp) ---
  // Searches for the device showing `code` until it pairs with one or `ctx` ends: devices
  // seen on the local network (Discovered) and those a rendezvous lists under the code
  // (FindByCode), each dialled and offered the code, every second. A failure carries the
  // one sentence that says best what went wrong. Progress lines go to `progress` when
  // given. Blocks; the caller gives the deadline.
  ConnectByCodeResult ConnectByCode(const Context& ctx, const std::string& code,
                                    const ConnectProgressFn& progress = {});
  using FoundFn = std::function<void(const AddrInfo& device)>;
  // Starts the DHT lookup of the code's rendezvous key, handing each device found (not
  // this node, only with addresses, which go into the address book for 10 minutes) to
  // `found` on a task of its own until the providers are exhausted or `ctx` ends. False
  // ("none") in local-only mode, for an empty code, and when the DHT knows no peer to ask.
  bool FindByCode(const Context& ctx, const std::string& code, FoundFn found);

  // --- direct links (direct_links.cpp) ---
  // This node's addresses for other devices to dial, "/p2p/<id>" at the end (reachableAddrs).
  std::vector<std::string> ReachableAddrs();
  // This node's direct link, or nothing when it has no public or relay address; in demo
  // mode the made-up device's link.
  std::optional<std::string> DirectLink();
  // Dials the device a pasted direct link or address names and pairs with it using `code`.
  // Errors: the link's own sentence, "that link points back at this device", the pairing's
  // error, or a dial failure wrapped in the advice to connect the other way round.
  p2p::Result<DirectPairing> DialAndPair(const Context& ctx, const std::string& linkOrAddr,
                                         const std::string& code);

  // --- registry (registry.cpp) ---
  bool isPinned(const PeerId& peer) const;
  std::vector<PairedDevice> ListPaired();
  p2p::Status Unpair(const PeerId& peer);
  p2p::Status Disconnect(const PeerId& peer);
  bool dialBlocked(const PeerId& peer) const;
  bool pairDialling(const PeerId& peer) const;
  // Counts a pairing dial in progress for the peer (connect-by-code uses it).
  void beginPairDial(const PeerId& peer);
  void endPairDial(const PeerId& peer);

  // --- discovery and reconnection (reconnect.cpp) ---
  // An mDNS sighting: remembers the device's LAN addresses (and puts them in the address
  // book for 10 minutes); a paired device that is not connected is dialled at once (at
  // most once per 15 s), one on a limited link gets an upgrade attempt.
  void HandlePeerFound(const PeerId& peer, std::vector<Multiaddr> addrs);
  // One reconnect pass: starts an attempt for every paired device the user did not
  // disconnect that has no usable link (one attempt per device at a time).
  void ReconnectPinned(const Context& ctx);
  // The user's "reconnect": lifts every disconnect, clears the upgrade backoffs and the
  // presence holds, then runs a pass.
  void ReconnectAll(const Context& ctx);
  // Makes the reconnect loop run a pass now and every 8 s for the next 70 s.
  void kickReconnect();
  // Whether the rendezvous broker is consulted: the user's setting is on and the node is
  // not local-only (broker_node.cpp).
  bool AutoDetectOn() const;

  // --- rendezvous broker (broker_node.cpp) ---
  // The user's "find each other automatically". Turning it on while the pairing window is
  // open with a code restarts the code's advertisement.
  void SetAutoDetect(bool on);
  // The devices the broker lists under the code's key (their addresses go into the address
  // book for 10 minutes); empty when the broker is not in use or did not answer.
  std::vector<AddrInfo> LookupRendezvous(const Context& ctx, const std::string& code);
  // Also receives the relay list of every broker answer (the comma-separated relay
  // multiaddrs, possibly empty), on the thread of the read, after the node has taken it
  // into its relay selection.
  using ServedRelaysFn = std::function<void(const std::string& relays)>;
  void SetOnServedRelays(ServedRelaysFn fn);
  // The node's reachability as the stack judges it: "Unknown", "Public", "Private" or
  // "(unrecognized)" (netchange.cpp).
  std::string Reachability() const;
  // The public addresses among the interface listen addresses, QUIC ones first.
  std::vector<Multiaddr> publicInterfaceAddrs();
  // The device's addresses as the DHT knows them.
  p2p::Result<AddrInfo> FindPeerOnDHT(const Context& ctx, const PeerId& peer);

  // --- heartbeats (heartbeat.cpp, by `presence_`) ---
  void SendHeartbeats(const Context& ctx);
  bool AwaitingConfirm(const PeerId& peer) const;

  // --- log lines (sessionlog.cpp) ---
  void SetSupportIdentity(const std::string& appVersion, const std::string& appID);
  std::string SessionHeader(const std::string& reason);
  void LogSessionHeader(const std::string& reason);
  std::string StartupSummary() const;
  void logLinkSummaries();

  // --- test hooks ---
  // Public only so that tests and benchmarks can set up devices and drive these rules
  // directly; the node calls them itself (pair.cpp, registry.cpp). Nothing else uses them.
  // Pins the device and stores what it told about itself (empty values keep the stored
  // ones), writing each registry file once.
  void pinWith(const PeerId& peer, const DeviceInfo& info);
  bool pairAttemptAllowed(const PeerId& peer);
  void notePairFailure(const PeerId& peer);
  void notePairSuccess(const PeerId& peer);
  Presence& presence() { return *presence_; }
  // Where the interface listen addresses come from (the host's, by default); read at most
  // once per 10 s. A failing source leaves the last list in use.
  using InterfaceAddrSource = std::function<p2p::Result<std::vector<Multiaddr>>()>;
  void setInterfaceAddrSource(InterfaceAddrSource source);
  // The address filter the host calls to build what it advertises.
  std::vector<Multiaddr> publishAddrs(std::vector<Multiaddr> fromStack);
  // One report of this node's reachable addresses to the broker (the report loop runs it
  // every 45 s and after a network change).
  void reportRendezvousOnce(const Context& ctx);

 private:
  friend class NodeGater;
  friend class NodeNotifiees;
  friend class NodeLinks;
  Node() = default;

  // --- internal operations, by the file that implements them ---
  // Stream handlers, registered by handle() on the host.
  void handlePair(PeerStream& s);        // pair.cpp
  void handleSFTP(PeerStream& s);        // sftp_serve.cpp
  void handleWebDAV(PeerStream& s);      // webdav_serve.cpp
  void handleCollabSync(PeerStream& s);  // sync.cpp
  void handleUpdate(PeerStream& s);      // update_notice.cpp

  // node.cpp
  bool pausedFor(const PeerId& peer) const;
  // The muting rule of repeated log lines, on the node's clock.
  bool throttle(std::string_view key, Duration window);

  // advert.cpp
  void startAdvertisingCode();
  void stopAdvertisingCode();

  // node_dht.cpp
  void startDHT();
  // Asks the DHT for a routing-table refresh now, at most once per 10 minutes.
  void warmDHT(const std::string& reason);
  bool dhtWarmDue(Clock::time_point now);
  // Provides the key's DHT record until `ctx` ends, again before it expires.
  void advertiseLoop(const Context& ctx, const std::string& key);

  // share.cpp, webdav_serve.cpp: the per-device stream cap and the one-device session.
  void registerServeHandlers();
  bool claimStream(const PeerId& peer);
  void releaseStream(const PeerId& peer);
  // Ends the sessions a claim took over (after the lock is released).
  bool claimSession(const std::shared_ptr<ServeSession>& session);
  void releaseSession(const ServeSession& session);
  // The idle limit of a serving protocol's sessions.
  std::chrono::milliseconds serveIdle(std::string_view proto) const;
  // Logs a failed WebDAV request and reports failed writes to the observer.
  void davLogger(const PeerId& peer, const std::vector<SharedFolder>& shares,
                 std::string_view method, std::string_view urlPath, const p2p::Error& err);

  // filefetch.cpp: tells the transfer observer.
  void emitProgress(const TransferProgress& ev);

  // node_conn.cpp, limited_policy.cpp
  // The limited-link policy of an outbound stream: the context to open it under, or the
  // refusal.
  p2p::Result<Context> limitedStreamCtx(const Context& ctx, const PeerId& peer, trafficClass cls,
                                        int64_t size);
  p2p::Status refuseOnLimitedLink(const PeerId& peer, trafficClass cls, int64_t size);
  bool hasUsableConn(const PeerId& peer) const;
  ConnDetails connDetail(const PeerId& peer) const;
  void allowReconnect(const PeerId& peer);
  bool reconnectSuppressed(const PeerId& peer) const;
  std::string deviceLabel(const PeerId& peer) const;
  // The inbound rule of serving handlers: true (and a muted line) when `conn` is limited.
  bool refuseInboundOnLimited(const PeerId& peer, const p2p::ConnectionInfo& conn,
                              trafficClass cls);

  // connect_code.cpp
  // Runs `fn` as a pairing dial of the peer: while it runs the user's disconnect or forget
  // does not stop dials to the peer, and the host's dial backoff is cleared first.
  p2p::Status withPairDial(const PeerId& peer, const std::function<p2p::Status()>& fn);
  void clearDialBackoff(const PeerId& peer);
  // After a failed pairing dial: closes the connections again when the device stays
  // disconnected or forgotten.
  void dropIfStillBlocked(const PeerId& peer);
  // Dials with `dial`, then pairs; a pairing whose connection dropped is tried once more on
  // a fresh connection. Returns the device name.
  p2p::Result<std::string> connectAndPair(const Context& ctx, const PeerId& peer,
                                          const std::string& code,
                                          const std::function<p2p::Status()>& dial);

  // pair.cpp
  p2p::Result<std::string> pairInitiate(const Context& ctx, const PeerId& peer,
                                        const std::string& code);
  // The pairing limits around one answered attempt (pair_limits.hpp).
  bool beginPairAttempt(const PeerId& peer);
  void endPairAttempt(const PeerId& peer, bool failed);
  bool pairOverLAN(const PeerId& initiator);

  // registry.cpp
  // Puts back the registry values of `before` (an attempt that did not complete).
  void restoreRegistryRecord(const PeerId& peer, const DeviceRecord& before);
  void persistPinned();
  void persistMeta();
  void loadPinned();

  // linkstate.cpp
  void noteDeviceState(const PeerId& peer, const std::string& hint);
  void closeSupersededLimited(const PeerId& peer);
  void logStuckDiagnostics();

  // reconnect.cpp
  struct registerRead {
    bool answered = false;
    bool listed = false;
    std::vector<Multiaddr> addrs;
  };
  void reconnectLoop(Context ctx);
  void reconnectPeer(const Context& ctx, const PeerId& peer, const std::optional<AddrInfo>& lan);
  p2p::Status dialLAN(const Context& ctx, const PeerId& peer, const std::vector<Multiaddr>& addrs,
                      Clock::duration timeout);
  void noteLANDial(const PeerId& peer, bool ok);
  resolvedAddrs resolveInternetWith(const Context& ctx, const PeerId& peer,
                                    const resolvedAddrs::Filter& filter,
                                    const std::optional<std::vector<Multiaddr>>& broker);
  registerRead readRegister(const Context& ctx, const PeerId& peer);
  // Dials the candidates in batches within `total`; with `accept`, a connect counts only
  // when it holds afterwards. Returns the last dial error.
  p2p::Status dialInBatches(const Context& ctx, const PeerId& peer, Clock::duration total,
                            const std::function<bool()>& accept, const candidateSet& cands);
  void noteAddrFailures(const PeerId& peer, const p2p::Error& err);
  void clearAddrFailures(const PeerId& peer);
  std::string dialOutcome(const PeerId& peer, const p2p::Error* err);
  void upgradeLimited(const Context& ctx, const PeerId& peer,
                      const std::vector<Multiaddr>& lanAddrs, bool forced,
                      const std::string& trigger);
  void upgradeDone(const PeerId& peer, const std::string& trigger, int attempt,
                   const std::string& stage, const std::string& sources);
  void upgradeFail(const PeerId& peer, const std::string& trigger, int attempt,
                   const std::string& sources, const std::string& mix,
                   const std::vector<std::string>& errors);

  // broker_node.cpp
  struct peerEntryRead {
    bool answered = false;
    std::optional<AddrInfo> listed;
  };
  void rendezvousReportLoop(Context ctx);
  void postRendezvousAll(const Context& ctx, const std::vector<std::string>& keys,
                         const std::vector<std::string>& addrs);
  // One read at the broker; hands the served relay list on when the broker answered.
  brokerRead fetchRendezvous(const Context& ctx, const std::string& key);
  std::vector<AddrInfo> entriesToAddrInfos(const std::vector<rvEntry>& entries);
  // The presence register read of the reconnect loop.
  peerEntryRead lookupPeerEntry(const Context& ctx, const PeerId& peer);
  // Looks the code up at the broker every 3 s until `ctx` ends, handing each device found
  // to `found` on a task of its own; false when the broker is not in use.
  bool findByCodeAtBroker(const Context& ctx, const std::string& code, FoundFn found);

  // netchange.cpp
  std::vector<Multiaddr> ifaceListenAddrs();
  void networkWatchLoop(Context ctx);
  void republishForNewAddresses();
  void closeLinksOnLostAddresses();
  void forgetLANSightings(const std::string& reason);
  p2p::Status refreshMDNS();
  // A new mDNS service announcing this node and reporting sightings to HandlePeerFound.
  p2p::Result<std::unique_ptr<p2p::mdns::Service>> startMDNS();
  void noteRelayAddrs(const std::vector<Multiaddr>& circuits);

 public:
  // Relays (relay_client.cpp). The broker client hands over the relay list of each answer
  // (any thread); preferOwnRelays drops public relay reservations once own relays exist.
  void applyServedRelays(const std::string& text);
  void preferOwnRelays(const std::string& trigger);
  // The relay client's peer source: own relays, else (once the broker answered or 90 s
  // after start) at most two DHT peers with known addresses.
  std::vector<p2p::circuit::RelayCandidate> relayCandidates(size_t wanted);

 private:
  std::shared_ptr<NodeRelays> relays_;
  // AutoNAT and the port mapper (nat.cpp): started after the host listens.
  void startNat();
  void stopNat();
  std::vector<Multiaddr> mappedAddrs();
  // Exists from the start: the address filter may read it as soon as the host listens.
  const std::shared_ptr<NodeNat> nat_ = std::make_shared<NodeNat>();
  // Hole punching (holepunch_service.cpp): upgrades a relayed link that comes in to a direct
  // one; none in local-only mode. traceHolePunch writes each event's line (network thread).
  void startHolePunch();
  void traceHolePunch(const p2p::dcutr::Event& e) const;
  std::shared_ptr<p2p::dcutr::HolePunchService> holePunch_;
  void notePerAddrReachability(const p2p::EvtReachableAddressesChanged& ev);

  // Registers a blocking handler that wraps each stream in a PeerStream. `unpairedStreams`:
  // how many of its streams one device that is not paired may have served at once (the
  // host holds the rest back, and a thread for none of them); handlers refuse such devices
  // at once, except for pairing.
  void handle(std::string_view protocol, std::function<void(PeerStream&)> fn,
              size_t unpairedStreams = 1);
  void handle(std::string_view protocol, void (Node::*fn)(PeerStream&), size_t unpairedStreams = 1);
  void heartbeatLoop(Context ctx);
  void startLoop(std::function<void(Context)> body);
  void onConnected(const p2p::ConnectionInfo& c);
  void onDisconnected(const p2p::ConnectionInfo& c);

  // Set once during construction.
  std::shared_ptr<p2p::Host> host_;
  // The DHT client; none in local-only mode (node_dht.cpp).
  std::shared_ptr<p2p::kad::KadClient> dht_;
  std::shared_ptr<const TimeSource> clock_ = realTimeSource();
  std::string stateDir_;
  Clock::time_point startedAt_;
  SysClock::time_point startedWall_;
  std::string name_;
  std::string appid_;
  PeerId self_;
  bool localOnly_ = false;
  NodeOptions opts_;
  Context bg_ = Context::background();
  Context::CancelFn bgCancel_;
  std::vector<std::thread> loops_;
  std::atomic<bool> closed_{false};

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::string version_;
  std::string product_;
  std::string code_;
  std::vector<SharedFolder> shares_;
  bool paused_ = false;
  bool pairingOpen_ = false;
  bool sharing_ = false;
  // One record per device (device_record.hpp).
  DeviceTable devices_;
  ServeAdmission serving_;
  PairLimits pairLimits_;
  Context::CancelFn advCancel_;
  // The user's auto-detect setting (SetAutoDetect).
  bool autodetect_ = true;
  ServedRelaysFn onServedRelays_;
  std::optional<Clock::time_point> dhtWarmedAt_;
  UpdateNoticeFn onUpdate_;
  WriteFailureFn onWriteFailure_;
  TransferProgressFn onProgress_;

  // The interface address cache and the event subscription of the network watch, under
  // their own lock (netchange.cpp).
  std::mutex ifaceMu_;
  InterfaceAddrSource ifaceAddrsFn_;
  std::optional<Clock::time_point> ifaceAddrsAt_;
  std::vector<Multiaddr> ifaceAddrsSeen_;
  std::shared_ptr<p2p::Subscription> netSub_;
  // The stack's reachability verdict (p2p::Reachability as a number).
  std::atomic<int> reach_{0};

  // The running mDNS service (netchange.cpp), under `mu_`; closed after the lock is
  // released.
  std::unique_ptr<p2p::mdns::Service> mdnsSvc_;

  // Own locks.
  reconnectState recon_;
  WakeSignal reconnectKick_;
  Throttle throttle_;
  struct Corr {
    std::mutex mu;
    std::map<PeerId, std::pair<std::string, Clock::time_point>> links;  // state, written at
    std::string appVer, appID;
    // Serving sessions by "role|protocol|device".
    struct shareSession {
      int streams = 0;
      int total = 0;
      Clock::time_point opened;
    };
    std::map<std::string, shareSession> shareSessions;
  } corr_;

  // The parts, each with a lock of its own, seeing the node through `links_`.
  std::unique_ptr<NodeLinks> links_;
  std::unique_ptr<ClipboardExchange> clip_;
  std::unique_ptr<OfferExchange> offers_;
  // Keeps what it learns in `devices_`, under `mu_`.
  std::unique_ptr<Presence> presence_;

  // Delayed actions on the host's network loop (the close of superseded limited links);
  // cancelled by Close() before the host stops.
  std::unique_ptr<DelayedActions> delayed_;
  // Heartbeat exchanges, each on a thread of its own. Declared last so that it is
  // destroyed first: its destructor waits for the tasks, which use the members above.
  // Close() calls tasks_.closeAndWait() right after cancelling bg_.
  TaskGroup tasks_;
};

}  // namespace core
