// A stream of the connection to a relay, seen as the plain byte stream a relayed connection
// is built on: Noise and yamux run over it as over a TCP connection.
#pragma once

#include <memory>

#include "p2p/net/muxed_conn.hpp"

namespace p2p::circuit {

class RelayedStream final : public net::AsyncStream {
 public:
  explicit RelayedStream(std::shared_ptr<net::MuxedStream> inner) : inner_(std::move(inner)) {}
  ~RelayedStream() override { inner_->close(); }

  net::Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    return inner_->readSome(buf);
  }
  net::Task<Status> waitReadable() override { return inner_->waitReadable(); }
  bool readableNow() const override { return inner_->readableNow(); }
  net::Task<Status> write(BytesView data) override { return inner_->write(data); }
  net::Task<Status> writeGather(std::span<const BytesView> parts) override {
    return inner_->writeGather(parts);
  }
  net::Task<Status> closeWrite() override { return inner_->closeWrite(); }
  void releaseBuffers() override { inner_->releaseBuffers(); }
  void close() override { inner_->close(); }
  net::asio::any_io_executor executor() const override { return inner_->executor(); }

 private:
  std::shared_ptr<net::MuxedStream> inner_;
};

}  // namespace p2p::circuit
