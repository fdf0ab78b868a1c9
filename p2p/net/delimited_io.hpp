// Varint-length-prefixed messages on a stream, as the small request/answer protocols use them
// (circuit relay, AutoNAT, hole punching). A read takes the bytes of one message and no more:
// what follows on the stream may belong to someone else (a relayed connection after the stop
// exchange, say).
#pragma once

#include <memory>
#include <string_view>

#include "p2p/base/bytes.hpp"
#include "p2p/net/muxed_conn.hpp"

namespace p2p::net {

// One message body of at most `maxSize` bytes. `what` names the protocol in errors:
// kProtocol "<what> message too long" for a longer announcement (or a prefix longer than such
// a length needs) and "bad <what> message length" for a non-minimal prefix; kEndOfStream when
// the stream ends before the first prefix byte, kUnexpectedEof "<what> message cut short"
// when it ends inside the message.
Task<Result<Bytes>> readDelimited(AsyncStream& s, size_t maxSize, std::string_view what);
Task<Status> writeDelimited(AsyncStream& s, BytesView body);

// Ends an exchange whose last message was written: half-closes, lets the peer read to the
// end and close its side (bounded by a few seconds), then lets the stream go. Closing at once
// would reset the stream, and a peer may lose the last message to the reset.
Task<void> finishExchange(std::shared_ptr<MuxedStream> s);

}  // namespace p2p::net
