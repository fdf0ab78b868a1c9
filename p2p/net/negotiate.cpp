/*
 * Drives either multistream-select negotiator over a stream with one loop that sends its pending
 * output, checks its state, then reads and feeds more bytes until it is done or failed.
 */
#include "p2p/net/negotiate.hpp"

#include <array>

namespace p2p::net {
namespace {

Task<Result<Negotiated>> run(AsyncStream& s, mss::Negotiator& n) {
  std::array<uint8_t, 1024> buf;
  for (;;) {
    // Output goes out before the state check, so a final reply is still sent when feeding has
    // already made the negotiator done or failed.
    Bytes out = n.takeOutput();
    if (!out.empty()) {
      auto st = co_await s.write(out);
      if (!st) co_return fail(st.error());
    }
    if (n.state() == mss::State::kDone) {
      co_return Negotiated{n.protocol(), n.takeLeftover()};
    }
    if (n.state() == mss::State::kFailed) co_return fail(*n.error());
    auto r = co_await s.readSome(buf);
    if (!r) co_return fail(r.error().withContext("protocol negotiation"));
    if (*r == 0) co_return fail(ErrorKind::kEndOfStream, "protocol negotiation: EOF");
    n.feed(BytesView(buf.data(), *r));
  }
}

}  // namespace

Task<Result<Negotiated>> negotiateOutbound(AsyncStream& s, std::vector<std::string> protocols) {
  mss::Dialer d(std::move(protocols));
  co_return co_await run(s, d);
}

Task<Result<Negotiated>> negotiateInbound(AsyncStream& s, mss::Listener::Matcher matcher) {
  mss::Listener l(std::move(matcher));
  co_return co_await run(s, l);
}

}  // namespace p2p::net
