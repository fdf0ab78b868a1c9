// Reading the messages of circuit relay v2 on a stream (net/delimited_io.hpp writes them and
// ends the exchange). A read takes the bytes of one message and no more: what follows on a
// stop or hop stream after the exchange belongs to the relayed connection.
#pragma once

#include "p2p/net/delimited_io.hpp"
#include "p2p/proto/circuit_msg.hpp"

namespace p2p::circuit {

net::Task<Result<HopMessage>> readHop(net::AsyncStream& s);
net::Task<Result<StopMessage>> readStop(net::AsyncStream& s);

}  // namespace p2p::circuit
