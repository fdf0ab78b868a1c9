// The libp2p TLS handshake over QUIC: the certificate that carries the host key, and the
// transport's refusals of peers whose certificate, identity or ALPN is wrong, from either
// side of the connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "p2p/net/quic_transport.hpp"
#include "p2p/net/tls_certificate.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::keyFromSeedByte;
using testsupport::peerFromSeedByte;

TEST(TlsCertificate, ProvesTheHostKeyAndRefusesDamage) {
  const auto now = std::chrono::system_clock::now();
  auto cert = tls::makeCertificate(keyFromSeedByte(1));
  ASSERT_TRUE(cert) << cert.error().message();
  auto peer = tls::verifyCertificate(cert->certDer, now);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(*peer, peerFromSeedByte(1));

  // Outside the validity window.
  EXPECT_FALSE(tls::verifyCertificate(cert->certDer, now + 2 * 365 * 24h));
  // Together with the line above this bounds the window from both ends: 730 days ahead is too
  // late, two days back too early.
  EXPECT_FALSE(tls::verifyCertificate(cert->certDer, now - 2 * 24h));
  // Any flipped byte breaks the parse, the self-signature or the extension.
  for (size_t i = 0; i < cert->certDer.size(); i += 7) {
    // Each round damages a fresh copy, so exactly one bit differs from the good certificate; the
    // step of 7 samples the bytes to keep the number of verifications down.
    Bytes bad = cert->certDer;
    bad[i] ^= 0x01;
    auto r = tls::verifyCertificate(bad, now);
    if (r) {
      // Only bytes outside what is signed (the outer signature's own encoding) may pass,
      // and then they prove the same key.
      EXPECT_EQ(*r, peerFromSeedByte(1)) << i;
      continue;
    }
    EXPECT_TRUE(r.error().is(ErrorKind::kProtocol)) << i << ": " << r.error().message();
  }
}

TEST(TlsCertificate, SignedKeyEncoding) {
  // 36 is below 128 and fits a one-byte length, while 200 needs 0x81 0xc8, so the round trip
  // covers both forms.
  const tls::SignedKey key{Bytes(36, 0xaa), Bytes(200, 0xbb)};  // long-form length on the second
  const Bytes der = tls::encodeSignedKey(key);
  auto back = tls::decodeSignedKey(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->publicKey, key.publicKey);
  EXPECT_EQ(back->signature, key.signature);

  // The malformed inputs are DER by hand: 0x30 opens a sequence, 0x04 an octet string, and a
  // length follows each. In the short-length case 0x81 0x01 spells length 1 in two bytes, where
  // DER demands the shortest form. In the case past the end, 0x7f claims 127 bytes while four
  // remain. The indefinite length 0x80, closed by two zero bytes, is legal in BER but not in DER.
  struct Case {
    const char* name;
    Bytes der;
  } cases[] = {
      {"empty", {}},
      {"truncated", Bytes(der.begin(), der.end() - 1)},
      {"trailing byte",
       [&] {
         Bytes b = der;
         b.push_back(0);
         return b;
       }()},
      {"one string", {0x30, 0x03, 0x04, 0x01, 0x00}},
      {"three strings", {0x30, 0x09, 0x04, 0x01, 0x00, 0x04, 0x01, 0x00, 0x04, 0x01, 0x00}},
      {"integer for a string", {0x30, 0x06, 0x02, 0x01, 0x00, 0x04, 0x01, 0x00}},
      {"long form for a short length", {0x30, 0x07, 0x04, 0x81, 0x01, 0x00, 0x04, 0x01, 0x00}},
      {"length past the end", {0x30, 0x06, 0x04, 0x7f, 0x00, 0x04, 0x01, 0x00}},
      {"indefinite length", {0x30, 0x80, 0x04, 0x01, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tls::decodeSignedKey(c.der);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kProtocol));
  }
}

// Admits whoever the handshake proves, so a refusal in these tests comes from the transport and
// not from admission.
class Admit final : public Admission {
 public:
  Status secured(const PeerId& peer, const Multiaddr&, const Multiaddr&) override {
    seen = peer;
    return {};
  }
  std::optional<PeerId> seen;
};

// What each side of one connection attempt ended with. Both results start as kInternal failures,
// so a side that never ran cannot be mistaken for a success or for an expected kind of refusal.
struct Outcome {
  Result<std::shared_ptr<MuxedConn>> dialed = fail(ErrorKind::kInternal, "unset");
  Result<std::shared_ptr<MuxedConn>> accepted = fail(ErrorKind::kInternal, "unset");
  // The dialer's TLS handshake completes before the listener has checked the dialer's
  // certificate; a refusal then closes the connection right after.
  bool dialedClosedSoon = false;
};

// Accepting yields a connection still to be upgraded; the upgrade's result carries the listener's
// verdict on the dialer. Both references must outlive the coroutine, which holds here because
// connect keeps the objects in its own frame while it awaits.
Task<Result<std::shared_ptr<MuxedConn>>> acceptOne(Listener& l, Admission& admission) {
  auto in = co_await l.accept();
  if (!in) co_return fail(in.error());
  co_return co_await (*in)->upgrade(admission);
}

// Runs one dialer (seed 1) against one listener (seed 2) and reports both ends. The parameters are
// taken by value because the coroutine runs after its caller's arguments are gone.
Task<Outcome> connect(std::string listenAt, QuicConfig dialerConfig, QuicConfig listenerConfig,
                      uint8_t expectedSeed) {
  auto ex = co_await asio::this_coro::executor;
  QuicTransport dialer(keyFromSeedByte(1), std::move(dialerConfig));
  QuicTransport listener(keyFromSeedByte(2), std::move(listenerConfig));
  Outcome out;
  auto l = listener.listen(ex, *Multiaddr::parse(listenAt));
  if (!l) {
    out.dialed = fail(l.error());
    co_return out;
  }
  Admit dialerSide, listenerSide;
  // The listener was bound to port 0, so the dialer has to ask localAddr for the port really
  // chosen. Nothing is awaited yet; the two tasks must run together, since each needs the other's
  // packets.
  auto dial = dialer.dial((*l)->localAddr(), peerFromSeedByte(expectedSeed), dialerSide);
  auto accept = acceptOne(**l, listenerSide);
  // The && operator cancels the other task only when one throws. Refusals come back as failed
  // Results, so both sides run to their own end and both errors can be checked.
  auto [d, a] = co_await (std::move(dial) && std::move(accept));
  out.dialed = std::move(d);
  out.accepted = std::move(a);
  if (out.dialed && !out.accepted) {
    asio::steady_timer t(ex);
    // Polls for up to 100 * 20 ms, about two seconds, for the listener's refusal to reach the
    // dialer.
    for (int i = 0; i < 100 && !(*out.dialed)->closed(); ++i) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    out.dialedClosedSoon = (*out.dialed)->closed();
  }
  // Connections and listener are closed before returning so that the io_context runs out of work,
  // which run checks.
  for (auto* r : {&out.dialed, &out.accepted}) {
    if (*r) (**r)->close();
  }
  (*l)->close();
  co_return out;
}

// The outcome with the io_context its connections belong to, which must outlive them.
struct Ran {
  // Members are destroyed in reverse order, so declaring the context first makes the connections
  // in out go before it.
  asio::io_context ioc;
  Outcome out;
};

std::unique_ptr<Ran> run(std::string listenAt, QuicConfig dialerConfig, QuicConfig listenerConfig,
                         uint8_t expectedSeed = 2) {
  // An io_context can be neither copied nor moved, hence the heap allocation for handing it back
  // to the test.
  auto ran = std::make_unique<Ran>();
  bool done = false;
  asio::co_spawn(ran->ioc,
                 connect(std::move(listenAt), std::move(dialerConfig), std::move(listenerConfig),
                         expectedSeed),
                 [&](std::exception_ptr e, Outcome o) {
                   // An exception leaves done false and out unset, and the check after the loop
                   // reports it.
                   done = !e;
                   if (!e) ran->out = std::move(o);
                 });
  // Runs until every connection and socket is gone: nothing may linger.
  ran->ioc.run_for(20s);
  // stopped() is true when the loop ran out of work, and false when the 20 seconds ran out first.
  EXPECT_TRUE(ran->ioc.stopped()) << "work left after the test";
  if (!done) ADD_FAILURE() << "did not finish";
  return ran;
}

TEST(QuicHandshake, BothSidesLearnThePeerOnIpv4AndIpv6) {
  for (const char* at : {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip6/::1/udp/0/quic-v1"}) {
    SCOPED_TRACE(at);
    auto ran = run(at, {}, {});
    auto& out = ran->out;
    ASSERT_TRUE(out.dialed) << out.dialed.error().message();
    ASSERT_TRUE(out.accepted) << out.accepted.error().message();
    EXPECT_EQ((*out.dialed)->info().peer, peerFromSeedByte(2));
    EXPECT_EQ((*out.accepted)->info().peer, peerFromSeedByte(1));
    // at[3] is the digit after "/ip", '4' or '6'. The port is picked at run time, so just the
    // prefix is compared, and find must return 0.
    EXPECT_EQ((*out.dialed)
                  ->info()
                  .remote.toString()
                  .find(at[3] == '4' ? "/ip4/127.0.0.1/udp/" : "/ip6/::1/udp/"),
              0u);
  }
}

// Certificates a broken or lying peer might present.
QuicConfig withoutExtension() {
  QuicConfig c;
  // The callback given to makeCertificate supplies the extension. An empty optional inside a
  // successful Result means a certificate without one, as opposed to a failure to make it.
  c.certificate = [](const PrivateKey&) {
    return tls::makeCertificate(
        [](BytesView) -> Result<std::optional<Bytes>> { return std::optional<Bytes>(); });
  };
  return c;
}

QuicConfig withBadSignature() {
  QuicConfig c;
  c.certificate = [](const PrivateKey& host) {
    // The callback receives the public key of the certificate being made, which is what the host
    // key has to sign. It holds host by reference, so it must not outlive this call.
    return tls::makeCertificate([&host](BytesView spki) -> Result<std::optional<Bytes>> {
      Bytes other(spki.begin(), spki.end());
      other.back() ^= 1;  // signs a key that is not the certificate's
      auto ext = tls::signedKeyExtension(host, other);
      if (!ext) return fail(ext.error());
      return std::optional<Bytes>(std::move(*ext));
    });
  };
  return c;
}

QuicConfig withAlpn(std::string alpn) {
  QuicConfig c;
  c.alpn = std::move(alpn);
  return c;
}

// Breaks one side at a time, with the other on its default config, and expects the intact side to
// name the reason. The broken side must fail too, but its error kind is left open except that it
// may not be a timeout: it has to be told, not left waiting.
TEST(QuicHandshake, RefusalsOnEitherSide) {
  struct Case {
    const char* name;
    QuicConfig broken;
    ErrorKind refusal;  // what the side that refuses reports
  } cases[] = {
      {"certificate without the libp2p extension", withoutExtension(), ErrorKind::kProtocol},
      {"extension signature over another key", withBadSignature(), ErrorKind::kProtocol},
      {"wrong ALPN", withAlpn("not-libp2p"), ErrorKind::kProtocol},
  };
  for (const auto& c : cases) {
    for (const bool dialerBroken : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (dialerBroken ? ", dialer broken" : ", listener broken"));
      auto ran = dialerBroken ? run("/ip4/127.0.0.1/udp/0/quic-v1", c.broken, {})
                              : run("/ip4/127.0.0.1/udp/0/quic-v1", {}, c.broken);
      auto& out = ran->out;
      ASSERT_FALSE(out.accepted);
      if (dialerBroken) {
        EXPECT_TRUE(out.accepted.error().is(c.refusal)) << out.accepted.error().message();
        // Either the dial failed outright, or it succeeded first and the connection was closed
        // once the listener had checked the certificate.
        EXPECT_TRUE(!out.dialed || out.dialedClosedSoon);
        if (!out.dialed) {
          EXPECT_FALSE(out.dialed.error().is(ErrorKind::kTimeout)) << out.dialed.error().message();
        }
      } else {
        // No late close to allow for here: the dialer checks the listener's certificate before its
        // own handshake completes, so the dial itself must fail.
        ASSERT_FALSE(out.dialed);
        EXPECT_TRUE(out.dialed.error().is(c.refusal)) << out.dialed.error().message();
        EXPECT_FALSE(out.accepted.error().is(ErrorKind::kTimeout))
            << out.accepted.error().message();
      }
    }
  }
}

// The listener proves seed 2 with a valid certificate while the dialer asked for seed 3. That is a
// wrong identity and not a malformed one, hence kPermissionDenied instead of kProtocol.
TEST(QuicHandshake, DialerRefusesAnUnexpectedPeer) {
  auto ran = run("/ip4/127.0.0.1/udp/0/quic-v1", {}, {}, /*expectedSeed=*/3);
  auto& out = ran->out;
  ASSERT_FALSE(out.dialed);
  EXPECT_TRUE(out.dialed.error().is(ErrorKind::kPermissionDenied)) << out.dialed.error().message();
  ASSERT_FALSE(out.accepted);
  EXPECT_FALSE(out.accepted.error().is(ErrorKind::kTimeout)) << out.accepted.error().message();
}

// Judged from the address alone, with no socket or io_context. A trailing peer id is accepted, but
// a further protocol such as webtransport is not, nor is plain quic without the v1.
TEST(QuicTransport, DialsQuicV1AddressesOnly) {
  QuicTransport t(keyFromSeedByte(1));
  const std::string id = peerFromSeedByte(2).toBase58();
  const std::pair<std::string, bool> cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", true},
      {"/ip6/::1/udp/4001/quic-v1/p2p/" + id, true},
      {"/ip4/127.0.0.1/udp/4001/quic", false},
      {"/ip4/127.0.0.1/tcp/4001", false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport", false},
  };
  for (const auto& [text, dialable] : cases) {
    auto addr = Multiaddr::parse(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(t.canDial(*addr), dialable) << text;
  }
}

}  // namespace
}  // namespace p2p::net

namespace p2p::net {
namespace {

// Hole punching: datagrams leave from the listener's own port and cannot pass for QUIC.
TEST(QuicTransport, PunchSendsFromTheListenPort) {
  asio::io_context ioc;
  QuicTransport t(keyFromSeedByte(1));
  Udp::socket peer(ioc, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const Multiaddr peerAddr = quicMultiaddrOf(peer.local_endpoint());

  // Before listen there is no port to send from, so even a good address gets kUnavailable.
  auto none = t.punch(peerAddr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::kUnavailable));
  EXPECT_FALSE(t.punch(*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")));

  auto l = t.listen(ioc.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(l) << l.error().message();
  // The io_context has not run yet, so the three datagrams must leave within the call itself; the
  // blocking reads below depend on that.
  ASSERT_TRUE(t.punch(peerAddr, 3));
  for (int i = 0; i < 3; ++i) {
    uint8_t buf[2048];
    Udp::endpoint from;
    const size_t n = peer.receive_from(asio::buffer(buf), from);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(buf[0] & 0x40, 0);  // the QUIC fixed bit is clear
    // The source must match the listener's address, port included, because a NAT mapping opened
    // from another port would not let the peer reach the listener.
    EXPECT_EQ(quicMultiaddrOf(from), (*l)->localAddr());
  }
  (*l)->close();
  // Gives handlers left over from the close a chance to run while the transport and the context
  // still exist.
  ioc.run_for(100ms);
}

}  // namespace
}  // namespace p2p::net
