/*
 * Answers each request by dialling the requester from dialer_, a second host with its own key.
 * serve takes a DialResponse from handle and writes it, so refusals travel the same way as
 * results. handle checks the connection, then the message, then the address list, and only then
 * takes a rate slot and a place in inFlight_ under mu_ before awaiting dialBack. dialBack hops to
 * the dialer's executor for the dial and judges the outcome by the connections it finds there.
 */
#include "p2p/autonat/server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "p2p/net/delimited_io.hpp"
#include "p2p/net/timeout.hpp"

namespace p2p::autonat {
namespace {

constexpr std::chrono::minutes kRateWindow{1};

DialResponse answer(ResponseStatus status, std::string text) {
  return DialResponse{status, std::move(text), std::nullopt};
}

// Stamps are appended in time order, so the scan can stop at the first one still inside the
// window; a stamp exactly one minute old is dropped.
void expire(std::deque<std::chrono::steady_clock::time_point>& q,
            std::chrono::steady_clock::time_point now) {
  while (!q.empty() && now - q.front() >= kRateWindow) q.pop_front();
}

}  // namespace

bool Server::isPublicIp(const IpAddress& ip) {
  static constexpr std::array<std::string_view, 20> kNotPublic = {
      "0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",    "169.254.0.0/16",
      "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",  "192.168.0.0/16", "198.18.0.0/15",
      "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3",   "::/128",         "::1/128",
      "fc00::/7",        "fe80::/10",      "ff00::/8",      "2001:db8::/32",  "64:ff9b:1::/48"};
  for (auto p : kNotPublic) {
    if (ip.inPrefix(p)) return false;
  }
  return true;
}

std::vector<Multiaddr> Server::dialableAddrs(const std::vector<Multiaddr>& requested,
                                             const IpAddress& observed, bool allowNonPublic,
                                             size_t limit) {
  std::vector<Multiaddr> out;
  for (const auto& a : requested) {
    if (out.size() >= limit) break;
    if (a.isCircuit()) continue;
    auto ip = a.firstIp();
    // Only the IP is compared, since the port a requester connects from need not be one it listens
    // on.
    if (!ip || !(*ip == observed)) continue;
    if (!allowNonPublic && !isPublicIp(*ip)) continue;
    Multiaddr plain = a.withoutPeerId();
    if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(std::move(plain));
  }
  return out;
}

Server::Server(std::shared_ptr<Host> host, std::shared_ptr<Host> dialer, ServerConfig config)
    : host_(host), dialer_(std::move(dialer)), config_(config) {}

Result<std::shared_ptr<Server>> Server::start(std::shared_ptr<Host> host, ServerConfig config) {
  auto key = PrivateKey::generate();
  if (!key) return fail(key.error());
  HostConfig hc;
  hc.watchInterfaces = false;
  hc.agentVersion = host->config().agentVersion;
  hc.transports = host->config().transports;
  auto dialer = Host::create(std::move(*key), hc);
  if (!dialer) return fail(dialer.error().withContext("autonat dial-back host"));
  std::shared_ptr<Server> self(new Server(host, *dialer, config));
  // The handler holds the server weakly, so registering it does not keep the server alive: the
  // caller must keep the returned pointer, and once the server is gone new streams are just
  // closed.
  std::weak_ptr<Server> weak = self;
  host->setStreamHandler(std::string(kProtocol), [weak](StreamPtr s) -> Task<void> {
    auto me = weak.lock();
    if (!me) {
      s->close();
      co_return;
    }
    co_await me->serve(std::move(s));
  });
  return self;
}

// Later calls return at once. mu_ is released before the calls into the hosts; a request that
// reaches the locked section in handle afterwards is answered with an internal error.
void Server::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (auto host = host_.lock()) host->removeStreamHandler(std::string(kProtocol));
  dialer_->close();
}

// The caller must hold mu_. Only admitted requests leave a stamp, so refusals do not extend the
// wait: with a limit of 3 and requests admitted at 0, 10 and 20 s, one at 30 s is refused, and one
// at 60 s passes because the first stamp has expired.
bool Server::admit(const PeerId& peer, std::chrono::steady_clock::time_point now) {
  expire(all_, now);
  for (auto it = byPeer_.begin(); it != byPeer_.end();) {
    expire(it->second, now);
    it = it->second.empty() ? byPeer_.erase(it) : std::next(it);
  }
  auto& mine = byPeer_[peer];
  if (all_.size() >= config_.globalPerMinute || mine.size() >= config_.perPeerPerMinute) {
    // The lookup above creates an empty queue for a new peer; a refusal by the global limit must
    // remove it again. mine dangles after the erase.
    if (mine.empty()) byPeer_.erase(peer);
    return false;
  }
  all_.push_back(now);
  mine.push_back(now);
  return true;
}

Task<void> Server::serve(StreamPtr s) {
  auto self = shared_from_this();
  DialResponse r = co_await handle(s);
  Message m;
  m.response = std::move(r);
  const Bytes body = encode(m);
  if (co_await net::writeDelimited(*s, body)) {
    co_await net::finishExchange(s);
  } else {
    s->close();
  }
}

Task<DialResponse> Server::handle(StreamPtr s) {
  const ConnectionInfo info = s->connection()->info();
  if (info.limited || info.remote.isCircuit()) {
    co_return answer(ResponseStatus::kDialRefused, "relayed connection");
  }
  const auto observed = info.remote.firstIp();
  if (!observed) co_return answer(ResponseStatus::kDialRefused, "no observed IP");
  auto read = net::readDelimited(*s, kMaxMessageSize, "autonat");
  auto body = co_await net::withTimeout(std::move(read), config_.readTimeout, "autonat request");
  if (!body) co_return answer(ResponseStatus::kBadRequest, "unreadable request");
  auto m = decode(*body);
  if (!m || !m->dial) co_return answer(ResponseStatus::kBadRequest, "expected a DIAL");
  if (m->dial->peer != info.peer) {
    co_return answer(ResponseStatus::kBadRequest, "peer ID is not the requester's");
  }
  auto addrs =
      dialableAddrs(m->dial->addrs, *observed, config_.allowNonPublic, config_.maxAddrsDialed);
  if (addrs.empty()) co_return answer(ResponseStatus::kDialRefused, "no dialable addresses");
  {
    std::lock_guard lock(mu_);
    if (stopped_) co_return answer(ResponseStatus::kInternalError, "shutting down");
    // Runs before the concurrency check, so a request refused there has still used up a rate slot.
    if (!admit(info.peer, std::chrono::steady_clock::now())) {
      co_return answer(ResponseStatus::kDialRefused, "too many requests");
    }
    if (inFlight_.size() >= config_.maxConcurrent || inFlight_.count(info.peer) != 0) {
      co_return answer(ResponseStatus::kDialRefused, "too many dial-backs");
    }
    inFlight_.insert(info.peer);
  }
  DialResponse r = co_await dialBack(info.peer, std::move(addrs));
  std::lock_guard lock(mu_);
  inFlight_.erase(info.peer);
  co_return r;
}

Task<DialResponse> Server::dialBack(PeerId peer, std::vector<Multiaddr> addrs) {
  // The dial runs on the dial-back host's own thread, deadline included. A connection left
  // from an earlier dial-back would answer for this one without any dial, so it goes first.
  auto dialer = dialer_;
  // The lambda captures nothing and takes its arguments by value, because a coroutine keeps its
  // parameters in its frame but not the closure it was called on.
  auto run = [](std::shared_ptr<Host> d, PeerId p, std::vector<Multiaddr> a,
                std::chrono::milliseconds limit) -> Task<Result<bool>> {
    d->closePeer(p);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Waits up to about 1 s (50 pauses of 20 ms) for the close to take effect; the dial timeout
    // starts only after this.
    for (int i = 0; i < 50 && !d->connectionsToPeer(p).empty(); ++i) {
      pause.expires_after(std::chrono::milliseconds(20));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!d->connectionsToPeer(p).empty()) {
      co_return fail(ErrorKind::kUnavailable, "earlier dial-back still open");
    }
    auto connect = [](std::shared_ptr<Host> d, PeerId p,
                      std::vector<Multiaddr> a) -> Task<Result<bool>> {
      auto st = co_await d->connect(std::move(p), std::move(a));
      if (!st) co_return fail(st.error());
      co_return true;
    };
    auto op = connect(d, std::move(p), std::move(a));
    co_return co_await net::withTimeout(std::move(op), limit, "autonat dial-back");
  };
  const std::vector<Multiaddr> asked = addrs;
  auto task = run(dialer, peer, std::move(addrs), config_.dialTimeout);
  Result<bool> r =
      co_await asio::co_spawn(dialer->executor(), std::move(task), asio::use_awaitable);
  DialResponse out = answer(ResponseStatus::kDialError, "dial failed");
  if (r) {
    for (const auto& c : dialer->connectionsToPeer(peer)) {
      // A successful connect is not enough: the open connection must be unlimited and its remote
      // must equal a requested address, which is then reported back.
      if (!c.limited && std::find(asked.begin(), asked.end(), c.remote) != asked.end()) {
        out = answer(ResponseStatus::kOk, "");
        out.addr = c.remote;
        break;
      }
    }
  }
  dialer->closePeer(peer);
  co_return out;
}

}  // namespace p2p::autonat
