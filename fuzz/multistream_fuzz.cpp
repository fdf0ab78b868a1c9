// Feeds arbitrary peer bytes to both multistream-select negotiators, the message decoder
// and the identify stream decoder, in pieces of varying size, and checks that results stay
// consistent and bounded by the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/net/multistream.hpp"
#include "p2p/proto/identify_msg.hpp"

namespace {

using p2p::BytesView;
using p2p::mss::Negotiator;
using p2p::mss::State;

void check(bool ok) {
  if (!ok) std::abort();
}

void feedChunked(Negotiator& n, BytesView in, size_t chunk) {
  size_t received = 0;
  size_t sent = n.takeOutput().size();
  for (size_t pos = 0; pos < in.size(); pos += chunk) {
    const BytesView piece = in.subspan(pos, std::min(chunk, in.size() - pos));
    const State st = n.feed(piece);
    received += piece.size();
    sent += n.takeOutput().size();
    check(st == n.state());
    // Each answer follows a message of at least two bytes and is at most twice its size
    // ("na" for an empty proposal); the opening header and proposal come on top.
    check(sent <= 64 + 2 * received);
    check(n.takeLeftover().size() <= piece.size());
  }
  if (n.state() == State::kFailed) check(n.error().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the rest is split, so boundaries land everywhere.
  const size_t chunk = data[0] == 0 ? size : data[0];
  const BytesView in(data + 1, size - 1);

  const std::vector<std::string> supported = {"/noise", "/yamux/1.0.0"};
  p2p::mss::Listener listener(supported);
  feedChunked(listener, in, chunk);
  if (listener.state() == State::kDone) {
    check(listener.protocol() == supported[0] || listener.protocol() == supported[1]);
  }

  const std::vector<std::string> proposals = {"/tls/1.0.0", "/noise"};
  p2p::mss::Dialer dialer(proposals);
  feedChunked(dialer, in, chunk);
  if (dialer.state() == State::kDone) {
    check(dialer.protocol() == proposals[0] || dialer.protocol() == proposals[1]);
  }

  p2p::mss::Dialer lazy({"/noise"}, p2p::mss::Dialer::Options{.lazy = true});
  feedChunked(lazy, in, chunk);
  if (lazy.state() != State::kFailed) check(lazy.protocol() == "/noise");

  for (BytesView rest = in; !rest.empty();) {
    auto msg = p2p::mss::decodeMessage(rest);
    if (!msg || !*msg) break;
    check((*msg)->consumed > 0 && (*msg)->consumed <= rest.size());
    check((*msg)->text.size() < p2p::mss::kMaxMessageSize);
    rest = rest.subspan((*msg)->consumed);
  }

  p2p::identify::StreamDecoder identify;
  for (size_t pos = 0; pos < in.size(); pos += chunk) {
    const BytesView piece = in.subspan(pos, std::min(chunk, in.size() - pos));
    auto used = identify.feed(piece);
    if (!used) break;
    check(*used == piece.size());
  }
  if (auto m = identify.finish()) {
    // Whatever was accepted encodes again and reads back the same.
    auto again = p2p::identify::decodeBody(p2p::identify::encodeBody(*m));
    check(again.has_value() && *again == *m);
  }
  return 0;
}
