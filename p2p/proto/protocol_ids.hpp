// Protocol ids of the libp2p protocols this stack speaks over streams, and the fixed sizes
// that go with them.
#pragma once

#include <cstddef>
#include <string_view>

namespace p2p::protocol {

// identify spec: the remote answers with one Identify message and closes the stream.
inline constexpr std::string_view kIdentify = "/ipfs/id/1.0.0";
// identify spec: the opener sends its Identify message (possibly partial) and closes.
inline constexpr std::string_view kIdentifyPush = "/ipfs/id/push/1.0.0";

// ping spec: the dialer writes 32 random bytes and the listener echoes them, repeatedly on
// the same stream until the dialer closes its write side.
inline constexpr std::string_view kPing = "/ipfs/ping/1.0.0";
inline constexpr size_t kPingPayloadSize = 32;

}  // namespace p2p::protocol
