// The serving handlers as a paired device meets them: who is refused, the per-device stream
// cap, the one-device session and its OPEN/CLOSE lines.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "core/log/corrlog.hpp"
#include "core/node/node.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using testsupport::connectNodes;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::TestNode;
using testsupport::waitFor;

// Opens a stream and speaks the protocol's first words: SFTP INIT, or an HTTP OPTIONS
// request for WebDAV. The stream when the server answered (VERSION, or an HTTP status
// line), null when it refused (a refusal resets the stream, which may already fail the
// protocol negotiation).
std::unique_ptr<PeerStream> serveStream(Node& from, const PeerId& to, std::string_view proto) {
  auto [ctx, cancel] = Context::background().withTimeout(5s);
  auto s = from.openStream(ctx, to, proto);
  cancel();
  if (!s) return nullptr;
  auto& io = (*s)->io();
  io.setDeadline(Clock::now() + 5s);
  if (proto == kProtoWebdav) {
    constexpr std::string_view kOptions = "OPTIONS / HTTP/1.1\r\nHost: pylon\r\n\r\n";
    std::array<uint8_t, 9> status{};
    if (!io.writeAll(p2p::asBytes(kOptions)) || !p2p::readFull(io, status) ||
        std::string_view(reinterpret_cast<const char*>(status.data()), status.size()) !=
            "HTTP/1.1 ") {
      return nullptr;
    }
    return std::move(*s);
  }
  const std::array<uint8_t, 9> init = {0, 0, 0, 5, 1, 0, 0, 0, 3};
  std::array<uint8_t, 5> head{};
  if (!io.writeAll(p2p::BytesView(init.data(), init.size())) || !p2p::readFull(io, head) ||
      head[4] != 2) {  // SSH_FXP_VERSION
    return nullptr;
  }
  // The rest of VERSION (its extensions), so that the next read starts a packet.
  std::vector<uint8_t> rest(((head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3]) - 1);
  if (!p2p::readFull(io, rest)) return nullptr;
  return std::move(*s);
}

// A serving node with one share and devices paired with it.
struct ServeFixture {
  TempDir folder;
  TestNode server;
  std::vector<std::unique_ptr<TestNode>> devices;

  explicit ServeFixture(int n, NodeOptions opts = testsupport::loopbackNodeOptions())
      : server(std::move(opts)) {
    EXPECT_TRUE(server->StartSharingWithCode({{"Docs", folder.path(), true, nullptr}}, ""));
    for (int i = 0; i < n; ++i) {
      auto d = std::make_unique<TestNode>(testsupport::loopbackNodeOptions(), "orvella");
      server->pinWith((*d)->ID(), {.name = "device"});
      (*d)->pinWith(server->ID(), {.name = "server"});
      EXPECT_TRUE(connectNodes(**d, *server));
      devices.push_back(std::move(d));
    }
  }
  Node& dev(int i) { return **devices[i]; }
};

TEST(Serve, StreamCapAndOneDeviceSession) {
  LogCapture log;
  ServeFixture f(2);
  const PeerId server = f.server->ID();

  std::vector<std::unique_ptr<PeerStream>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(serveStream(f.dev(0), server, kProtoSftp));
    ASSERT_TRUE(held.back()) << "stream " << i;
  }
  EXPECT_FALSE(serveStream(f.dev(0), server, kProtoSftp))
      << "the 17th stream of one device is refused";
  EXPECT_FALSE(serveStream(f.dev(1), server, kProtoSftp))
      << "a second device waits for the first one's session";

  EXPECT_EQ(log.matching("share: session OPEN role=serve proto=sftp").size(), 1u);
  EXPECT_TRUE(
      log.has(formatf("share: session OPEN role=serve proto=sftp self=%s peer=%s "
                      "shares=[Docs]",
                      logPeer(server), logPeer(f.dev(0).ID()))));

  for (auto& s : held) s->close();
  EXPECT_TRUE(
      log.waitFor(formatf("share: session CLOSE role=serve proto=sftp self=%s peer=%s "
                          "streams=16 dur=",
                          logPeer(server), logPeer(f.dev(0).ID()))));

  // Once the first device's streams are gone the second one gets the session.
  bool served = false;
  ASSERT_TRUE(waitFor([&] {
    auto s = serveStream(f.dev(1), server, kProtoSftp);
    served = s != nullptr;
    if (s) s->close();
    return served;
  }));
}

// One SFTP request (REALPATH ".") and its answer: bytes moving on the session.
bool sftpRoundTrip(PeerStream& s) {
  const std::array<uint8_t, 14> req = {0, 0, 0, 10, 16, 0, 0, 0, 7, 0, 0, 0, 1, '.'};
  std::array<uint8_t, 4> len{};
  if (!s.io().writeAll(p2p::BytesView(req.data(), req.size())) || !p2p::readFull(s.io(), len)) {
    return false;
  }
  std::vector<uint8_t> body((len[0] << 24) | (len[1] << 16) | (len[2] << 8) | len[3]);
  return bool(p2p::readFull(s.io(), body));
}

// Whether the server has ended the stream (a read fails or sees the end).
bool ended(PeerStream& s) {
  s.io().setReadDeadline(Clock::now() + 50ms);
  std::array<uint8_t, 1> b{};
  auto n = s.io().readSome(b);
  return n ? *n == 0 : !n.error().is(p2p::ErrorKind::kTimeout);
}

TEST(Serve, IdleHolderGivesWayToAnotherDeviceAndIdleSessionsEnd) {
  auto opts = testsupport::loopbackNodeOptions();
  opts.serveTakeoverIdle = 400ms;
  opts.sftpIdle = 1500ms;
  LogCapture log;
  ServeFixture f(2, opts);
  const PeerId server = f.server->ID();

  // A device that keeps its session busy keeps it, however long that goes on.
  auto busy = serveStream(f.dev(1), server, kProtoSftp);
  ASSERT_TRUE(busy);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(sftpRoundTrip(*busy));
    EXPECT_FALSE(serveStream(f.dev(0), server, kProtoSftp)) << "attempt " << i;
  }
  // Left idle past the takeover time, it gives the session up to the device that asks.
  std::this_thread::sleep_for(450ms);
  auto main = serveStream(f.dev(0), server, kProtoSftp);
  ASSERT_TRUE(main);
  EXPECT_TRUE(waitFor([&] { return ended(*busy); }));
  EXPECT_TRUE(log.has(formatf("share: session TAKEN OVER self=%s idle-peer=%s by peer=%s",
                              logPeer(server), logPeer(f.dev(1).ID()), logPeer(f.dev(0).ID()))));
  EXPECT_TRUE(sftpRoundTrip(*main));

  // Nobody asks for it now, but a session that moves nothing ends after its idle limit.
  const auto idleFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitFor([&] { return ended(*main); }, 4000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, 1200ms);
}

TEST(Serve, RefusesUnpairedAndPausedDevices) {
  LogCapture log;
  ServeFixture f(1);
  const PeerId server = f.server->ID();

  // Paused serving: SFTP and WebDAV streams are reset; WebDAV says so once per 30 s.
  f.server->Pause();
  for (auto proto : {kProtoSftp, kProtoWebdav, kProtoWebdav}) {
    EXPECT_FALSE(serveStream(f.dev(0), server, proto)) << proto;
  }
  const std::string refusedLine = "webdav: from " + shortPeer(f.dev(0).ID()) +
                                  " → REFUSED (paused=true pinned=true or stream cap)";
  EXPECT_TRUE(waitFor([&] { return log.matching(refusedLine).size() == 2; }));
  EXPECT_EQ(log.matching(formatf("share: webdav REFUSED peer=%s self=%s paused=true paired=true "
                                 "(or stream cap; muted 30s)",
                                 logPeer(f.dev(0).ID()), logPeer(server)))
                .size(),
            1u);
  f.server->Resume();
  // The same probes are answered once serving resumes, so the refusals above are real.
  for (auto proto : {kProtoSftp, kProtoWebdav}) {
    auto s = serveStream(f.dev(0), server, proto);
    EXPECT_TRUE(s) << proto;
    if (s) s->close();
  }

  // A device that is not paired: admitted by an open pairing window, refused by the handler.
  TestNode stranger(testsupport::loopbackNodeOptions(), "orvella");
  f.server->OpenForPairing();
  ASSERT_TRUE(connectNodes(*stranger, *f.server));
  EXPECT_FALSE(serveStream(*stranger, server, kProtoSftp));
  EXPECT_TRUE(log.matching(formatf("share: session OPEN role=serve proto=sftp self=%s peer=%s",
                                   logPeer(server), logPeer(stranger->ID())))
                  .empty());
}

}  // namespace
}  // namespace core
