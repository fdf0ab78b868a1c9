// One serving session (an SFTP session, or one WebDAV connection) on one stream, as the
// handler and the admission rules share it. Its reads and writes go through it: each one
// moves the idle deadline on and stamps the session as active, so a long transfer (bytes
// moving either way) never counts as idle, while a session that moves nothing for its idle
// limit fails its next read or write with a timeout and ends.
//
// Thread-safety: read and written by the handler thread (one reader, one writer, as the
// stream below); lastActive() and end() may be called from any thread, and end() stays safe
// after the handler has returned.
#pragma once

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>

#include "p2p/base/io.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/host/blocking_stream.hpp"

namespace core {

class ServeSession final : public p2p::Reader, public p2p::Writer {
 public:
  using Clock = std::chrono::steady_clock;

  ServeSession(p2p::PeerId peer, p2p::BlockingStream& io, Clock::duration idleLimit)
      : peer_(std::move(peer)), io_(io), stream_(io.shared()), idleLimit_(idleLimit) {
    touch(Clock::now());
  }

  p2p::Result<size_t> readSome(std::span<uint8_t> buf) override {
    io_.setReadDeadline(Clock::now() + idleLimit_);
    auto n = io_.readSome(buf);
    if (n && *n > 0) touch(Clock::now());
    return n;
  }
  p2p::Status writeAll(p2p::BytesView data) override {
    io_.setWriteDeadline(Clock::now() + idleLimit_);
    auto st = io_.writeAll(data);
    touch(Clock::now());
    return st;
  }
  p2p::Status writeAllGather(std::span<const p2p::BytesView> parts) override {
    io_.setWriteDeadline(Clock::now() + idleLimit_);
    auto st = io_.writeAllGather(parts);
    touch(Clock::now());
    return st;
  }

  const p2p::PeerId& peer() const { return peer_; }
  Clock::time_point lastActive() const {
    return Clock::time_point(Clock::duration(lastActive_.load(std::memory_order_relaxed)));
  }
  void touch(Clock::time_point t) {
    lastActive_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Resets the stream: the handler's blocked read or write fails and it returns.
  void end() {
    auto s = stream_;
    boost::asio::post(s->executor(), [s] { s->close(); });
  }

 private:
  p2p::PeerId peer_;
  p2p::BlockingStream& io_;
  std::shared_ptr<p2p::net::AsyncStream> stream_;
  Clock::duration idleLimit_;
  std::atomic<Clock::rep> lastActive_{0};
};

}  // namespace core
