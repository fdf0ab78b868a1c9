// The host's built-in protocols: identify (/ipfs/id/1.0.0), identify push and ping.
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "p2p/host/host_internal.hpp"
#include "p2p/proto/identify_msg.hpp"
#include "p2p/proto/protocol_ids.hpp"

namespace p2p {

using namespace protocol;

namespace {

// Bounds the reading of the whole message, not each single read, so a peer cannot stretch it by
// sending a few bytes at a time.
constexpr auto kIdentifyTimeout = std::chrono::seconds(15);
// Starts afresh for each ping payload, so a stream may stay open for long as long as pings keep
// coming.
constexpr auto kPingIdleTimeout = std::chrono::seconds(60);
constexpr auto kDrainTimeout = std::chrono::seconds(5);

// Half-closes our side and reads until the peer closes its side too, so the stream ends
// cleanly instead of with a reset that could overtake the data we wrote.
Task<void> finishStream(StreamPtr s) {
  (void)co_await s->closeWrite();
  // Incoming bytes are thrown away; only the end of the stream matters. A read error or the
  // timeout simply ends the wait, since our data has already been written.
  auto drain = [](StreamPtr s) -> Task<Result<bool>> {
    std::array<uint8_t, 256> buf;
    for (;;) {
      auto r = co_await s->readSome(buf);
      if (!r) co_return fail(r.error());
      if (*r == 0) co_return true;
    }
  };
  (void)co_await net::withTimeout(drain(s), kDrainTimeout, "drain");
}

// Feeds chunks to the decoder until the peer closes its writing side, because the end of the
// stream marks the end of the message. There is no time limit in here, so callers wrap it in
// withTimeout.
Task<Result<identify::Message>> readIdentify(StreamPtr s) {
  identify::StreamDecoder dec;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto r = co_await s->readSome(buf);
    if (!r) co_return fail(r.error());
    if (*r == 0) break;
    auto fed = dec.feed(BytesView(buf.data(), *r));
    if (!fed) co_return fail(fed.error());
  }
  co_return dec.finish();
}

}  // namespace

void Host::installBuiltinHandlers() {
  // The host owns these handlers, so a strong pointer would keep it alive forever. weak_from_this
  // needs the host to be held by a shared_ptr already, which rules out calling this from the
  // constructor. Each handler takes a strong pointer only while it serves a stream.
  std::weak_ptr<Host> weak = weak_from_this();
  std::lock_guard lock(mu_);
  handlers_[std::string(kIdentify)].async = [weak](StreamPtr s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->serveIdentify(std::move(s));
  };
  handlers_[std::string(kIdentifyPush)].async = [weak](StreamPtr s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->serveIdentifyPush(std::move(s));
  };
  handlers_[std::string(kPing)].async = [weak](StreamPtr s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->servePing(std::move(s));
  };
}

// The message differs per connection: observedAddr is the remote address of conn, which tells the
// peer how it appears from here. The result is empty if the message cannot be encoded even without
// listen addresses.
Bytes Host::identifyMessageFor(const ConnectionInfo& conn) const {
  identify::Message m;
  m.protocolVersion = config_.protocolVersion;
  m.agentVersion = config_.agentVersion;
  m.publicKey = identity_.publicKey();
  m.listenAddrs = addrs();
  m.observedAddr = conn.remote;
  m.protocols = protocols();
  auto enc = identify::encode(m);
  // Too large for some peers: drop addresses from the end until it fits.
  while (!enc && !m.listenAddrs.empty()) {
    // Dropping from the end keeps the addresses that addrs() lists first.
    m.listenAddrs.pop_back();
    enc = identify::encode(m);
  }
  return enc ? *enc : Bytes{};
}

Task<void> Host::serveIdentify(StreamPtr s) {
  const Bytes msg = identifyMessageFor(s->connection()->info());
  if (auto st = co_await s->write(msg); !st) {
    s->close();
    co_return;
  }
  co_await finishStream(std::move(s));
}

// Fields missing from the message leave the stored values alone, so a partial push updates only
// what it carries.
void Host::applyIdentify(const PeerId& peer, const identify::Message& m) {
  if (auto key = identify::verifiedPublicKey(m, peer)) peerStore_.setPublicKey(peer, *key);
  if (!m.protocols.empty()) peerStore_.setProtocols(peer, m.protocols);
  if (m.agentVersion || m.protocolVersion) {
    // setAgent takes both strings at once, so the absent one is filled from the store. A message
    // with only agentVersion keeps the known protocolVersion.
    peerStore_.setAgent(peer, m.agentVersion.value_or(peerStore_.agent(peer)),
                        m.protocolVersion.value_or(peerStore_.protocolVersion(peer)));
  }
  if (!m.listenAddrs.empty()) {
    // Looked up now because the peer may have disconnected while its message was being read; its
    // addresses then get the lifetime for recently connected peers.
    const bool connected = connectedness(peer) != Connectedness::kNotConnected;
    peerStore_.addAddrs(
        peer, m.listenAddrs,
        connected ? PeerStore::kConnectedAddrTtl : PeerStore::kRecentlyConnectedTtl);
  }
}

Task<void> Host::serveIdentifyPush(StreamPtr s) {
  const PeerId peer = s->connection()->info().peer;
  auto msg = co_await net::withTimeout(readIdentify(s), kIdentifyTimeout, "identify push");
  if (!msg) {
    s->close();
    co_return;
  }
  // A key that does not match the peer makes the whole push suspect.
  if (msg->publicKey && !identify::verifiedPublicKey(*msg, peer)) {
    s->close();
    co_return;
  }
  applyIdentify(peer, *msg);
  co_await finishStream(std::move(s));
}

// Opens the stream directly on this connection's mux, so that the answer, and above all
// observedAddr, belongs to this connection and not to another one to the same peer. A failure at
// any step leaves the connection itself open.
Task<void> Host::identifyPeer(std::shared_ptr<Conn> c) {
  auto opened = co_await c->mux->openStream();
  if (!opened) co_return;
  StreamPtr s = *opened;
  std::vector<std::string> offer{std::string(kIdentify)};
  auto neg = co_await net::withTimeout(net::negotiateOutbound(*s, std::move(offer)),
                                       config_.negotiateTimeout, "identify negotiation");
  if (!neg) {
    s->close();
    co_return;
  }
  s->setProtocol(neg->protocol);
  // Negotiation may have read past its own end. Those bytes are the start of the identify message
  // and must go back before readIdentify runs.
  s->unread(std::move(neg->leftover));
  auto msg = co_await net::withTimeout(readIdentify(s), kIdentifyTimeout, "identify");
  if (!msg) {
    s->close();
    co_return;
  }
  // Stricter than the push handler, which lets a message without a key through: here the check
  // applies in every case.
  if (!identify::verifiedPublicKey(*msg, c->info.peer)) {
    // The peer announced a key that is not its own: nothing it said can be trusted.
    s->close();
    co_return;
  }
  applyIdentify(c->info.peer, *msg);
  if (msg->observedAddr) {
    std::lock_guard lock(mu_);
    auto& obs = observed_;
    // Removing the address before appending it keeps the entries unique and moves a repeated one
    // to the newest place. The list holds eight, so a ninth distinct address pushes out the one
    // reported longest ago.
    std::erase(obs, *msg->observedAddr);
    obs.push_back(*msg->observedAddr);
    if (obs.size() > 8) obs.erase(obs.begin());
  }
  s->close();
}

void Host::pushIdentify() {
  if (closed_) return;
  // The work is posted, so the caller does not run it inline and may hold mu_ when calling. The
  // weak pointer lets the host go away before the task runs.
  asio::post(io_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<Conn>> targets;
    {
      std::lock_guard lock(self->mu_);
      // The connections are copied under the lock so that the peer store lookups and spawns below
      // happen without it.
      for (auto& [id, c] : self->conns_) targets.push_back(c);
    }
    for (auto& c : targets) {
      if (!self->peerStore_.supports(c->info.peer, std::string(kIdentifyPush))) continue;
      // Each connection gets its own coroutine, so one slow peer does not delay the push to the
      // rest.
      asio::co_spawn(
          self->io_,
          [](std::shared_ptr<Host> self, std::shared_ptr<Conn> c) -> Task<void> {
            auto opened = co_await c->mux->openStream();
            if (!opened) co_return;
            StreamPtr s = *opened;
            std::vector<std::string> offer{std::string(kIdentifyPush)};
            auto neg = co_await net::withTimeout(net::negotiateOutbound(*s, std::move(offer)),
                                                 self->config_.negotiateTimeout,
                                                 "identify push negotiation");
            if (!neg) {
              s->close();
              co_return;
            }
            s->setProtocol(neg->protocol);
            if (auto st = co_await s->write(self->identifyMessageFor(c->info)); !st) {
              s->close();
              co_return;
            }
            co_await finishStream(std::move(s));
          }(self, c),
          asio::detached);
    }
  });
}

// Echoes full payloads one after another on the same stream until a read fails, times out or a
// write fails. An incomplete payload is not echoed.
Task<void> Host::servePing(StreamPtr s) {
  std::array<uint8_t, kPingPayloadSize> buf;
  for (;;) {
    auto read = [](StreamPtr s, std::span<uint8_t> b) -> Task<Result<bool>> {
      auto st = co_await net::readExactly(*s, b);
      if (!st) co_return fail(st.error());
      co_return true;
    };
    auto r = co_await net::withTimeout(read(s, buf), kPingIdleTimeout, "ping");
    if (!r) break;
    if (auto st = co_await s->write(buf); !st) break;
  }
  s->close();
}

Task<Result<std::chrono::nanoseconds>> Host::ping(PeerId peer) {
  std::vector<std::string> offer{std::string(kPing)};
  // A ping is small: it may ride a limited (relayed) connection.
  StreamOptions opts;
  opts.allowLimited = true;
  opts.reason = "ping";
  auto s = co_await newStream(peer, std::move(offer), std::move(opts));
  if (!s) co_return fail(s.error());
  std::array<uint8_t, kPingPayloadSize> out, in;
  // RAND_bytes returns 1 on success only. Random content makes the comparison below meaningful, as
  // a peer cannot answer without having read the payload.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    (*s)->close();
    co_return fail(ErrorKind::kInternal, "random source failed");
  }
  // Taken after the stream is open, so the cost of opening it is not part of the measured time.
  const auto start = std::chrono::steady_clock::now();
  if (auto st = co_await (*s)->write(out); !st) {
    (*s)->close();
    co_return fail(st.error());
  }
  if (auto st = co_await net::readExactly(**s, in); !st) {
    (*s)->close();
    co_return fail(st.error());
  }
  const auto rtt = std::chrono::steady_clock::now() - start;
  // A wrong echo is an error and its timing is not recorded as latency.
  if (in != out) {
    (*s)->close();
    co_return fail(ErrorKind::kProtocol, "ping: wrong answer");
  }
  peerStore_.recordLatency(peer, rtt);
  // The round trip is already measured, so waiting for the peer to close delays the return but
  // does not distort the result.
  co_await finishStream(*s);
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
}

}  // namespace p2p
