// The message of AutoNAT v1 on /libp2p/autonat/1.0.0: a client sends one DIAL with its peer
// ID and the addresses it wants tested; the server dials back and answers with one
// DIAL_RESPONSE. Each is one length-prefixed protobuf on the stream.
//
// The decoder is the only way peer bytes become these records. It refuses an unknown type,
// a DIAL without a peer or a valid peer ID, and a DIAL_RESPONSE without a status; addresses
// that do not parse are skipped and at most kMaxAddrs are kept; status text is cut to
// kMaxStatusText bytes. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p::autonat {

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";
// The largest message either side reads; real ones are well under a kilobyte.
inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr size_t kMaxAddrs = 32;
inline constexpr size_t kMaxStatusText = 256;

enum class ResponseStatus : int32_t {
  kOk = 0,
  kDialError = 100,
  kDialRefused = 101,
  kBadRequest = 200,
  kInternalError = 300,
};

// "OK", "E_DIAL_ERROR", ...; "status <n>" for values outside the list.
std::string statusText(ResponseStatus status);

struct Dial {
  PeerId peer;
  std::vector<Multiaddr> addrs;
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::kOk;
  std::string text;
  std::optional<Multiaddr> addr;  // the address the server reached, with OK
};

struct Message {
  std::optional<Dial> dial;              // set for DIAL
  std::optional<DialResponse> response;  // set for DIAL_RESPONSE
};

// The protobuf body, without the length prefix. A message holding neither part encodes as
// an empty DIAL, which the decoder refuses.
Bytes encode(const Message& m);
Result<Message> decode(BytesView body);

}  // namespace p2p::autonat
