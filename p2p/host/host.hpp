// The libp2p host: listens and dials through its transports, which hand it muxed connections
// to authenticated peers, negotiates stream protocols with multistream-select, and runs
// identify and ping. It keeps the peer store, connection manager, resource limits, bandwidth
// counter, event bus, gater and notifiees that the node above it relies on.
//
// Threading: the host owns one network thread running a single-threaded io_context; all
// connection and stream work happens there, so connection code needs no locks. The tables
// that other threads read (connections, handlers, notifiees) are guarded by mutexes.
// Asynchronous operations (connect, newStream) must be awaited on the host's executor; the
// *Sync variants may be called from any other thread and block until done.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/keys.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/host/bandwidth.hpp"
#include "p2p/host/conn_manager.hpp"
#include "p2p/host/event_bus.hpp"
#include "p2p/host/gater.hpp"
#include "p2p/host/handler_slots.hpp"
#include "p2p/host/peer_store.hpp"
#include "p2p/host/resource_manager.hpp"
#include "p2p/net/connection_info.hpp"
#include "p2p/net/iface_watch.hpp"
#include "p2p/net/muxed_conn.hpp"
#include "p2p/net/transport.hpp"
#include "p2p/proto/identify_msg.hpp"

namespace p2p::net {
class TcpTransport;
class QuicTransport;
}  // namespace p2p::net

namespace p2p {

namespace asio = boost::asio;
using Stream = net::MuxedStream;
using StreamPtr = std::shared_ptr<Stream>;
using net::Task;

struct HostConfig {
  static constexpr std::chrono::seconds kDefaultNegotiateTimeout{10};
  static constexpr std::chrono::seconds kDefaultUntrustedIdleGrace{5};

  std::vector<Multiaddr> listenAddrs;
  std::string agentVersion = "p2p/1.0";
  std::string protocolVersion = "ipfs/0.1.0";
  ResourceLimits limits;
  ConnManagerConfig connManager;
  // Builds the transports the host dials and listens with, each with its own settings (dial
  // and handshake timeouts, muxer windows); empty means net::defaultTransports.
  net::TransportFactory transports;
  std::chrono::seconds negotiateTimeout = kDefaultNegotiateTimeout;  // stream protocol
  // Reports interface and address changes of the machine on the event bus (as local
  // addresses updated) and pushes identify to connected peers.
  bool watchInterfaces = true;
  // Threads serving blocking stream handlers.
  HandlerThreadLimits handlerThreads;
  // An untrusted inbound connection without streams for this long may be closed to make
  // room for a newcomer when the untrusted share is full; a younger one is left its chance
  // to open the stream it came for.
  std::chrono::seconds untrustedIdleGrace = kDefaultUntrustedIdleGrace;
  // Filters the addresses the host advertises (identify, addrs()).
  std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> addrsFactory;
};

enum class Connectedness { kNotConnected, kConnected, kLimited };

struct DialOptions {
  // Dial even when a limited (relayed) connection exists; `reason` says why, for logs.
  bool forceDirect = false;
  std::string reason;
};

struct StreamOptions {
  // May the stream ride a limited connection when that is all there is.
  bool allowLimited = false;
  std::string reason;
  // Dial the peer when no connection exists (with the addresses in the peer store).
  bool dialIfNeeded = true;
  // With a single protocol the stream is returned as soon as the proposal is written, and a
  // refusal fails the first read instead (see OptimisticStream). Set this to wait for the
  // listener's answer before returning, as with several protocols.
  bool negotiateFully = false;
};

struct Notifiee {
  std::function<void(const ConnectionInfo&)> connected;
  std::function<void(const ConnectionInfo&)> disconnected;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Runs on the network thread; may await. The stream is reset when the handler returns
  // without closing it.
  using StreamHandler = std::function<Task<void>(StreamPtr)>;
  // Runs on a thread of its own; may block.
  using BlockingStreamHandler = std::function<void(StreamPtr)>;

  static Result<std::shared_ptr<Host>> create(PrivateKey identity, HostConfig config = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Stops listening, closes every connection, waits (bounded) for handler threads and
  // stops the network thread. Idempotent; must not be called from the network thread.
  void close();

  const PeerId& id() const { return id_; }
  const PrivateKey& identity() const { return identity_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Listens on each address (port 0 picks one). Any thread but the network thread.
  Status listen(const std::vector<Multiaddr>& addrs);
  // The bound listen addresses, unspecified IPs as bound (0.0.0.0, ::).
  std::vector<Multiaddr> listenAddrs() const;
  // The listen addresses with unspecified IPs replaced by the addresses of the interfaces.
  std::vector<Multiaddr> interfaceListenAddrs() const;
  // What the host advertises: the interface addresses and the relay circuit addresses, after
  // the address factory.
  std::vector<Multiaddr> addrs() const;
  // The circuit addresses that relay reservations give this host (replacing earlier ones);
  // reported on the event bus when they change. Any thread.
  void setRelayAddrs(std::vector<Multiaddr> circuits);

  // Connects unless a usable connection exists. Network thread.
  Task<Status> connect(PeerId peer, std::vector<Multiaddr> addrs, DialOptions opts);
  // (Plain wrappers rather than default arguments: GCC 12 destroys a defaulted class-type
  // argument of a coroutine twice.)
  Task<Status> connect(PeerId peer, std::vector<Multiaddr> addrs) {
    return connect(std::move(peer), std::move(addrs), DialOptions{});
  }
  // One hole punch towards the TCP and QUIC addresses in `addrs` (at most a few of each), all
  // at once. TCP: dials from the TCP listen port, taking the client's handshake roles when
  // `client` (see TcpTransport::punch). QUIC: the client dials from its QUIC listen socket
  // (and once more a moment later, unless connected by then); the other side sends random
  // datagrams from its own (QuicTransport::punch), 10 to 200 ms apart, for a few seconds,
  // and takes the client's connection on its listener. The client keeps the first direct
  // connection and cancels its other attempts, closing any that still come up; the other
  // side keeps every connection that comes up, since only the client knows which one it
  // kept. Answers the direct connection to the peer that is up afterwards, whichever end
  // made it. Network thread. (host_punch.cpp)
  Task<Result<ConnectionInfo>> punchConnect(PeerId peer, std::vector<Multiaddr> addrs, bool client);
  // The handshake role a connection accepted from one of `addrs` takes while the hold
  // lives (TcpTransport::holdPunchRole); empty without a TCP transport. Network thread.
  std::shared_ptr<void> holdPunchRole(const std::vector<Multiaddr>& addrs, bool client);
  // Opens a stream and negotiates the first protocol of `protocols` the peer speaks.
  Task<Result<StreamPtr>> newStream(PeerId peer, std::vector<std::string> protocols,
                                    StreamOptions opts);
  Task<Result<StreamPtr>> newStream(PeerId peer, std::vector<std::string> protocols) {
    return newStream(std::move(peer), std::move(protocols), StreamOptions{});
  }
  // Ping round trip on /ipfs/ping/1.0.0; the result also feeds the peer store's latency.
  Task<Result<std::chrono::nanoseconds>> ping(PeerId peer);

  // Blocking variants for other threads.
  Status connectSync(const PeerId& peer, std::vector<Multiaddr> addrs, DialOptions opts,
                     std::chrono::steady_clock::duration timeout);
  Result<StreamPtr> newStreamSync(const PeerId& peer, std::vector<std::string> protocols,
                                  StreamOptions opts, std::chrono::steady_clock::duration timeout);
  Result<std::chrono::nanoseconds> pingSync(const PeerId& peer,
                                            std::chrono::steady_clock::duration timeout);

  // Replaces any earlier handler of the protocol.
  void setStreamHandler(const std::string& protocol, StreamHandler handler);
  // Each stream runs on a thread of its own, within HostConfig::handlerThreads; a stream that
  // finds no thread free waits for one up to the negotiation timeout, then is reset.
  // `untrustedPerPeer`: how many streams of the protocol one untrusted peer may have served
  // at a time.
  void setBlockingStreamHandler(const std::string& protocol, BlockingStreamHandler handler,
                                size_t untrustedPerPeer = 1);
  void removeStreamHandler(const std::string& protocol);
  std::vector<std::string> protocols() const;

  // Closes every connection to the peer. Any thread.
  void closePeer(const PeerId& peer);
  void closeConnection(uint64_t connId);
  // Closes every inbound connection of an untrusted peer, for when the node stops wanting
  // strangers. Connections whose peers have become trusted meanwhile stay (and leave the
  // untrusted share). Any thread; done on the network thread.
  void closeUntrusted();
  std::vector<ConnectionInfo> connections() const;
  std::vector<ConnectionInfo> connectionsToPeer(const PeerId& peer) const;
  Connectedness connectedness(const PeerId& peer) const;
  std::vector<PeerId> connectedPeers() const;
  void clearDialBackoff(const PeerId& peer);

  void addNotifiee(Notifiee n);
  void setGater(std::shared_ptr<ConnectionGater> gater);

  PeerStore& peerStore() { return peerStore_; }
  ConnManager& connManager() { return connManager_; }
  BandwidthCounter& bandwidth() { return bandwidth_; }
  EventBus& eventBus() { return *eventBus_; }
  ResourceManager& resources() { return *resources_; }
  const HostConfig& config() const { return config_; }

  // Observed address of this host as reported by peers through identify (most recent).
  std::vector<Multiaddr> observedAddrs() const;

 private:
  struct Conn;
  struct DialRace;
  class ConnAdmission;
  Host(PrivateKey identity, HostConfig config);

  // The TCP and QUIC transports, which hole punches use; null without one (host_punch.cpp).
  std::shared_ptr<net::TcpTransport> tcpTransport() const;
  std::shared_ptr<net::QuicTransport> quicTransport() const;
  struct PunchAttempts;
  // One dial of a punch, `delay` after the punch started.
  Task<void> punchAttempt(PeerId peer, Multiaddr addr, bool client, std::chrono::milliseconds delay,
                          std::shared_ptr<PunchAttempts> state);
  Task<void> punchQuicJunk(PeerId peer, std::vector<Multiaddr> addrs,
                           std::shared_ptr<PunchAttempts> state);
  // Connection setup (host_dial.cpp).
  std::shared_ptr<net::Transport> transportFor(const Multiaddr& addr, bool listen) const;
  Task<void> acceptLoop(std::shared_ptr<net::Listener> listener);
  struct Handshake;
  Task<void> handleInbound(std::unique_ptr<net::Incoming> incoming,
                           std::shared_ptr<Handshake> handshake);
  // Network thread. Makes a handshake slot free for a newcomer from `source` when its
  // source's slots (or all of them) are taken: the handshake waiting longest there is
  // cancelled. Answers whether a slot is free.
  Task<bool> makeHandshakeRoom(const std::string& source);
  Task<Result<std::shared_ptr<Conn>>> dialAddr(PeerId peer, Multiaddr addr);
  // Takes an upgraded connection into the host's books: its id, its opening time.
  std::shared_ptr<Conn> adopt(std::shared_ptr<net::MuxedConn> mux,
                              std::unique_ptr<ConnReservation> reservation);
  Task<Status> dialPeer(PeerId peer, std::vector<Multiaddr> addrs);
  Task<void> runDial(PeerId peer, std::vector<Multiaddr> addrs, std::shared_ptr<DialRace> race,
                     std::shared_ptr<ConnectionGater> gater);
  void activate(const std::shared_ptr<Conn>& c);
  bool inBackoff(const PeerId& peer, const Multiaddr& addr);
  void noteDialFailure(const PeerId& peer, const Multiaddr& addr);

  // Starts the interface watch once, on the network thread (host.cpp).
  void watchInterfaces();

  // Connection table and streams (host.cpp).
  void addConn(const std::shared_ptr<Conn>& c);
  void removeConn(uint64_t id);
  std::shared_ptr<Conn> bestConnTo(const PeerId& peer, bool allowLimited) const;
  void onInboundStream(StreamPtr s, const std::shared_ptr<Conn>& c);
  Task<void> serveInbound(StreamPtr s, bool trusted);
  Task<Result<bool>> waitHandlerSlot();
  bool trusted(const PeerId& peer);
  // Network thread. Closes the untrusted inbound connection (from `source`, or from anywhere
  // when empty) that has gone longest without streams, past the idle grace; answers whether
  // there was one. Connections whose peers became trusted leave the untrusted share.
  bool evictIdleUntrusted(const std::string& source);
  void trimConnections();
  template <class T>
  Result<T> runSync(Task<Result<T>> op, std::chrono::steady_clock::duration timeout);

  // identify and ping (host_identify.cpp).
  void installBuiltinHandlers();
  Task<void> identifyPeer(std::shared_ptr<Conn> c);
  Task<void> serveIdentify(StreamPtr s);
  Task<void> serveIdentifyPush(StreamPtr s);
  Task<void> servePing(StreamPtr s);
  void pushIdentify();
  Bytes identifyMessageFor(const ConnectionInfo& conn) const;
  void applyIdentify(const PeerId& peer, const identify::Message& m);

  PrivateKey identity_;
  PeerId id_;
  HostConfig config_;
  net::Transports transports_;  // fixed at construction
  // The network loop. Once stopped for good, whatever is still suspended on it is destroyed
  // there and then: a coroutine left waiting would keep its connection, and through its
  // captures the host, alive for ever.
  struct NetLoop : asio::io_context {
    using asio::io_context::io_context;
    void dropPending() { shutdown(); }
  };
  NetLoop io_{1};
  std::thread thread_;
  std::atomic<bool> closed_{false};

  PeerStore peerStore_;
  ConnManager connManager_;
  BandwidthCounter bandwidth_;
  std::shared_ptr<EventBus> eventBus_;
  std::shared_ptr<ResourceManager> resources_;

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::shared_ptr<net::Listener>> listeners_;
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;
  uint64_t nextConnId_ = 1;
  struct Handler {
    StreamHandler async;
    BlockingStreamHandler blocking;
    size_t untrustedPerPeer = 1;
  };
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<Notifiee> notifiees_;
  std::shared_ptr<ConnectionGater> gater_;
  std::map<std::pair<PeerId, std::string>, std::pair<std::chrono::steady_clock::time_point, int>>
      backoff_;
  std::map<PeerId, std::shared_ptr<DialRace>> dialing_;
  std::vector<Multiaddr> observed_;
  std::vector<Multiaddr> relayAddrs_;
  // Network thread only.
  std::shared_ptr<net::InterfaceWatch> ifaceWatch_;
  std::list<std::shared_ptr<Handshake>> handshakes_;  // oldest first

  // Handler threads still running; close() waits for them. A released slot wakes the
  // streams waiting for one (network thread).
  std::shared_ptr<HandlerSlots> handlerSlots_;
  asio::steady_timer slotFreed_;
  std::mutex loopMu_;
  bool loopDown_ = false;  // the loop is being taken down: nothing may be posted to it
};

}  // namespace p2p
