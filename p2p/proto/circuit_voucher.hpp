// The reservation voucher of circuit relay v2: the relay's signed statement that `peer` holds
// a reservation with it until `expiration`, carried in a signed envelope (libp2p RFC 0002,
// domain "libp2p-relay-rsvp", payload type 0x0302). The relay hands one out with every
// reservation; a client checks it against the relay it reserved with.
#pragma once

#include <cstdint>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/keys.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p::circuit {

struct Voucher {
  PeerId relay;
  PeerId peer;
  uint64_t expiration = 0;  // Unix seconds
};

// The envelope signed with the relay's key.
Result<Bytes> sealVoucher(const PrivateKey& relayKey, const Voucher& v);
// The voucher inside `envelope` when the signature holds, the signer is the voucher's relay
// and that is `relay`; kProtocol otherwise.
Result<Voucher> openVoucher(BytesView envelope, const PeerId& relay);

}  // namespace p2p::circuit
