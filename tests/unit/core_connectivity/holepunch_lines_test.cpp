// The hole-punching trace lines, one per event kind.
#include "core/connectivity/holepunch_lines.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using Kind = p2p::dcutr::Event::Kind;

// The expected lines show the last eight characters of this id, "vnc6iDEp".
p2p::dcutr::Event event(Kind kind) {
  p2p::dcutr::Event e;
  e.kind = kind;
  e.peer = *p2p::PeerId::parse("12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp");
  return e;
}

TEST(HolePunchTraceLine, OneLinePerEventKind) {
  // Two more than the six addresses a line lists, which gives the "(+2)" below.
  std::vector<p2p::Multiaddr> eight;
  for (int i = 1; i <= 8; ++i) {
    eight.push_back(*p2p::Multiaddr::parse("/ip4/203.0.113." + std::to_string(i) + "/tcp/4001"));
  }
  // Longer than the 240 characters a line keeps of an error, so the expected text is cut and ends
  // in an ellipsis.
  const std::string longError(300, 'x');
  struct Case {
    std::string name;
    p2p::dcutr::Event event;
    std::string want;
  };
  std::vector<Case> cases;
  // The event is taken by value, so each case keeps its own copy and the blocks below can go on
  // changing e between calls. Fields set earlier in a block stay set for its later cases.
  auto add = [&cases](std::string name, p2p::dcutr::Event e, std::string want) {
    cases.push_back({std::move(name), std::move(e), std::move(want)});
  };
  {
    auto e = event(Kind::kProtocolError);
    e.error = "expected SYNC";
    add("protocol error", e, "holepunch: peer=vnc6iDEp event=protocol-error err=expected SYNC");
    e.error.clear();
    add("protocol error without text", e, "holepunch: peer=vnc6iDEp event=protocol-error err=-");
  }
  {
    auto e = event(Kind::kStart);
    e.addrs = {eight[0], eight[1]};
    // 12.6 ms rounds to 13ms.
    e.rtt = 12600us;
    add("start", e,
        "holepunch: peer=vnc6iDEp event=start addrs=[/ip4/203.0.113.1/tcp/4001 "
        "/ip4/203.0.113.2/tcp/4001] rtt=13ms");
    e.addrs = eight;
    // 0.3 ms rounds down to nothing and prints as 0s.
    e.rtt = 300us;
    add("start with more than six addresses", e,
        "holepunch: peer=vnc6iDEp event=start addrs=[/ip4/203.0.113.1/tcp/4001 "
        "/ip4/203.0.113.2/tcp/4001 /ip4/203.0.113.3/tcp/4001 /ip4/203.0.113.4/tcp/4001 "
        "/ip4/203.0.113.5/tcp/4001 /ip4/203.0.113.6/tcp/4001](+2) rtt=0s");
  }
  {
    auto e = event(Kind::kDirectDial);
    e.ok = true;
    // 1234.6 ms rounds to 1235 ms, shown as 1.235s.
    e.elapsed = 1234600us;
    add("direct dial that worked", e,
        "holepunch: peer=vnc6iDEp event=direct-dial ok=true elapsed=1.235s");
    e.transport = "quic";
    add("direct dial that worked over QUIC", e,
        "holepunch: peer=vnc6iDEp event=direct-dial ok=true elapsed=1.235s transport=quic");
    // The transport is still "quic" from the case above, and the line for a failed dial leaves it
    // out.
    e.ok = false;
    e.elapsed = 250ms;
    // The line break and the run of spaces each become one space, so that an event stays on one
    // line.
    e.error = "punch tcp 203.0.113.7:4001:\n  connection   refused";
    add("direct dial that failed", e,
        "holepunch: peer=vnc6iDEp event=direct-dial ok=false elapsed=250ms "
        "err=punch tcp 203.0.113.7:4001: connection refused");
  }
  {
    // The end event has no name of its own in the trace: ok decides between "success" and
    // "failure".
    auto e = event(Kind::kEnd);
    e.ok = true;
    e.elapsed = 2s;
    add("success", e, "holepunch: peer=vnc6iDEp event=success elapsed=2s");
    e.transport = "tcp";
    add("success over TCP", e, "holepunch: peer=vnc6iDEp event=success elapsed=2s transport=tcp");
    e.ok = false;
    // Over a minute the fraction is still kept: 61.5 s prints as 1m1.5s.
    e.elapsed = 61500ms;
    e.error = longError;
    add("failure with a long error", e,
        "holepunch: peer=vnc6iDEp event=failure elapsed=1m1.5s err=" + std::string(240, 'x') + "…");
    e.error.clear();
    add("failure without text", e, "holepunch: peer=vnc6iDEp event=failure elapsed=1m1.5s err=-");
  }
  {
    auto e = event(Kind::kAttempt);
    e.attempt = 3;
    add("attempt", e, "holepunch: peer=vnc6iDEp event=attempt n=3");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holePunchTraceLine(c.event), c.want);
  }
}

}  // namespace
}  // namespace core
