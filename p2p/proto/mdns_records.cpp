/*
 * Builds our queries and answers and extracts peers from the answers of others, working on Message
 * values. For a received query, askedForms yields the form bits that encodeAnswer takes; that
 * function filters the addresses, has buildAnswer lay out the records and encodes them, retrying
 * with fewer addresses on failure. readSightings is the reverse path, from a parsed response to
 * one entry per peer. The bare and local forms share the same TXT strings but differ in names,
 * sections and cache-flush bits.
 */
#include "p2p/proto/mdns_records.hpp"

#include <algorithm>
#include <optional>

namespace p2p::mdns {

namespace {

constexpr std::string_view kLocal = ".local";
constexpr std::string_view kDnsaddr = "dnsaddr=";
constexpr uint16_t kClassAny = 255;
constexpr size_t kMaxHostAddrs = 8;
constexpr size_t kMaxTxtString = 255;

std::string local(std::string_view name) { return std::string(name) + std::string(kLocal); }

// True when at least one character and a dot precede the suffix: "a.x.local" ends with "x.local",
// but ".x.local" and "x.local" do not. The size test comes first because the index and substr
// would otherwise underflow.
bool endsWithName(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() + 1 && name[name.size() - suffix.size() - 1] == '.' &&
         sameName(name.substr(name.size() - suffix.size()), suffix);
}

Record record(std::string name, uint16_t rtype, bool unique, uint32_t ttl, RecordData data) {
  return Record{std::move(name), rtype, kClassIn, unique, ttl, std::move(data)};
}

// An address without an IP, such as one with a DNS name, counts as not loopback.
bool isLoopback(const Multiaddr& a) {
  const auto ip = a.firstIp();
  return ip && ip->isLoopback();
}

// The addresses worth announcing on a link: no relayed ones, and loopback ones only when
// there is nothing else.
std::vector<Multiaddr> announceable(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (!a.empty() && !a.isCircuit()) out.push_back(a);
  }
  if (std::any_of(out.begin(), out.end(), [](const auto& a) { return !isLoopback(a); })) {
    std::erase_if(out, isLoopback);
  }
  // Cut after the filter, so loopback addresses take no places from usable ones. The first entries
  // win.
  if (out.size() > kMaxAnnouncedAddrs) out.resize(kMaxAnnouncedAddrs);
  return out;
}

std::optional<uint16_t> portOf(const Multiaddr& a, uint32_t code) {
  const auto v = a.valueOf(code);
  if (!v) return std::nullopt;
  // The value must be decimal text: stoul throws on anything else, and the cast keeps only the low
  // 16 bits.
  return static_cast<uint16_t>(std::stoul(*v));
}

}  // namespace

Message buildQuery(std::string_view service) {
  Message m;
  // js-libp2p looks at the first question only, so the bare form leads.
  m.questions.push_back(Question{std::string(service), type::kPtr, kClassIn, false});
  m.questions.push_back(Question{local(service), type::kPtr, kClassIn, false});
  return m;
}

unsigned askedForms(const Message& query, std::string_view service) {
  if (query.isResponse()) return 0;
  unsigned forms = 0;
  const std::string inLocal = local(service);
  for (const auto& q : query.questions) {
    if (q.type != type::kPtr && q.type != type::kAny) continue;
    if (q.qclass != kClassIn && q.qclass != kClassAny) continue;
    // The two tests are independent, so a query from buildQuery, which asks for both names, gives
    // kBothForms.
    if (sameName(q.name, inLocal)) forms |= kLocalForm;
    if (sameName(q.name, service)) forms |= kBareForm;
  }
  return forms;
}

Message buildAnswer(const Self& self, const std::vector<Multiaddr>& addrs, unsigned forms,
                    uint32_t ttl) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  std::vector<std::string> txt;
  // An address too long for a TXT string gets no TXT record, yet still counts for the port and
  // host addresses below.
  for (const auto& a : addrs) {
    std::string t = std::string(kDnsaddr) + a.withPeerId(self.id).toString();
    if (t.size() <= kMaxTxtString) txt.push_back(std::move(t));  // longer ones cannot be sent
  }

  if (forms & kLocalForm) {
    const std::string service = local(self.service);
    const std::string instance = self.instance + "." + service;
    const std::string host = local(self.instance);
    // Not unique: other nodes have PTR records under this same name, and a cache-flush bit would
    // make listeners drop theirs.
    m.answers.push_back(record(service, type::kPtr, false, ttl, Ptr{instance}));
    // The TXT records of one name form a set sent whole in one packet, so they may all
    // carry the cache-flush bit (RFC 6762 section 10.2).
    for (const auto& t : txt) {
      m.additionals.push_back(record(instance, type::kTxt, true, ttl, Txt{{t}}));
    }
    // SRV has room for one port, so the first TCP address supplies it; without a TCP address there
    // is no SRV record.
    std::optional<uint16_t> port;
    for (const auto& a : addrs) {
      if ((port = portOf(a, proto::kTcp))) break;
    }
    if (port) {
      m.additionals.push_back(record(instance, type::kSrv, true, ttl, Srv{0, 0, *port, host}));
    }
    std::vector<IpAddress> ips;
    for (const auto& a : addrs) {
      const auto ip = a.firstIp();
      if (!ip || ip->isUnspecified() || ips.size() == kMaxHostAddrs) continue;
      if (std::find(ips.begin(), ips.end(), *ip) == ips.end()) ips.push_back(*ip);
    }
    for (const auto& ip : ips) {
      m.additionals.push_back(record(host, ip.v6 ? type::kAaaa : type::kA, true, ttl, ip));
    }
  }
  // js-libp2p reads the last PTR of the answer section and wants it in the bare form, so
  // that form comes last.
  if (forms & kBareForm) {
    // With both forms the answer section runs local PTR, bare PTR, bare TXT records.
    const std::string instance = self.instance + "." + self.service;
    m.answers.push_back(record(self.service, type::kPtr, false, ttl, Ptr{instance}));
    for (const auto& t : txt) {
      m.answers.push_back(record(instance, type::kTxt, false, ttl, Txt{{t}}));
    }
  }
  return m;
}

Result<Bytes> encodeAnswer(const Self& self, const std::vector<Multiaddr>& addrs, unsigned forms,
                           uint32_t ttl, const Message* legacyQuery) {
  std::vector<Multiaddr> chosen = announceable(addrs);
  if (chosen.empty()) return fail(ErrorKind::kNotFound, "mdns: no address to announce");
  for (;;) {
    Message m = buildAnswer(self, chosen, forms, ttl);
    if (legacyQuery != nullptr) {
      // RFC 6762 section 6.7: a legacy resolver gets its id and question back, and no
      // cache-flush bits, which it would read as part of the class.
      m.id = legacyQuery->id;
      m.questions = legacyQuery->questions;
      for (auto* section : {&m.answers, &m.additionals}) {
        for (auto& r : *section) r.cacheFlush = false;
      }
    }
    auto packet = encodeMessage(m);
    // Any failure is retried, not just an oversized packet. Each round drops one address, so the
    // loop ends at the latest with one left, and that round's error is returned.
    if (packet || chosen.size() == 1) return packet;
    chosen.pop_back();
  }
}

std::vector<Sighting> readSightings(const Message& response, std::string_view service,
                                    const PeerId& self) {
  std::vector<Sighting> out;
  if (!response.isResponse()) return out;
  const std::string inLocal = local(service);
  const std::vector<Record>* sections[] = {&response.answers, &response.additionals};

  // Collected in a pass of its own because a TXT record may come before the PTR that names its
  // owner. The views point into `response`.
  std::vector<std::string_view> instances;
  for (const auto* section : sections) {
    for (const auto& r : *section) {
      const auto* ptr = std::get_if<Ptr>(&r.data);
      if (ptr && (sameName(r.name, inLocal) || sameName(r.name, service))) {
        instances.push_back(ptr->target);
      }
    }
  }
  auto ours = [&](std::string_view name) {
    return endsWithName(name, inLocal) || endsWithName(name, service) ||
           std::any_of(instances.begin(), instances.end(),
                       [&](std::string_view i) { return sameName(i, name); });
  };

  for (const auto* section : sections) {
    for (const auto& r : *section) {
      const auto* txt = std::get_if<Txt>(&r.data);
      if (txt == nullptr || r.ttl == 0 || !ours(r.name)) continue;
      for (const auto& s : txt->strings) {
        if (!s.starts_with(kDnsaddr)) continue;
        auto addr = Multiaddr::parse(std::string_view(s).substr(kDnsaddr.size()));
        if (!addr) continue;
        const auto peer = addr->peerId();
        if (!peer || *peer == self) continue;
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const Sighting& x) { return x.peer == *peer; });
        // Insertion may move the entries, so `it` is taken anew from insert().
        if (it == out.end()) it = out.insert(out.end(), Sighting{*peer, {}});
        const Multiaddr bare = addr->withoutPeerId();
        if (bare.empty() || it->addrs.size() == kMaxAddrsPerPeer) continue;
        // An answer in both forms carries each address twice; it is kept once.
        if (std::find(it->addrs.begin(), it->addrs.end(), bare) == it->addrs.end()) {
          it->addrs.push_back(bare);
        }
      }
    }
  }
  // A peer is entered before its address is examined, so one that sent only /p2p/<id> is left with
  // an empty list.
  std::erase_if(out, [](const Sighting& s) { return s.addrs.empty(); });
  return out;
}

}  // namespace p2p::mdns
