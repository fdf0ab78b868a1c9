/*
 * Keeps rendezvous entries in memory with a deadline each and serves them over HTTP from a single
 * thread. Each accepted socket gets its own coroutine, which reads a request, lets the handler
 * turn it into a store read or write, and sends the reply before it reads the next one. Those
 * coroutines interleave at their awaits, so the handler runs without interruption by another
 * session. The store locks itself because its owner may also reach it from other threads.
 * Listening is set up before the thread starts, and shutdown joins that thread before the shared
 * state is freed.
 */
#include "core/connectivity/broker_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Also part of a session's read buffer: 8 KiB here plus the 16 KiB of kMaxEntryBytes caps it at 24
// KiB per connection.
constexpr size_t kMaxHeaderBytes = 8 * 1024;
// Requests one connection may carry before it is closed; a client reconnects.
constexpr int kMaxRequestsPerConnection = 100;
// A sweep of every key runs at most this often; reads and posts prune their own key.
constexpr auto kSweepEvery = 30s;

// An entry as the broker keeps it: only the addresses that name the entry's own peer.
rvEntry sanitized(rvEntry e) {
  // Addresses are kept in the parser's own text form. An entry that loses all of them is still
  // stored, with an empty list.
  const auto self = p2p::PeerId::parse(e.peer);
  std::vector<std::string> keep;
  for (auto& text : e.addrs) {
    auto addr = p2p::Multiaddr::parse(text);
    if (addr && self && addr->peerId() == *self) keep.push_back(addr->toString());
  }
  e.addrs = std::move(keep);
  return e;
}

}  // namespace

// --- the store ---

BrokerStore::BrokerStore(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

// The caller holds mu_. Lowering bytes_ inside the predicate is sound because the erase applies it
// exactly once per element; removing entries any other way has to adjust bytes_ too.
void BrokerStore::dropLocked(std::vector<stored>& list,
                             const std::function<bool(const stored&)>& gone) {
  std::erase_if(list, [&](const stored& s) {
    if (!gone(s)) return false;
    bytes_ -= s.bytes;
    return true;
  });
}

// Erases keys left without entries as well, which is what frees room under maxKeys. A sweep forced
// by a full store also postpones the periodic one, as nextSweep_ moves each time.
void BrokerStore::sweepLocked(Clock::time_point now) {
  nextSweep_ = now + kSweepEvery;
  for (auto it = keys_.begin(); it != keys_.end();) {
    dropLocked(it->second, [now](const stored& s) { return s.until <= now; });
    it = it->second.empty() ? keys_.erase(it) : std::next(it);
  }
}

bool BrokerStore::put(const std::string& key, rvEntry entry) {
  const auto now = now_();
  // The key is charged with every entry under it: a 35-byte key and an entry of 300 encoded bytes
  // cost 335. Encoding happens before the lock is taken, to keep the locked part short.
  const size_t size = key.size() + encodeEntry(entry).size();
  std::lock_guard lock(mu_);
  if (now >= nextSweep_) sweepLocked(now);
  if (bytes_ + size > limits_.maxBytes) sweepLocked(now);
  if (bytes_ + size > limits_.maxBytes) return false;
  // Looked up after the sweeps above, since a sweep may erase this key and would leave the
  // iterator dangling.
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= limits_.maxKeys) sweepLocked(now);
    if (keys_.size() >= limits_.maxKeys) return false;
    it = keys_.emplace(key, std::vector<stored>{}).first;
  }
  auto& list = it->second;
  // Runs before the count check so that a peer posting again does not push out another. With 16
  // peers under a key, a repeat post leaves 15 and makes 16 again, while a seventeenth peer evicts
  // the front. Appending at the back keeps the list ordered by last post.
  dropLocked(list, [&](const stored& s) { return s.until <= now || s.entry.peer == entry.peer; });
  if (list.size() >= limits_.maxPeersPerKey) {
    bytes_ -= list.front().bytes;
    list.erase(list.begin());
  }
  list.push_back({std::move(entry), now + limits_.ttl, size});
  bytes_ += size;
  return true;
}

// Returns copies, so the caller holds nothing that a later post could change once the lock is
// released.
std::vector<rvEntry> BrokerStore::get(const std::string& key) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::vector<rvEntry> out;
  auto it = keys_.find(key);
  if (it == keys_.end()) return out;
  dropLocked(it->second, [now](const stored& s) { return s.until <= now; });
  if (it->second.empty()) {
    keys_.erase(it);
    return out;
  }
  for (const auto& s : it->second) out.push_back(s.entry);
  return out;
}

// Keys whose entries have expired still count until a read, a post or a sweep removes them.
size_t BrokerStore::keyCount() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

// --- the server ---

struct BrokerServer::Impl {
  Options opts;
  // Initialised from opts.limits, so opts has to stay declared before it.
  BrokerStore store;
  // Declared before the acceptor that is built on it, and therefore destroyed after it. The hint
  // of 1 matches the one thread that runs it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::string host;
  uint16_t port = 0;
  std::atomic<size_t> connections{0};
  std::thread thread;

  explicit Impl(Options o) : opts(std::move(o)), store(opts.limits) {
    // A client drops a longer relay list anyway, and answerEntries reserves just this much room
    // for it.
    if (opts.relays.size() > kMaxRelaysBytes) opts.relays.clear();
  }

  // The newest entries that fit in an answer a client reads whole; older ones give way.
  static std::vector<rvEntry> answerEntries(std::vector<rvEntry> all) {
    // 65536 - 4096 - 64 = 61376 bytes for entries; the 64 cover the JSON around the two fields.
    constexpr size_t kRoom = kMaxAnswerBytes - kMaxRelaysBytes - 64;
    size_t used = 0, keep = 0;
    // Walks from the newest entry back; the break comes before ++keep, so the entry that overflows
    // is not kept. With entries of 20000 bytes, each plus a comma, the sums are 20001, 40002,
    // 60003 and 80004, so three stay. Trimming the front afterwards preserves the oldest-first
    // order.
    for (auto it = all.rbegin(); it != all.rend() && keep < kMaxAnswerEntries; ++it, ++keep) {
      used += encodeEntry(*it).size() + 1;
      if (used > kRoom) break;
    }
    all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(keep));
    return all;
  }

  http::response<http::string_body> handle(const http::request<http::string_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    const auto fail = [&res](http::status st, std::string_view text) {
      res.result(st);
      res.body() = "{\"error\":\"" + std::string(text) + "\"}";
    };
    const std::string_view target(req.target().data(), req.target().size());
    // Path and parameter name are matched as one literal prefix and the rest is taken as the key,
    // so a further query parameter makes the key invalid and yields 400.
    if (!target.starts_with(kRendezvousPath)) {
      fail(http::status::not_found, "not found");
    } else if (const std::string key(target.substr(kRendezvousPath.size()));
               !validRendezvousKey(key)) {
      fail(http::status::bad_request, "bad key");
    } else if (req.method() == http::verb::get) {
      rvAnswer a{answerEntries(store.get(key)), opts.relays};
      res.result(http::status::ok);
      res.body() = encodeAnswer(a);
    } else if (req.method() == http::verb::post) {
      auto entry = decodeEntry(req.body());
      if (!entry) {
        fail(http::status::bad_request, "bad entry");
      } else if (!store.put(key, sanitized(std::move(*entry)))) {
        fail(http::status::service_unavailable, "full");
      } else {
        res.result(http::status::no_content);
        res.set(http::field::content_type, "text/plain");
      }
    } else {
      fail(http::status::method_not_allowed, "method not allowed");
    }
    // Every branch above ends here, because this sets the length header from the final body and
    // status.
    res.prepare_payload();
    return res;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives across requests: a read may take in bytes of the next request, and they must still be
    // there for the next parser.
    beast::flat_buffer buffer(kMaxHeaderBytes + kMaxEntryBytes);
    for (int n = 0; n < kMaxRequestsPerConnection; ++n) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxEntryBytes);
      // One deadline for the whole request, not per packet, so a client that trickles bytes is cut
      // off as well.
      stream.expires_after(opts.idle);
      auto [rec, rn] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (rec) {
        // The rest of an oversized request is still unread, so the connection cannot be reused and
        // closes after the 413. Other errors, such as a timeout or the client leaving, end the
        // session without a reply.
        if (rec == http::error::body_limit || rec == http::error::header_limit) {
          http::response<http::string_body> res{http::status::payload_too_large, 11};
          res.keep_alive(false);
          res.prepare_payload();
          stream.expires_after(opts.idle);
          co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        }
        break;
      }
      // Must stay a local of the coroutine: the write refers to it until the co_await below
      // completes.
      auto res = handle(parser.get());
      const bool keep = res.keep_alive();
      stream.expires_after(opts.idle);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !keep) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;  // e.g. out of descriptors for a moment
      }
      if (connections.load() >= opts.maxConnections) continue;  // the socket closes here
      ++connections;
      // The completion handler runs whether the session returns or throws, so the count comes down
      // in both cases.
      asio::co_spawn(io, session(std::move(socket)), [this](std::exception_ptr) { --connections; });
    }
  }
};

p2p::Result<std::unique_ptr<BrokerServer>> BrokerServer::start(const std::string& host,
                                                               uint16_t port, Options opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  boost::system::error_code ec;
  tcp::resolver resolver(impl->io);
  auto results = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "broker: cannot resolve " + host);
  }
  // Just the first resolved address is used, even when the host name has several.
  const tcp::endpoint ep = results.begin()->endpoint();
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return p2p::fail(p2p::ErrorKind::kUnavailable,
                     "broker: listen on " + host + ": " + ec.message());
  }
  // Read back from the socket, since port 0 lets the system choose.
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host =
      ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  // Spawned before the thread starts, because run() returns at once when there is no work. The raw
  // pointers stay valid as Impl remains at its heap address when the unique_ptr moves.
  asio::co_spawn(impl->io, impl->acceptLoop(), asio::detached);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<BrokerServer>(new BrokerServer(std::move(impl)));
}

BrokerServer::BrokerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrokerServer::~BrokerServer() {
  // Posted so that the acceptor is closed on the thread that uses it. stop() abandons sessions
  // where they stand; their frames go when Impl is destroyed, after the join.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t BrokerServer::port() const { return impl_->port; }

std::string BrokerServer::baseURL() const {
  return "http://" + impl_->host + ":" + std::to_string(impl_->port);
}

BrokerStore& BrokerServer::store() { return impl_->store; }

}  // namespace core
