// Reading and writing the length-prefixed messages of circuit relay v2 on a stream. A read
// takes the bytes of one message and no more: what follows on a stop or hop stream after the
// exchange belongs to the relayed connection.
#pragma once

#include <memory>

#include "p2p/base/bytes.hpp"
#include "p2p/net/muxed_conn.hpp"
#include "p2p/proto/circuit_msg.hpp"

namespace p2p::circuit {

// One message body of at most kMaxMessageSize bytes; kProtocol for a longer announcement or a
// bad length prefix, kEndOfStream when the stream ends before it.
net::Task<Result<Bytes>> readMessage(net::AsyncStream& s);
net::Task<Status> writeMessage(net::AsyncStream& s, BytesView body);

// Ends an exchange whose last message was written: half-closes, lets the peer read to the
// end and close its side (bounded by a few seconds), then lets the stream go. Closing at once
// would reset the stream, and a peer may lose the last message to the reset.
net::Task<void> finish(std::shared_ptr<net::MuxedStream> s);

net::Task<Result<HopMessage>> readHop(net::AsyncStream& s);
net::Task<Result<StopMessage>> readStop(net::AsyncStream& s);

}  // namespace p2p::circuit
