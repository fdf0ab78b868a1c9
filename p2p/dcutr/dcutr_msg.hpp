// The HolePunch message of /libp2p/dcutr: CONNECT carries the sender's observed (public)
// addresses, SYNC carries nothing and starts the punch. One length-prefixed protobuf each.
//
// decode is the only way peer bytes become a Message. It refuses an unknown or missing type
// and keeps what it can of the addresses: those that do not parse are skipped and at most
// kMaxAddrs are kept. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"

namespace p2p::dcutr {

inline constexpr std::string_view kProtocol = "/libp2p/dcutr";
// The largest message either side reads; a CONNECT with a handful of addresses is far less.
inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr size_t kMaxAddrs = 16;

enum class Type : int32_t { kConnect = 100, kSync = 300 };

struct Message {
  Type type = Type::kConnect;
  std::vector<Multiaddr> addrs;
};

Bytes encode(const Message& m);
Result<Message> decode(BytesView body);

}  // namespace p2p::dcutr
