// Feeds hostile bytes to every place where libp2p noise reads peer input. The first input byte
// picks the target, the rest is the input:
//   0: a responder's first handshake message
//   1: an initiator's second handshake message
//   2: the decrypted payload of message 2 (identity key, signature, muxer list), delivered through
//      a genuine handshake so the payload checks themselves are reached
//   3: a transport frame decoder, in chunks whose size comes from the next input byte
//   4: a responder reassembling handshake frames from chunks of the wire
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "p2p/base/keys.hpp"
#include "p2p/net/noise_handshake.hpp"
#include "p2p/net/noise_session.hpp"
#include "p2p/net/noise_transport.hpp"

using namespace p2p;
using namespace p2p::noise;

namespace {

const PrivateKey& identity(uint8_t last) {
  static const PrivateKey one = [] {
    Bytes seed(32, 0);
    seed[31] = 1;
    return PrivateKey::fromSeed(seed).value();
  }();
  static const PrivateKey two = [] {
    Bytes seed(32, 0);
    seed[31] = 2;
    return PrivateKey::fromSeed(seed).value();
  }();
  return last == 1 ? one : two;
}

// Fixed keys keep runs reproducible. (X25519 clears the low three bits of the first byte, so
// the distinguishing bytes go after it.)
HandshakeOptions fixedKeys(uint8_t party) {
  HandshakeOptions o;
  o.staticPrivateKey = DhKey{0, party, 1};
  o.ephemeralPrivateKey = DhKey{0, party, 2};
  return o;
}

NoiseSecureHandshake session(Role role) {
  const bool initiator = role == Role::kInitiator;
  return NoiseSecureHandshake::create(role, identity(initiator ? 1 : 2), std::nullopt,
                                      {"/yamux/1.0.0"}, fixedKeys(initiator ? 1 : 2))
      .value();
}

void feedChunks(BytesView input, size_t chunk, auto&& consume) {
  for (size_t pos = 0; pos < input.size(); pos += chunk) {
    if (!consume(input.subspan(pos, std::min(chunk, input.size() - pos)))) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t target = data[0];
  const BytesView input(data + 1, size - 1);
  switch (target % 5) {
    case 0: {
      auto responder = session(Role::kResponder);
      (void)responder.onFrame(input);
      break;
    }
    case 1: {
      auto initiator = session(Role::kInitiator);
      (void)initiator.start();
      auto step = initiator.onFrame(input);
      if (step && step->done) (void)initiator.takeResult();
      break;
    }
    case 2: {
      auto initiator = session(Role::kInitiator);
      auto responder = HandshakeState::create(Role::kResponder, fixedKeys(2)).value();
      const Bytes msg1 = initiator.start().value();
      if (!responder.readMessage(BytesView(msg1).subspan(kFrameHeaderSize))) __builtin_trap();
      auto msg2 = responder.writeMessage(input);
      if (!msg2) break;  // larger than a Noise message can be
      auto step = initiator.onFrame(*msg2);
      if (step && step->done) {
        auto result = initiator.takeResult();
        if (!result) __builtin_trap();
      }
      break;
    }
    case 3: {
      if (input.empty()) break;
      const size_t chunk = 1 + input[0] * 311;
      NoiseFrameDecoder decoder{CipherState(Key{})};
      Bytes out;
      feedChunks(input.subspan(1), chunk, [&](BytesView c) {
        const bool ok = decoder.decode(c, out).has_value();
        if (decoder.bufferedBytes() > kFrameHeaderSize + kMaxMessageSize) __builtin_trap();
        return ok;
      });
      break;
    }
    case 4: {
      if (input.empty()) break;
      const size_t chunk = 1 + input[0];
      auto responder = session(Role::kResponder);
      feedChunks(input.subspan(1), chunk, [&](BytesView c) {
        auto step = responder.onBytes(c);
        return step && !step->done;
      });
      break;
    }
  }
  return 0;
}
