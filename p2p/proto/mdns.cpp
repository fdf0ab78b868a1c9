#include "p2p/proto/mdns.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "p2p/proto/mdns_records.hpp"

namespace p2p::mdns {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using udp = asio::ip::udp;

// RFC 6762 section 6: a record is multicast on an interface at most once a second, and an
// answer to a shared record waits 20-120 ms so that answers from many peers spread out.
constexpr auto kMulticastGap = std::chrono::seconds(1);
constexpr int kJitterMinMs = 20;
constexpr int kJitterMaxMs = 120;
// The start burst: queries at 0, 1 and 3 s (RFC 6762 section 5.2 doubles the gap), the two
// announcements at 0 and 1 s (section 8.3 asks for at least two, a second apart).
constexpr std::array<milliseconds, 2> kBurstGaps = {milliseconds(1000), milliseconds(2000)};
constexpr int kBurstRounds = static_cast<int>(kBurstGaps.size()) + 1;
constexpr int kAnnouncements = 2;
// Unicast answers are not covered by the multicast rule; this bounds what a flood of
// unicast queries can make us send.
constexpr int kMaxUnicastPerSecond = 10;
constexpr size_t kInstanceMin = 32;
constexpr size_t kInstanceMax = 63;

constexpr std::string_view kGroup4 = "224.0.0.251";
constexpr std::string_view kGroup6 = "ff02::fb";

// One interface as getifaddrs lists it.
struct Link {
  unsigned index = 0;
  unsigned flags = 0;
  bool v4 = false;              // has an IPv4 address
  bool v6 = false;              // has an IPv6 address
  std::set<std::string> addrs;  // its addresses as text, to notice changes
};

// The interfaces to use: those named in `wanted`, or else every one that is up, takes
// multicast and is not loopback, or else the loopback interface when it is up.
std::map<std::string, Link> chooseLinks(const std::vector<std::string>& wanted) {
  std::map<std::string, Link> all;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return all;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    Link& l = all[i->ifa_name];
    l.flags = i->ifa_flags;
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      l.v4 = true;
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      l.v6 = true;
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
    }
    if (text[0] != 0) l.addrs.insert(text);
  }
  ::freeifaddrs(list);

  std::map<std::string, Link> chosen;
  for (auto& [name, l] : all) {
    l.index = ::if_nametoindex(name.c_str());
    if (l.index == 0 || (l.flags & IFF_UP) == 0) continue;
    const bool named = std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    if (wanted.empty() ? (l.flags & IFF_MULTICAST) && !(l.flags & IFF_LOOPBACK) : named) {
      chosen.emplace(name, l);
    }
  }
  if (chosen.empty() && wanted.empty()) {
    for (auto& [name, l] : all) {
      if (l.index != 0 && (l.flags & IFF_UP) && (l.flags & IFF_LOOPBACK)) chosen.emplace(name, l);
    }
  }
  return chosen;
}

std::string randomInstance(std::mt19937& rng) {
  static constexpr std::string_view kAlnum =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t n = std::uniform_int_distribution<size_t>(kInstanceMin, kInstanceMax)(rng);
  std::uniform_int_distribution<size_t> pick(0, kAlnum.size() - 1);
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(kAlnum[pick(rng)]);
  return s;
}

void setInt(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

struct Service::Impl {
  // One interface in one address family: where multicast is joined, sent and rate-limited.
  struct Channel {
    unsigned index = 0;
    bool v6 = false;
    std::set<std::string> addrs;
    std::optional<Clock::time_point> lastAnswer;
    // When another node last asked our whole query with multicast answers (our own query,
    // looped back, counts too: it is a round old by the next round).
    std::optional<Clock::time_point> lastQuerySeen;
    unsigned pending = 0;  // forms of a multicast answer waiting for `timer`
    asio::steady_timer timer;
    explicit Channel(asio::io_context& io) : timer(io) {}
  };
  using Key = std::pair<unsigned, bool>;  // interface index, IPv6

  Options opts;
  Self me;
  std::function<std::vector<Multiaddr>()> addrs;
  FoundFn found;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::mutex closeMutex;
  bool closed = false;

  std::optional<udp::socket> sock4, sock6;
  std::map<Key, std::unique_ptr<Channel>> channels;
  asio::steady_timer roundTimer{io};
  int round = 0;
  std::mt19937 rng{std::random_device{}()};
  Clock::time_point unicastWindow{};
  int unicastSent = 0;

  int jitter() { return std::uniform_int_distribution<int>(kJitterMinMs, kJitterMaxMs)(rng); }

  udp::socket* socketFor(bool v6) {
    return v6 ? (sock6 ? &*sock6 : nullptr) : (sock4 ? &*sock4 : nullptr);
  }

  // Opens one family's socket on port 5353, shared with other responders on the host.
  std::optional<udp::socket> open(bool v6) {
    boost::system::error_code ec;
    udp::socket s(io);
    s.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) return std::nullopt;
    const int fd = s.native_handle();
    setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    if (v6) {
      setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
      setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
      setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
      setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
      // Deliver only the groups this socket joined, not every group of the host.
      setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    } else {
      setInt(fd, IPPROTO_IP, IP_PKTINFO, 1);
      setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
      setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
      setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    }
    const auto any = v6 ? asio::ip::address(asio::ip::address_v6::any())
                        : asio::ip::address(asio::ip::address_v4::any());
    s.bind(udp::endpoint(any, kPort), ec);
    if (ec) return std::nullopt;
    s.non_blocking(true, ec);
    if (ec) return std::nullopt;
    return s;
  }

  void join(const Channel& ch) {
    const int fd = socketFor(ch.v6)->native_handle();
    if (ch.v6) {
      ipv6_mreq m{};
      ::inet_pton(AF_INET6, kGroup6.data(), &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = ch.index;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m);
    } else {
      ip_mreqn m{};
      ::inet_pton(AF_INET, kGroup4.data(), &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(ch.index);
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    // EADDRINUSE (already joined) is the common failure and harmless; any other leaves the
    // channel deaf until the next round tries again.
  }

  // Reads the interfaces again: joins the group on new ones, announces on those that are
  // new or whose addresses changed after the start burst, and forgets those that are gone.
  void refreshLinks() {
    const auto links = chooseLinks(opts.interfaces);
    std::set<Key> seen;
    for (const auto& [name, l] : links) {
      for (bool v6 : {false, true}) {
        if (socketFor(v6) == nullptr || !(v6 ? l.v6 : l.v4)) continue;
        const Key key{l.index, v6};
        seen.insert(key);
        auto& ch = channels[key];
        const bool fresh = ch == nullptr;
        if (fresh) {
          ch = std::make_unique<Channel>(io);
          ch->index = l.index;
          ch->v6 = v6;
        }
        join(*ch);
        const bool changed = ch->addrs != l.addrs;
        ch->addrs = l.addrs;
        if ((fresh || changed) && round >= kAnnouncements) queueAnswer(*ch, kBothForms, 0);
      }
    }
    std::erase_if(channels, [&](const auto& kv) { return !seen.contains(kv.first); });
  }

  void sendTo(bool v6, BytesView packet, const sockaddr* to, socklen_t len) {
    ::sendto(socketFor(v6)->native_handle(), packet.data(), packet.size(), MSG_DONTWAIT, to, len);
  }

  void multicast(const Channel& ch, BytesView packet) {
    const int fd = socketFor(ch.v6)->native_handle();
    if (ch.v6) {
      setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(ch.index));
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kPort);
      ::inet_pton(AF_INET6, kGroup6.data(), &to.sin6_addr);
      to.sin6_scope_id = ch.index;
      sendTo(true, packet, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      ip_mreqn via{};
      via.imr_ifindex = static_cast<int>(ch.index);
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      ::inet_pton(AF_INET, kGroup4.data(), &to.sin_addr);
      sendTo(false, packet, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  // Asks for a multicast answer in `forms` on `ch` after `delay`, but no sooner than a
  // second after the last one there; requests made while one waits join it.
  void queueAnswer(Channel& ch, unsigned forms, int delayMs) {
    const bool waiting = ch.pending != 0;
    ch.pending |= forms;
    if (waiting) return;
    auto due = Clock::now() + milliseconds(delayMs);
    if (ch.lastAnswer) due = std::max(due, *ch.lastAnswer + kMulticastGap);
    ch.timer.expires_at(due);
    ch.timer.async_wait([this, &ch](const boost::system::error_code& ec) {
      if (ec) return;  // the channel is gone, or we are closing
      auto packet = encodeAnswer(me, addrs(), ch.pending, kRecordTtl);
      ch.pending = 0;
      ch.lastAnswer = Clock::now();
      if (packet) multicast(ch, *packet);
    });
  }

  // Sends our query on every channel. After the start burst a channel where another node
  // asked the same within the last half interval is skipped (duplicate question
  // suppression, RFC 6762 section 7.3): its answers reached us too. So however many nodes
  // share a link, about one of them asks per interval.
  void query() {
    auto packet = encodeMessage(buildQuery(me.service));
    if (!packet) return;
    const auto now = Clock::now();
    for (const auto& [key, ch] : channels) {
      if (round >= kBurstRounds && ch->lastQuerySeen &&
          now - *ch->lastQuerySeen < opts.queryInterval / 2) {
        continue;
      }
      multicast(*ch, *packet);
    }
  }

  // One query round: the start burst, then every queryInterval.
  void runRound() {
    refreshLinks();
    query();
    if (round < kAnnouncements) {
      for (auto& [key, ch] : channels) queueAnswer(*ch, kBothForms, 0);
    }
    // Later rounds start 20-120 ms late, so that nodes started together drift apart and
    // one of them asks first.
    const auto gap = round < static_cast<int>(kBurstGaps.size())
                         ? milliseconds(kBurstGaps[round])
                         : opts.queryInterval + milliseconds(jitter());
    ++round;
    roundTimer.expires_after(gap);
    roundTimer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) runRound();
    });
  }

  void receive(bool v6) {
    socketFor(v6)->async_wait(udp::socket::wait_read,
                              [this, v6](const boost::system::error_code& ec) {
                                if (ec) return;
                                drain(v6);
                                receive(v6);
                              });
  }

  // Reads every datagram waiting on one socket.
  void drain(bool v6) {
    const int fd = socketFor(v6)->native_handle();
    std::array<uint8_t, kMaxPacketSize + 1> buf;
    for (;;) {
      sockaddr_storage from{};
      alignas(cmsghdr) std::array<char, 256> control;
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) return;  // EAGAIN: drained; anything else: the next wait reports it
      if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kMaxPacketSize) continue;
      unsigned index = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = static_cast<unsigned>(info.ipi_ifindex);
        } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = info.ipi6_ifindex;
        }
      }
      auto it = channels.find({index, v6});
      if (it == channels.end()) continue;  // not an interface we serve
      handle(*it->second, BytesView(buf.data(), static_cast<size_t>(n)), from, msg.msg_namelen);
    }
  }

  void handle(Channel& ch, BytesView packet, const sockaddr_storage& from, socklen_t fromLen) {
    auto m = parseMessage(packet);
    if (!m) return;
    const uint16_t port = ntohs(ch.v6 ? reinterpret_cast<const sockaddr_in6&>(from).sin6_port
                                      : reinterpret_cast<const sockaddr_in&>(from).sin_port);
    if (m->isResponse()) {
      // RFC 6762 section 6: responses from any other port are not mDNS.
      if (port != kPort) return;
      for (auto& s : readSightings(*m, me.service, me.id)) found(s.peer, std::move(s.addrs));
      return;
    }
    const unsigned forms = askedForms(*m, me.service);
    if (forms == 0) return;
    const bool legacy = port != kPort;
    const bool unicast = legacy || std::any_of(m->questions.begin(), m->questions.end(),
                                               [](const Question& q) { return q.unicastResponse; });
    if (!unicast) {
      if (forms == kBothForms && port == kPort) ch.lastQuerySeen = Clock::now();
      queueAnswer(ch, forms, jitter());
      return;
    }
    const auto now = Clock::now();
    if (now - unicastWindow >= std::chrono::seconds(1)) {
      unicastWindow = now;
      unicastSent = 0;
    }
    if (unicastSent == kMaxUnicastPerSecond) return;
    ++unicastSent;
    auto answer = legacy ? encodeAnswer(me, addrs(), forms, kLegacyTtl, &*m)
                         : encodeAnswer(me, addrs(), forms, kRecordTtl);
    if (answer) sendTo(ch.v6, *answer, reinterpret_cast<const sockaddr*>(&from), fromLen);
  }

  // Runs on the service's thread as its last act. The goodbye is sent in the local form
  // only: js-libp2p ignores TTLs and would take a bare-form goodbye for a new sighting.
  void goodbye() {
    roundTimer.cancel();
    auto packet = encodeAnswer(me, addrs(), kLocalForm, 0);
    for (auto& [key, ch] : channels) {
      ch->timer.cancel();
      if (packet) multicast(*ch, *packet);
    }
    boost::system::error_code ec;
    if (sock4) sock4->close(ec);
    if (sock6) sock6->close(ec);
    io.stop();
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Service>> Service::start(PeerId self,
                                                std::function<std::vector<Multiaddr>()> addrs,
                                                Options opts, FoundFn found) {
  auto impl = std::make_unique<Impl>();
  // The longest names we may write must fit their limits.
  const Self longest{opts.serviceName, std::string(kInstanceMax, 'x'), self};
  if (opts.serviceName.empty() || !encodeMessage(buildAnswer(longest, {}, kBothForms, 0))) {
    return fail(ErrorKind::kInvalidArgument,
                "mdns: service name '" + opts.serviceName + "' does not fit a DNS name");
  }
  impl->me = Self{opts.serviceName, randomInstance(impl->rng), std::move(self)};
  impl->opts = std::move(opts);
  impl->addrs = std::move(addrs);
  impl->found = std::move(found);
  impl->sock4 = impl->open(false);
  impl->sock6 = impl->open(true);
  if (!impl->sock4 && !impl->sock6) {
    return fail(ErrorKind::kUnavailable, "mdns: cannot open UDP port 5353 for IPv4 or IPv6");
  }
  Impl* p = impl.get();
  asio::post(p->io, [p] {
    if (p->sock4) p->receive(false);
    if (p->sock6) p->receive(true);
    p->runRound();
  });
  p->thread = std::thread([p] { p->io.run(); });
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

void Service::close() {
  std::lock_guard lock(impl_->closeMutex);
  if (impl_->closed) return;
  impl_->closed = true;
  Impl* p = impl_.get();
  asio::post(p->io, [p] { p->goodbye(); });
  if (p->thread.joinable()) p->thread.join();
}

Service::~Service() { close(); }

}  // namespace p2p::mdns
