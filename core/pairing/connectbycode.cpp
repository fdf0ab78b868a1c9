/*
 * Turns what a connect-by-code search saw into one sentence for the user, and sorts pairing errors
 * into those worth a retry and those that rule a device out. Errors are recognised mostly by
 * fragments of their message text, so rewording a message elsewhere can change the advice or the
 * retry behaviour. The search calls the classifiers after a failed pairing and asks for the final
 * sentence once its context ends.
 */
#include "core/pairing/connectbycode.hpp"

#include <initializer_list>

#include "core/base/text.hpp"
#include "core/pairing/codes.hpp"
#include "core/wire/connection.hpp"

namespace core {
namespace {

constexpr std::string_view kRetryHint =
    "Try again, and if it keeps failing, quit and reopen Orvella on both devices.";

// The match is case-sensitive; callers that want to ignore case lower the text first and pass
// lower-case words.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

}  // namespace

// The checks run from the most specific finding to the least. A wrong code wins over an
// unreachable device, because the search sets both flags only for devices a rendezvous listed
// under this code, and a refused proof says more than a failed connection.
std::string pairFailureMessage(bool anyCandidate, bool wrongCode, bool unreachable,
                               std::string_view lastPairErr, std::string_view lastDialErr) {
  if (wrongCode) {
    return "wrong connecting code — re-check it's typed exactly as shown on the other device "
           "(the code changes if it's rotated or the app restarts)";
  }
  // The pairing error is preferred; the dial error stands in only when the pairing text is blank.
  const std::string_view lastErr = isBlank(lastPairErr) ? lastDialErr : lastPairErr;
  if (unreachable) {
    return "found the device with that code, but couldn't open a connection to it. " +
           reachHint(lastErr);
  }
  if (!lastPairErr.empty() || anyCandidate) {
    return "couldn't reach the device with that code — make sure both are on the same Wi-Fi "
           "(no VPN, guest network, or AP/client isolation), the other device is still showing "
           "this exact code, then try again" +
           quoted(lastErr);
  }
  if (!lastDialErr.empty()) {
    return "found a device but couldn't connect to it — check both are on the same network and "
           "the firewall allows the connection" +
           quoted(lastDialErr);
  }
  return "no device found — make sure Pylon / Orvella is open on the other device, both are on "
         "the same Wi-Fi (or 'Find each other automatically' is on for both), and Local Network "
         "access is granted";
}

// The first matching group decides, so the order matters: "all dials failed: connection refused"
// gets the advice about a refused connection, not the general one about addresses.
std::string reachHint(std::string_view errText) {
  const std::string lower = asciiLower(errText);
  if (lower.empty()) return std::string(kRetryHint);
  if (containsAny(lower, {"context deadline exceeded", "i/o timeout", "timed out"})) {
    return "It didn't answer on the addresses it advertised, which usually means it changed "
           "network after starting up. On THAT device, quit Orvella completely and reopen it, "
           "then try the code again.";
  }
  if (containsAny(lower, {"connection refused"})) {
    return "The address it advertised refused the connection — check Orvella is still running "
           "on that device, and that a firewall isn't blocking it.";
  }
  if (containsAny(lower, {"no route to host", "network is unreachable", "host is unreachable"})) {
    return "There's no network path to the address it advertised. If the two devices are on "
           "different networks, both need internet access; if they're on the same one, check "
           "for guest-network or client isolation.";
  }
  // These general texts come last because they may wrap a more precise cause, which the tests
  // above pick out.
  if (containsAny(lower, {"no good addresses", "all dials failed"})) {
    return "None of the addresses it advertised could be reached. If either device is on a "
           "mobile hotspot or a carrier-NAT connection, try entering THIS device's code on THAT "
           "device instead, so it connects outwards.";
  }
  // An unrecognised error is shown as it is after the general hint, so its detail is not lost.
  return std::string(kRetryHint) + quoted(errText);
}

std::string quoted(std::string_view errText) {
  const std::string_view trimmed = trimSpace(errText);
  if (trimmed.empty()) return "";
  return " (the connection reported: " + std::string(trimmed) + ")";
}

std::string addrSummary(const std::vector<p2p::Multiaddr>& addrs) {
  if (addrs.empty()) return "[none]";
  size_t lan = 0, pub = 0, circuit = 0;
  std::string texts;
  for (const auto& a : addrs) {
    const std::string text = a.toString();
    // The relay test must come first: a circuit address begins with the relay's own address and
    // would otherwise be counted as lan or public.
    if (text.find("/p2p-circuit") != std::string::npos) {
      circuit++;
    } else if (isPrivateOrLoopback(a)) {
      lan++;
    } else {
      pub++;
    }
    if (!texts.empty()) texts.push_back(' ');
    texts += text;
  }
  // Two private addresses and one relayed one give "[3: lan=2 public=0 circuit=1]" and then the
  // three addresses.
  return "[" + std::to_string(addrs.size()) + ": lan=" + std::to_string(lan) +
         " public=" + std::to_string(pub) + " circuit=" + std::to_string(circuit) + "] " + texts;
}

// The error kind is checked on the outermost error only, the message on every error down the cause
// chain. A true result makes connectAndPair close the connection and try once more, unless the
// proof was refused.
bool isDroppedConnection(const p2p::Error& err) {
  if (err.is(p2p::ErrorKind::kEndOfStream) || err.is(p2p::ErrorKind::kUnexpectedEof)) return true;
  for (const p2p::Error* e = &err; e != nullptr; e = e->cause()) {
    if (containsAny(asciiLower(e->message()),
                    {"eof", "stream reset", "connection closed", "connection reset", "broken pipe",
                     "closed network connection"})) {
      return true;
    }
  }
  return false;
}

// Looks through the whole cause chain, since the refusal may be wrapped. The search skips a device
// for the rest of its run once this returns true, so the phrases must stay narrow enough not to
// match passing network errors.
bool isProofRejection(const p2p::Error& err) {
  for (const p2p::Error* e = &err; e != nullptr; e = e->cause()) {
    if (containsAny(e->message(), {"wrong connecting code", "rejected the connecting code"})) {
      return true;
    }
  }
  return false;
}

}  // namespace core
