/*
 * Runs one coroutine on the host's executor that keeps relay reservations alive. A turn of run()
 * first renews the reservations that are due or whose relay is no longer connected, then asks the
 * source for candidates if too few are left, publishes the addresses if they changed, and sleeps
 * until the next renewal or query. reserve() does the exchange with one relay and returns a Held,
 * which run() stores. stop() and refreshNow() set a flag under mu_ and cancel the timer; run()
 * reads the flag at the top of its next turn.
 */
#include "p2p/relay/auto_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "p2p/net/timeout.hpp"
#include "p2p/net/wake.hpp"
#include "p2p/proto/circuit_voucher.hpp"
#include "p2p/relay/circuit_io.hpp"

namespace p2p::circuit {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::seconds kReserveTimeout{20};
// Floor for the renewal delay, so that a relay granting very short reservations is not asked again
// in a tight loop.
constexpr std::chrono::seconds kMinRenew{5};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Any peer id already at the end of the address is dropped before the relay's own is added, so
// addresses with and without it give the same result.
Multiaddr circuitOf(const Multiaddr& relayAddr, const PeerId& relay) {
  static const Multiaddr tail = *Multiaddr::parse("/p2p-circuit");
  return relayAddr.withoutPeerId().withPeerId(relay).encapsulate(tail);
}

// Sleeps for `d` unless woken first.
Task<void> nap(asio::steady_timer& wake, SteadyClock::duration d) {
  // The lambda captures nothing and takes the timer as a parameter, so the coroutine does not
  // depend on the lambda object. It only gives the wait the Result type used with withTimeout;
  // being woken and timing out are both normal ends, so the result is dropped.
  auto w = [](asio::steady_timer& t) -> Task<Result<bool>> { co_return co_await net::waitWake(t); };
  auto op = w(wake);
  (void)co_await net::withTimeout(std::move(op), d, "nap");
}

}  // namespace

AutoRelay::AutoRelay(std::shared_ptr<Host> host, RelaySource source, AutoRelayConfig config)
    : host_(host),
      source_(std::move(source)),
      config_(config),
      wake_(host->executor(), asio::steady_timer::time_point::max()) {}

std::shared_ptr<AutoRelay> AutoRelay::start(std::shared_ptr<Host> host, RelaySource source,
                                            AutoRelayConfig config) {
  std::shared_ptr<AutoRelay> self(new AutoRelay(host, std::move(source), config));
  asio::co_spawn(host->executor(), self->run(), asio::detached);
  return self;
}

void AutoRelay::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  auto host = host_.lock();
  if (!host) return;
  // The timer is touched on the host's executor only, hence the post. The flag is set first, so a
  // run() woken by the cancel already sees it.
  asio::post(host->executor(), [self = shared_from_this()] { self->wake_.cancel(); });
}

void AutoRelay::refreshNow() {
  {
    std::lock_guard lock(mu_);
    // run() takes this flag with an exchange, so several calls before its next turn lead to one
    // round of renewals.
    renewAll_ = true;
  }
  auto host = host_.lock();
  if (!host) return;
  asio::post(host->executor(), [self = shared_from_this()] { self->wake_.cancel(); });
}

std::vector<Multiaddr> AutoRelay::circuitAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& [id, h] : held_)
    out.insert(out.end(), h.circuitAddrs.begin(), h.circuitAddrs.end());
  return out;
}

std::vector<PeerId> AutoRelay::relays() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [id, h] : held_) out.push_back(id);
  return out;
}

std::optional<Limit> AutoRelay::limitOf(const PeerId& relay) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(relay);
  return it == held_.end() ? std::nullopt : it->second.limit;
}

// Must be called without mu_ held, because circuitAddrs() locks it and the mutex is not recursive.
// The whole list is passed, so losing the last relay publishes an empty one.
void AutoRelay::publish() {
  if (auto host = host_.lock()) host->setRelayAddrs(circuitAddrs());
}

Task<Result<AutoRelay::Held>> AutoRelay::reserve(RelayCandidate c) {
  auto host = host_.lock();
  if (!host) co_return fail(ErrorKind::kCancelled, "host gone");
  auto st = co_await host->connect(c.id, c.addrs);
  if (!st) co_return fail(st.error());
  std::vector<std::string> protos{std::string(kHopProtocol)};
  auto s = co_await host->newStream(c.id, std::move(protos));
  if (!s) co_return fail(s.error());
  HopMessage req;
  req.type = HopMessage::Type::kReserve;
  const Bytes body = encode(req);
  auto w = co_await net::writeDelimited(**s, body);
  if (!w) co_return fail(w.error());
  (void)co_await (*s)->closeWrite();
  auto resp = co_await readHop(**s);
  // Copied before the stream is closed; it is the fallback address when the relay lists none that
  // can be used.
  const Multiaddr relayRemote = (*s)->connection()->info().remote;
  (*s)->close();
  if (!resp) co_return fail(resp.error());
  if (resp->type != HopMessage::Type::kStatus || *resp->status != StatusCode::kOk) {
    co_return fail(ErrorKind::kUnavailable,
                   "reservation refused: " +
                       (resp->status ? statusText(*resp->status) : std::string("no status")));
  }
  if (!resp->reservation) co_return fail(ErrorKind::kProtocol, "reservation missing");
  const Reservation& r = *resp->reservation;
  if (!r.voucher.empty()) {
    auto v = openVoucher(r.voucher, c.id);
    if (!v) co_return fail(v.error());
    if (v->peer != host->id()) co_return fail(ErrorKind::kProtocol, "voucher for another peer");
  }
  // Signed arithmetic, so an expiry in the past gives a negative ttl instead of wrapping to a huge
  // one. The wall clock is used only here; the renewal time is on the steady clock and does not
  // move when the system time is set.
  const int64_t ttl = static_cast<int64_t>(r.expire) - unixNow();
  if (ttl <= 0) co_return fail(ErrorKind::kProtocol, "reservation already expired");
  Held h;
  h.limit = resp->limit;
  // Renews after three quarters of the lifetime: a ttl of 3600 s gives 2700 s, while a ttl of 6 s
  // gives 4 s and is raised to 5 s.
  h.renewAt = SteadyClock::now() +
              std::max<SteadyClock::duration>(kMinRenew, std::chrono::seconds(ttl * 3 / 4));
  for (const auto& a : r.addrs) {
    if (a.isCircuit()) continue;
    auto circ = circuitOf(a, c.id);
    if (std::find(h.circuitAddrs.begin(), h.circuitAddrs.end(), circ) == h.circuitAddrs.end()) {
      h.circuitAddrs.push_back(circ);
    }
  }
  if (h.circuitAddrs.empty()) h.circuitAddrs.push_back(circuitOf(relayRemote, c.id));
  host->connManager().protect(c.id, std::string(kAutoRelayTag));
  co_return h;
}

Task<void> AutoRelay::run() {
  // Keeps the object alive while the loop runs, even if the caller drops the pointer start()
  // returned.
  auto self = shared_from_this();
  co_await nap(wake_, config_.bootDelay);
  SteadyClock::time_point lastQuery{};
  for (;;) {
    bool renewAll = false;
    std::vector<std::pair<PeerId, bool>> held;  // relay, renew now
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      renewAll = std::exchange(renewAll_, false);
      // Works on a copy of the ids, because mu_ must not be held across the co_await below and the
      // loop changes held_.
      for (const auto& [id, h] : held_) held.emplace_back(id, h.renewAt <= SteadyClock::now());
    }
    auto host = host_.lock();
    if (!host) break;
    bool changed = false;
    for (const auto& [id, due] : held) {
      const bool connected = host->connectedness(id) == Connectedness::kConnected;
      if (connected && !due && !renewAll) continue;
      auto op = reserve(RelayCandidate{id, host->peerStore().addrs(id)});
      auto r = co_await net::withTimeout(std::move(op), kReserveTimeout, "reservation");
      std::lock_guard lock(mu_);
      if (r) {
        // Compared before the new value is moved in; a renewal that yields the same addresses does
        // not cause a publish.
        changed = changed || held_[id].circuitAddrs != r->circuitAddrs;
        held_[id] = std::move(*r);
      } else {
        held_.erase(id);
        backoff_[id] = SteadyClock::now() + config_.backoff;
        host->connManager().unprotect(id, std::string(kAutoRelayTag));
        changed = true;
      }
    }
    size_t count = 0;
    {
      std::lock_guard lock(mu_);
      count = held_.size();
    }
    // A refresh skips the query interval but not the backoff of single relays, which is checked
    // per candidate below.
    if (count < config_.keep &&
        (renewAll || SteadyClock::now() - lastQuery >= config_.minInterval)) {
      lastQuery = SteadyClock::now();
      std::vector<RelayCandidate> candidates;
      if (source_) candidates = source_(config_.maxCandidates);
      for (auto& c : candidates) {
        if (count >= config_.keep) break;
        if (c.id == host->id()) continue;
        {
          std::lock_guard lock(mu_);
          if (held_.contains(c.id)) continue;
        }
        auto b = backoff_.find(c.id);
        if (b != backoff_.end() && b->second > SteadyClock::now()) continue;
        // Copied because the candidate is moved into reserve() and its id is still needed
        // afterwards.
        const PeerId id = c.id;
        auto op = reserve(std::move(c));
        auto r = co_await net::withTimeout(std::move(op), kReserveTimeout, "reservation");
        if (!r) {
          backoff_[id] = SteadyClock::now() + config_.backoff;
          continue;
        }
        std::lock_guard lock(mu_);
        held_[id] = std::move(*r);
        ++count;
        changed = true;
      }
    }
    if (changed) publish();
    // Next turn: the earliest renewal, a lost relay connection, or the next source query.
    SteadyClock::duration wait = config_.minInterval;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, h] : held_) {
        wait = std::min<SteadyClock::duration>(wait, h.renewAt - SteadyClock::now());
      }
    }
    // Dropped before sleeping; otherwise this coroutine would keep the host alive through the
    // whole nap.
    host.reset();
    // An overdue renewal makes the wait negative, so it is raised to 100 ms. The wait starts from
    // minInterval, so a lost relay connection is noticed by this polling and not by an event.
    co_await nap(wake_, std::max<SteadyClock::duration>(wait, std::chrono::milliseconds(100)));
  }
}

}  // namespace p2p::circuit
