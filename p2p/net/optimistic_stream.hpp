// A stream whose protocol is taken as chosen the moment it is proposed. Opening a stream for a
// single protocol then costs no round trip: the proposal goes out, the caller writes its
// request straight behind it, and the listener's answer is checked when the first read
// reaches it. A refusal fails that read (kNotFound, "protocols not supported: [...]"), and
// every later one; bytes the peer sent after its answer are the stream's first bytes.
//
// Every other call goes to the wrapped stream, so the host and the protocols above it see
// one MuxedStream like any other. Same threading rules as the wrapped stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/net/multistream.hpp"
#include "p2p/net/muxed_conn.hpp"

namespace p2p::net {

class OptimisticStream final : public MuxedStream {
 public:
  // Writes the negotiation header and the proposal of `protocol` on `inner`, then returns the
  // stream, its protocol already set.
  static Task<Result<std::shared_ptr<MuxedStream>>> open(std::shared_ptr<MuxedStream> inner,
                                                         std::string protocol);

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Status> waitReadable() override { return inner_->waitReadable(); }
  bool readableNow() const override { return inner_->readableNow(); }
  Task<Status> write(BytesView data) override { return inner_->write(data); }
  Task<Status> writeGather(std::span<const BytesView> parts) override {
    return inner_->writeGather(parts);
  }
  Task<Status> closeWrite() override { return inner_->closeWrite(); }
  void releaseBuffers() override { inner_->releaseBuffers(); }
  void close() override { inner_->close(); }
  asio::any_io_executor executor() const override { return inner_->executor(); }

  const std::string& protocol() const override { return inner_->protocol(); }
  void setProtocol(std::string protocol) override { inner_->setProtocol(std::move(protocol)); }
  void unread(Bytes data) override { inner_->unread(std::move(data)); }
  void attach(std::shared_ptr<void> resource) override { inner_->attach(std::move(resource)); }
  std::shared_ptr<MuxedConn> connection() const override { return inner_->connection(); }

 private:
  OptimisticStream(std::shared_ptr<MuxedStream> inner, mss::Dialer dialer)
      : inner_(std::move(inner)), dialer_(std::move(dialer)) {}

  // Reads until the listener's header and answer are in; what came behind them is put back
  // in front of the wrapped stream.
  Task<Status> settle();
  Task<Result<size_t>> settleThenRead(std::span<uint8_t> buf);

  std::shared_ptr<MuxedStream> inner_;
  std::optional<mss::Dialer> dialer_;  // reset once the answer checked out
};

}  // namespace p2p::net
