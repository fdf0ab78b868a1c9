/*
 * Renders a hole-punching event as a single log line. holePunchTraceLine builds a prefix with the
 * shortened peer id, then picks the fields by event kind. The helpers keep those fields uniform:
 * errText bounds error text, millis rounds durations, and transportText yields a suffix that is
 * empty unless the event succeeded with a known transport.
 */
#include "core/connectivity/holepunch_lines.hpp"

#include "core/base/format.hpp"
#include "core/connectivity/dialcandidates.hpp"

namespace core {
namespace {

constexpr size_t kMaxErrorText = 240;

std::string errText(const std::string& e) {
  // oneLine trims as well, so an error of nothing but white space also ends up as "-".
  std::string t = oneLine(e, kMaxErrorText);
  return t.empty() ? "-" : t;
}

Duration millis(std::chrono::nanoseconds d) {
  // Rounds to the nearest millisecond, ties to even: 1.6 ms gives 2 ms, and 2.5 ms also gives 2
  // ms.
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// Which transport the direct connection uses, on the lines of one that came up.
std::string transportText(const p2p::dcutr::Event& e) {
  return e.ok && !e.transport.empty() ? " transport=" + e.transport : std::string();
}

}  // namespace

std::string holePunchTraceLine(const p2p::dcutr::Event& e) {
  using Kind = p2p::dcutr::Event::Kind;
  const std::string id = e.peer.toBase58();
  // The size check keeps the subtraction from wrapping below zero on a short id, where substr
  // would throw.
  const std::string prefix = "holepunch: peer=" + (id.size() > 8 ? id.substr(id.size() - 8) : id);
  switch (e.kind) {
    case Kind::kProtocolError:
      return formatf("%s event=protocol-error err=%s", prefix, errText(e.error));
    case Kind::kStart:
      return formatf("%s event=start addrs=%s rtt=%s", prefix, boundedAddrs(e.addrs),
                     millis(e.rtt));
    case Kind::kDirectDial: {
      std::string line =
          formatf("%s event=direct-dial ok=%v elapsed=%s", prefix, e.ok, millis(e.elapsed));
      if (!e.ok) line += " err=" + errText(e.error);
      return line + transportText(e);
    }
    case Kind::kEnd:
      if (e.ok) {
        return formatf("%s event=success elapsed=%s", prefix, millis(e.elapsed)) + transportText(e);
      }
      return formatf("%s event=failure elapsed=%s err=%s", prefix, millis(e.elapsed),
                     errText(e.error));
    case Kind::kAttempt:
      return formatf("%s event=attempt n=%d", prefix, e.attempt);
  }
  // Reached only by a kind the switch does not handle, since each case above returns.
  return prefix + " event=unknown";
}

}  // namespace core
