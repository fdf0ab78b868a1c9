/*
 * Opens a stream without waiting for the protocol negotiation to be answered. open() writes the
 * dialer's output at once, and the first read runs settle() to consume the reply before it returns
 * application data. While dialer_ is set the negotiation is still pending; clearing it makes later
 * reads go straight to inner_.
 */
#include "p2p/net/optimistic_stream.hpp"

#include <array>

namespace p2p::net {

Task<Result<std::shared_ptr<MuxedStream>>> OptimisticStream::open(
    std::shared_ptr<MuxedStream> inner, std::string protocol) {
  mss::Dialer dialer({protocol}, mss::Dialer::Options{.lazy = true});
  if (dialer.state() == mss::State::kFailed) co_return fail(*dialer.error());
  if (auto st = co_await inner->write(dialer.takeOutput()); !st) co_return fail(st.error());
  inner->setProtocol(std::move(protocol));
  co_return std::shared_ptr<MuxedStream>(new OptimisticStream(std::move(inner), std::move(dialer)));
}

// On an error dialer_ stays set, so a later read comes back here and cannot mistake negotiation
// bytes for data.
Task<Status> OptimisticStream::settle() {
  std::array<uint8_t, mss::kMaxMessageSize> buf;
  while (!dialer_->settled()) {
    if (dialer_->state() == mss::State::kFailed) {
      inner_->close();  // the listener drops the stream too: what we wrote is not its protocol
      co_return fail(*dialer_->error());
    }
    auto r = co_await inner_->readSome(buf);
    if (!r) co_return fail(r.error().withContext("protocol negotiation"));
    if (*r == 0) co_return fail(ErrorKind::kEndOfStream, "protocol negotiation: EOF");
    dialer_->feed(BytesView(buf.data(), *r));
  }
  // A read can run past the reply into application data, so the surplus goes back to inner_ before
  // the dialer is dropped.
  if (Bytes rest = dialer_->takeLeftover(); !rest.empty()) inner_->unread(std::move(rest));
  dialer_.reset();
  co_return Status{};
}

Task<Result<size_t>> OptimisticStream::readSome(std::span<uint8_t> buf) {
  // Once settled, a read is the wrapped stream's own, without a coroutine frame of ours.
  if (!dialer_) return inner_->readSome(buf);
  return settleThenRead(buf);
}

Task<Result<size_t>> OptimisticStream::settleThenRead(std::span<uint8_t> buf) {
  if (auto st = co_await settle(); !st) co_return fail(st.error());
  co_return co_await inner_->readSome(buf);
}

}  // namespace p2p::net
