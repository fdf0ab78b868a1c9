// A stream of one of the node's protocols as node-level code sees it: a blocking reader
// and writer with deadlines, plus who is on the other end and over which connection.
//
// Thread-safety: one reader and one writer thread at a time, like the stream below it.
#pragma once

#include <memory>
#include <string>

#include "p2p/host/blocking_stream.hpp"
#include "p2p/host/host.hpp"
#include "p2p/net/connection_info.hpp"

namespace core {

class PeerStream {
 public:
  explicit PeerStream(p2p::StreamPtr s)
      : raw_(std::move(s)), io_(raw_), conn_(raw_->connection()->info()) {}

  p2p::BlockingStream& io() { return io_; }
  const p2p::PeerId& remotePeer() const { return conn_.peer; }
  // A snapshot of the carrying connection, taken when the stream was made.
  const p2p::ConnectionInfo& conn() const { return conn_; }
  const std::string& protocol() const { return raw_->protocol(); }

  p2p::Status closeWrite() { return io_.closeWrite(); }
  // Ends the exchange politely: sends our end of stream, waits briefly for the peer's
  // (discarding anything it still sends), then releases the stream. A reset right after
  // our last write could make the peer drop that write unread.
  void close();
  // Aborts the stream at once.
  void reset() { io_.reset(); }

 private:
  p2p::StreamPtr raw_;
  p2p::BlockingStream io_;
  p2p::ConnectionInfo conn_;
};

}  // namespace core
