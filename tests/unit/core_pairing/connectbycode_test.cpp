/*
 * Checks the sentences a user reads when connecting by code fails, along with the error classes
 * and the address summary. The functions under test are called with plain values, so no node or
 * network is needed and the tests share only constants. reachHint turns a raw error into advice
 * and quoted turns it into a bracketed tail; pairFailureMessage chooses the main sentence, and its
 * expected results are built from that advice or that tail. The sentences are spelled out here in
 * full, so a changed word in the product fails a test.
 */
#include "core/pairing/connectbycode.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

// The fallback advice, for an empty error text or one that matches no known pattern.
const std::string kRetry =
    "Try again, and if it keeps failing, quit and reopen Orvella on both devices.";
const std::string kTimeoutHint =
    "It didn't answer on the addresses it advertised, which usually means it changed network "
    "after starting up. On THAT device, quit Orvella completely and reopen it, then try the code "
    "again.";
const std::string kRefusedHint =
    "The address it advertised refused the connection — check Orvella is still running on that "
    "device, and that a firewall isn't blocking it.";
const std::string kNoRouteHint =
    "There's no network path to the address it advertised. If the two devices are on different "
    "networks, both need internet access; if they're on the same one, check for guest-network or "
    "client isolation.";
const std::string kNoAddrHint =
    "None of the addresses it advertised could be reached. If either device is on a mobile "
    "hotspot or a carrier-NAT connection, try entering THIS device's code on THAT device "
    "instead, so it connects outwards.";

const std::string kWrongCode =
    "wrong connecting code — re-check it's typed exactly as shown on the other device (the code "
    "changes if it's rotated or the app restarts)";
// Ends in a space because a hint from reachHint follows it directly.
const std::string kFoundUnreachable =
    "found the device with that code, but couldn't open a connection to it. ";
const std::string kCouldntReach =
    "couldn't reach the device with that code — make sure both are on the same Wi-Fi (no VPN, "
    "guest network, or AP/client isolation), the other device is still showing this exact code, "
    "then try again";
// Expected when a dial error exists although no candidate was flagged.
const std::string kDialFailed =
    "found a device but couldn't connect to it — check both are on the same network and the "
    "firewall allows the connection";
const std::string kNoDevice =
    "no device found — make sure Pylon / Orvella is open on the other device, both are on the "
    "same Wi-Fi (or 'Find each other automatically' is on for both), and Local Network access "
    "is granted";

TEST(ReachHint, Rows) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", kRetry},
      {"context deadline exceeded", kTimeoutHint},
      {"dial tcp 1.2.3.4:4001: I/O Timeout", kTimeoutHint},
      {"pairing timed out", kTimeoutHint},
      {"dial tcp: connect: Connection Refused", kRefusedHint},
      {"connect: no route to host", kNoRouteHint},
      {"connect: network is unreachable", kNoRouteHint},
      {"host is unreachable", kNoRouteHint},
      {"failed to dial: no good addresses", kNoAddrHint},
      {"All dials failed", kNoAddrHint},
      // Anything else is quoted as it came, letter case kept.
      {"Stream Reset ", kRetry + " (the connection reported: Stream Reset)"},
      {"  ", kRetry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reachHint(c.in), c.want);
  }
}

// The result brings its own leading space, so it can be appended to a sentence as it is. Blank
// input gives an empty string rather than empty parentheses.
TEST(Quoted, TrimsOrDrops) {
  EXPECT_EQ(quoted("  EOF \n"), " (the connection reported: EOF)");
  EXPECT_EQ(quoted(" \t\n"), "");
  EXPECT_EQ(quoted(""), "");
}

// The rows fix an order of precedence: a wrong code first, then a device that was found but
// unreachable, then any candidate, then a lone dial error, and last nothing at all.
TEST(PairFailureMessage, Cases) {
  struct Case {
    const char* name;
    bool any, wrong, unreachable;
    // The pairing error is preferred and the dial error fills in when it is blank. With
    // unreachable set, pairErr " " and dialErr "connection refused", the blank is passed over and
    // the refused hint follows the main sentence.
    std::string pairErr, dialErr, want;
  } cases[] = {
      {"wrong code wins over everything", true, true, true, "stream reset", "x", kWrongCode},
      {"unreachable with a pairing timeout", true, false, true, "context deadline exceeded",
       "connection refused", kFoundUnreachable + kTimeoutHint},
      {"unreachable, blank pair error uses the dial error", true, false, true, " ",
       "connection refused", kFoundUnreachable + kRefusedHint},
      {"unreachable with no error text", true, false, true, "", "", kFoundUnreachable + kRetry},
      {"LAN device with another code", true, false, false, "wrong connecting code", "",
       kCouldntReach + " (the connection reported: wrong connecting code)"},
      {"candidate seen, only a dial error", true, false, false, "", "connection refused",
       kCouldntReach + " (the connection reported: connection refused)"},
      {"candidate seen, no error text", true, false, false, "", "", kCouldntReach},
      {"dial error only", false, false, false, "", "connection refused",
       kDialFailed + " (the connection reported: connection refused)"},
      {"nothing at all", false, false, false, "", "", kNoDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairFailureMessage(c.any, c.wrong, c.unreachable, c.pairErr, c.dialErr), c.want);
  }
}

// Returns a value, so it can't use the ASSERT macros, which need a void function. A bad literal is
// recorded as a failure and the test goes on with an empty address.
p2p::Multiaddr ma(const std::string& text) {
  auto a = p2p::Multiaddr::parse(text);
  if (!a) {
    ADD_FAILURE() << "cannot parse " << text;
    return {};
  }
  return *a;
}

TEST(AddrSummary, CountsAndTexts) {
  EXPECT_EQ(addrSummary({}), "[none]");
  // A relayed address counts as circuit alone, even though it begins with a loopback IP.
  const std::string circuit =
      "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5/"
      "p2p-circuit";
  const std::vector<p2p::Multiaddr> addrs = {ma("/ip4/192.168.1.2/tcp/4001"),
                                             ma("/ip4/8.8.8.8/udp/4001/quic-v1"), ma(circuit),
                                             ma("/ip6/::1/tcp/4001"), ma("/ip4/192.0.2.1/tcp/1")};
  EXPECT_EQ(addrSummary(addrs),
            "[5: lan=2 public=2 circuit=1] /ip4/192.168.1.2/tcp/4001 "
            "/ip4/8.8.8.8/udp/4001/quic-v1 " +
                circuit + " /ip6/::1/tcp/4001 /ip4/192.0.2.1/tcp/1");
}

// An error is recognised by its kind or by its text. kEndOfStream with the message "x" counts as
// dropped, and so does a kInternal error whose text ends in EOF.
TEST(ErrorClasses, DroppedAndRejected) {
  using p2p::Error;
  using p2p::ErrorKind;
  struct Case {
    const char* name;
    Error err;
    // No row sets both: a connection that broke and a code that was refused are separate outcomes.
    // A timeout or a refused dial is neither, since it is no answer about the code and no loss of
    // an open stream.
    bool dropped, rejected;
  } cases[] = {
      {"end of stream", Error(ErrorKind::kEndOfStream, "x"), true, false},
      {"unexpected end, wrapped",
       Error(ErrorKind::kUnexpectedEof, "short read").withContext("reading hello"), true, false},
      {"EOF text", Error(ErrorKind::kInternal, "pair: read reply: EOF"), true, false},
      {"reset", Error(ErrorKind::kUnavailable, "Stream Reset"), true, false},
      {"connection closed", Error(ErrorKind::kUnavailable, "connection closed"), true, false},
      {"connection reset", Error(ErrorKind::kUnavailable, "read: connection reset by peer"), true,
       false},
      {"broken pipe", Error(ErrorKind::kUnavailable, "write: broken pipe"), true, false},
      {"closed network connection",
       Error(ErrorKind::kUnavailable, "use of closed network connection"), true, false},
      {"wrong code", Error(ErrorKind::kPermissionDenied, "pair: wrong connecting code"), false,
       true},
      {"rejected by the other side",
       Error(ErrorKind::kPermissionDenied, "the device rejected the connecting code"), false, true},
      {"rejection kept as a cause",
       Error::wrap(ErrorKind::kProtocol, "pairing failed",
                   Error(ErrorKind::kPermissionDenied, "wrong connecting code")),
       false, true},
      {"timeout", Error(ErrorKind::kTimeout, "context deadline exceeded"), false, false},
      {"refused", Error(ErrorKind::kUnavailable, "connection refused"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDroppedConnection(c.err), c.dropped);
    // The rejection must also be found through the chain of causes: in the wrapped row the outer
    // error is kProtocol with "pairing failed", and only the inner one names the wrong code.
    EXPECT_EQ(isProofRejection(c.err), c.rejected);
  }
}

}  // namespace
}  // namespace core
