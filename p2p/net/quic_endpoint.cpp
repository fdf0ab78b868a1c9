#include "p2p/net/quic_endpoint.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "p2p/net/ip_component.hpp"
#include "p2p/net/quic_conn.hpp"
#include "p2p/net/wake.hpp"

namespace p2p::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Room for the largest UDP payload there is (IPv4: 65535 less 28 bytes of headers).
constexpr size_t kMaxUdpPayload = 65507;
constexpr size_t kMaxDatagram = 65536;
// Datagrams in one segmentation offload message (UDP_MAX_SEGMENTS in the kernel).
constexpr size_t kMaxGsoSegments = 64;
// Connection attempts queued for accept and packets kept per attempt: enough for a burst of
// peers and for a client's coalesced Initial flight, little enough that a flood of forged
// Initials costs us a bounded amount of memory.
constexpr size_t kMaxQueuedInitials = 64;
constexpr size_t kMaxPacketsPerInitial = 16;
// Kernel buffers: a bulk transfer sends and receives in bursts of tens of datagrams.
constexpr int kSocketBuffer = 4 << 20;
// Stateless resets: at most this many a second, and only in answer to a packet long enough
// that the reset can be shorter than it (so two endpoints cannot keep answering each other)
// and still hold a first byte, the least random bytes and the token (RFC 9000 10.3).
constexpr size_t kMaxResetsPerSecond = 64;
constexpr size_t kMinResetLength =
    1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr size_t kMaxResetLength = 64;

}  // namespace

std::optional<Udp::endpoint> quicEndpointOf(const Multiaddr& addr) {
  const auto comps = addr.components();
  if (comps.size() < 3 || comps[1].code != proto::kUdp || comps[1].value.size() != 2 ||
      comps[2].code != proto::kQuicV1) {
    return std::nullopt;
  }
  if (comps.size() > 4 || (comps.size() == 4 && comps[3].code != proto::kP2p)) {
    return std::nullopt;
  }
  const auto port = static_cast<uint16_t>(comps[1].value[0] << 8 | comps[1].value[1]);
  auto ip = ipOfComponent(comps[0]);
  if (!ip) return std::nullopt;
  return Udp::endpoint(*ip, port);
}

Multiaddr quicMultiaddrOf(const Udp::endpoint& ep) {
  return Multiaddr::fromComponents({ipComponentOf(ep.address()),
                                    portComponent(proto::kUdp, "udp", ep.port()),
                                    {proto::kQuicV1, "quic-v1", {}}});
}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::open(asio::any_io_executor ex,
                                                         const Udp::endpoint& bind,
                                                         bool listening) {
  Udp::socket s(ex);
  boost::system::error_code ec;
  const std::string what =
      "listen udp " + bind.address().to_string() + ":" + std::to_string(bind.port());
  s.open(bind.protocol(), ec);
  if (!ec && bind.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.bind(bind, ec);
  if (ec) return fail(Error::fromCode(ec, what));
  s.non_blocking(true, ec);
  // Best effort: the kernel caps these at its own maximum.
  boost::system::error_code ignored;
  s.set_option(Udp::socket::send_buffer_size(kSocketBuffer), ignored);
  s.set_option(Udp::socket::receive_buffer_size(kSocketBuffer), ignored);
  auto ep = std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(s), listening));
  asio::co_spawn(ep->ex_, ep->receiveLoop(ep), asio::detached);
  return ep;
}

QuicEndpoint::QuicEndpoint(Udp::socket socket, bool listening)
    : ex_(socket.get_executor()),
      socket_(std::move(socket)),
      listening_(listening),
      acceptWake_(ex_) {
  RAND_bytes(resetKey_.data(), static_cast<int>(resetKey_.size()));
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
  if (!ec) localAddr_ = quicMultiaddrOf(local_);
}

QuicEndpoint::~QuicEndpoint() = default;

Task<void> QuicEndpoint::receiveLoop([[maybe_unused]] std::shared_ptr<QuicEndpoint> self) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
  while (socket_.is_open()) {
    auto [ec] = co_await socket_.async_wait(Udp::socket::wait_read, kUse);
    if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
    // Everything queued now, without waiting again in between.
    for (;;) {
      Udp::endpoint from;
      boost::system::error_code rec;
      const size_t n = socket_.receive_from(asio::buffer(buf.get(), kMaxDatagram), from, 0, rec);
      if (rec) break;  // would block, or an ICMP error reported for an earlier send
      dispatch(BytesView(buf.get(), n), from);
      if (!socket_.is_open()) break;
    }
  }
}

void QuicEndpoint::dispatch(BytesView datagram, const Udp::endpoint& from) {
  if (datagram.empty()) return;  // ngtcp2's header decoder must not see one (it asserts)
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
  if (rv != 0) return;  // not QUIC, or a version we do not speak
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = routes_.find(dcid); it != routes_.end()) {
    it->second->onDatagram(datagram, from);
    return;
  }
  if (vc.version == 0) {  // a short header: the connection is gone, or this is a reset
    onUnknownShortPacket(datagram, BytesView(vc.dcid, vc.dcidlen), from);
    return;
  }
  if (auto it = initials_.find(dcid); it != initials_.end()) {
    if (it->second->packets.size() < kMaxPacketsPerInitial) {
      it->second->packets.emplace_back(datagram.begin(), datagram.end());
    }
    return;
  }
  if (!listening_ || initials_.size() >= kMaxQueuedInitials) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;
  auto initial = std::make_shared<QuicInitial>();
  initial->dcid = dcid;
  initial->from = from;
  initial->packets.emplace_back(datagram.begin(), datagram.end());
  initials_.emplace(dcid, initial);
  acceptQueue_.push_back(std::move(initial));
  acceptWake_.cancel();
}

void QuicEndpoint::onUnknownShortPacket(BytesView datagram, BytesView dcid,
                                        const Udp::endpoint& from) {
  // The fixed bit tells nothing here: peers may grease it (RFC 9287), as ngtcp2 does.
  std::vector<std::shared_ptr<QuicConn>> peers;
  for (const auto& [cid, conn] : routes_) {
    if (conn->remoteEndpoint() == from &&
        std::find(peers.begin(), peers.end(), conn->shared_from_this()) == peers.end()) {
      peers.push_back(conn->shared_from_this());
    }
  }
  for (const auto& conn : peers) {
    conn->onDatagram(datagram, from);  // ends the connection when it is its reset
    if (conn->closed()) return;
  }
  if (datagram.size() <= kMinResetLength) return;  // the reset is one byte shorter at least
  const auto now = Clock::now();
  if (now - resetWindow_ >= std::chrono::seconds(1)) {
    resetWindow_ = now;
    resetsInWindow_ = 0;
  }
  if (resetsInWindow_ >= kMaxResetsPerSecond) return;
  ++resetsInWindow_;
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  resetToken(dcid, token);
  const size_t len = std::min(datagram.size() - 1, kMaxResetLength);
  uint8_t random[kMaxResetLength];
  RAND_bytes(random, static_cast<int>(sizeof random));
  uint8_t out[kMaxResetLength];
  const auto n = ngtcp2_pkt_write_stateless_reset(out, len, token, random,
                                                  len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n > 0) trySend(from, BytesView(out, static_cast<size_t>(n)));
}

void QuicEndpoint::resetToken(BytesView cid, uint8_t* out) const {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), resetKey_.data(), static_cast<int>(resetKey_.size()), cid.data(), cid.size(),
       mac, &len);
  std::memcpy(out, mac, NGTCP2_STATELESS_RESET_TOKENLEN);
}

Task<Result<std::shared_ptr<QuicInitial>>> QuicEndpoint::accept() {
  for (;;) {
    if (!listening_ || !socket_.is_open()) co_return fail(ErrorKind::kCancelled, "listener closed");
    if (!acceptQueue_.empty()) {
      auto next = std::move(acceptQueue_.front());
      acceptQueue_.pop_front();
      co_return next;
    }
    if (!co_await waitWake(acceptWake_)) co_return fail(ErrorKind::kCancelled, "accept cancelled");
  }
}

void QuicEndpoint::stopListening() {
  listening_ = false;
  acceptQueue_.clear();
  initials_.clear();
  acceptWake_.cancel();
  closeIfIdle();
}

void QuicEndpoint::dropInitial(const std::string& dcid) { initials_.erase(dcid); }

bool QuicEndpoint::trySend(const Udp::endpoint& to, BytesView datagram) {
  if (!socket_.is_open()) return true;
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  return ec != asio::error::would_block && ec != asio::error::try_again &&
         ec != asio::error::no_buffer_space;
}

bool QuicEndpoint::trySendBatch(const Udp::endpoint& to, BytesView data, size_t segment) {
  if (!socket_.is_open()) return true;
  if (data.size() <= segment) return trySend(to, data);
  // The kernel refuses a message of more than kMaxGsoSegments datagrams or of more payload
  // than one datagram may carry (EMSGSIZE): a longer batch goes out as several messages.
  const size_t most = std::min(kMaxGsoSegments, kMaxUdpPayload / segment) * segment;
  if (gso_ && most > 0 && data.size() > most) {
    for (size_t off = 0; off < data.size(); off += most) {
      if (!trySendBatch(to, data.subspan(off, std::min(most, data.size() - off)), segment)) {
        return off > 0;  // as below: what went out is gone, the rest counts as lost
      }
    }
    return true;
  }
  if (gso_) {
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    if (::sendmsg(socket_.native_handle(), &msg, 0) >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    // No offload here (an old kernel, a device without it): send them one by one from now on.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) {
      return true;
    }
    gso_ = false;
  }
  for (size_t off = 0; off < data.size(); off += segment) {
    if (!trySend(to, data.subspan(off, std::min(segment, data.size() - off)))) {
      // What went out already is gone; the rest counts as lost and QUIC sends it again.
      return off > 0;
    }
  }
  return true;
}

Task<void> QuicEndpoint::waitWritable() {
  co_await socket_.async_wait(Udp::socket::wait_write, kUse);
}

Status QuicEndpoint::punch(const Udp::endpoint& to, size_t count, size_t size) {
  if (!socket_.is_open()) return fail(ErrorKind::kUnavailable, "socket closed");
  if (size == 0 || size > 1200) return fail(ErrorKind::kInvalidArgument, "punch size out of range");
  Bytes junk(size);
  for (size_t i = 0; i < count; ++i) {
    if (RAND_bytes(junk.data(), static_cast<int>(junk.size())) != 1) {
      return fail(ErrorKind::kInternal, "random bytes");
    }
    junk[0] &= 0xbf;  // clear the QUIC fixed bit: no peer takes this for a packet
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(junk), to, 0, ec);
    if (ec) return fail(Error::fromCode(ec, "punch " + to.address().to_string()));
  }
  return {};
}

size_t QuicEndpoint::loopbackPayloadLimit(const Udp::endpoint& to) {
  if (!to.address().is_loopback()) return 0;
  // The kernel knows the route's MTU once a socket is connected to the address; nothing is
  // sent by connecting a UDP socket.
  const bool v6 = to.address().is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool ok =
      ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0 &&
      ::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) == 0;
  ::close(fd);
  const int headers = (v6 ? 40 : 20) + 8;
  if (!ok || mtu <= headers) return 0;
  return std::min<size_t>(static_cast<size_t>(mtu - headers), kMaxUdpPayload);
}

void QuicEndpoint::addRoute(const std::string& cid, QuicConn* conn) {
  initials_.erase(cid);
  routes_[cid] = conn;
}

void QuicEndpoint::removeRoute(const std::string& cid) { routes_.erase(cid); }

void QuicEndpoint::connectionGone() {
  if (connections_ > 0) --connections_;
  closeIfIdle();
}

void QuicEndpoint::closeIfIdle() {
  if (listening_ || connections_ > 0 || !socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace p2p::net
