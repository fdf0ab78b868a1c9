// The messages of circuit relay v2: HopMessage on /libp2p/circuit/relay/0.2.0/hop (a client
// and its relay), StopMessage on /libp2p/circuit/relay/0.2.0/stop (the relay and the peer a
// circuit goes to). Each is one length-prefixed protobuf on the stream.
//
// The decoder is the only way peer bytes become these records. It refuses what a peer of
// either side must not send (an unknown type, a status message without a status, a CONNECT
// without a valid peer ID) and keeps what it can of the rest: addresses that do not parse
// are skipped and at most kMaxAddrs are kept. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p::circuit {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// The largest message either side reads; real ones are a few hundred bytes.
inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr size_t kMaxAddrs = 32;

enum class StatusCode : int32_t {
  kUnused = 0,
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};

// "OK", "RESERVATION_REFUSED", ...; "status <n>" for values outside the list.
std::string statusText(StatusCode status);

// The relay's limits on one circuit. 0 means no limit on that dimension. `duration` is
// taken as it comes: seconds by the protocol, although some relays send milliseconds.
struct Limit {
  uint32_t duration = 0;
  uint64_t data = 0;
  friend bool operator==(const Limit&, const Limit&) = default;
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct Reservation {
  uint64_t expire = 0;  // Unix seconds
  std::vector<Multiaddr> addrs;
  Bytes voucher;  // a signed envelope, empty when the relay sent none
};

struct HopMessage {
  enum class Type { kReserve = 0, kConnect = 1, kStatus = 2 };
  Type type = Type::kReserve;
  std::optional<PeerInfo> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<StatusCode> status;
};

struct StopMessage {
  enum class Type { kConnect = 0, kStatus = 1 };
  Type type = Type::kConnect;
  std::optional<PeerInfo> peer;
  std::optional<Limit> limit;
  std::optional<StatusCode> status;
};

// The protobuf bodies, without the length prefix.
Bytes encode(const HopMessage& m);
Bytes encode(const StopMessage& m);
// kProtocol for a body that is not a valid message of its kind (see above).
Result<HopMessage> decodeHop(BytesView body);
Result<StopMessage> decodeStop(BytesView body);

}  // namespace p2p::circuit
