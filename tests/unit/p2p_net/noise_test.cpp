/*
 * Checks the Noise XX stack from the bottom up: AEAD, nonce counter and key functions against
 * published vectors, then the raw three-message handshake, then the libp2p identity exchange, then
 * transport framing. Most multi-step tests run an initiator and a responder in one process and
 * hand the bytes one writes to the other, so no sockets are involved. Handshake messages alternate
 * starting with the initiator, and each finished side yields a send and a receive cipher whose
 * counters must stay in step with the opposite end. Refusal cases check the error kind, and many
 * also check that the object stays unusable afterwards. Fixed keys and seeds are used where exact
 * bytes, identities or repeatable data matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "p2p/base/encoding.hpp"
#include "p2p/base/keys.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/net/noise_cipher.hpp"
#include "p2p/net/noise_handshake.hpp"
#include "p2p/net/noise_session.hpp"
#include "p2p/net/noise_transport.hpp"
#include "p2p/pb/noise.pb.h"
#include "tests/support/test_keys.hpp"

namespace p2p::noise {
namespace {

// Unwraps the decode result without a check, so it is meant for literals known to be well-formed
// hex.
Bytes hex(std::string_view text) { return hexDecode(text).value(); }

// A literal of the wrong length is reported as a test failure but still gives a usable array: a
// short one is padded with zeros and a long one is cut to N bytes.
template <size_t N>
std::array<uint8_t, N> hexArray(std::string_view text) {
  const Bytes b = hex(text);
  // EXPECT rather than ASSERT, because ASSERT macros return void and cannot be used in a function
  // that returns a value. The std::min below keeps the copy in bounds when this check fails.
  EXPECT_EQ(b.size(), N);
  std::array<uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// The C++ standard fixes the output of mt19937, so a given seed produces the same bytes on every
// platform. Each byte is the low 8 bits of one generator step.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// RFC 8439 section 2.8.2.
TEST(NoiseCipher, ChaChaPolyMatchesRfc8439) {
  ChaChaPoly aead;
  aead.setKey(hexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  const auto nonce = hexArray<12>("070000004041424344454647");
  const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = toBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const Bytes want = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
      "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");

  // The AEAD writes into a buffer the caller has sized: ciphertext as long as the plaintext,
  // followed by the tag. The returned count must cover both parts.
  Bytes sealed(plaintext.size() + kTagSize);
  ASSERT_EQ(aead.seal(nonce, ad, plaintext, sealed).value(), sealed.size());
  EXPECT_EQ(hexEncode(sealed), hexEncode(want));

  // The same context opens it again, in place, and refuses any altered byte, tag or AD.
  Bytes inPlace = sealed;
  // Input and output are the same buffer. The returned length leaves out the tag, and the vector
  // itself does not shrink, so only its first plaintext.size() bytes are compared.
  ASSERT_EQ(aead.open(nonce, ad, inPlace, inPlace).value(), plaintext.size());
  EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + plaintext.size()), plaintext);
  // These offsets are the edges of both regions: first and last ciphertext byte, then first and
  // last tag byte. With the 114-byte plaintext they are 0, 113, 114 and 129.
  for (size_t pos : {size_t{0}, plaintext.size() - 1, plaintext.size(), sealed.size() - 1}) {
    SCOPED_TRACE(pos);
    Bytes bad = sealed;
    bad[pos] ^= 0x01;
    // The buffer starts zeroed, so finding it all zero after the refusal shows that no
    // unauthenticated plaintext is left for the caller to pick up.
    Bytes out(bad.size());
    auto r = aead.open(nonce, ad, bad, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kProtocol);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
  }
  Bytes out(sealed.size());
  EXPECT_FALSE(aead.open(nonce, hex("50"), sealed, out));
  // 15 bytes cannot even hold a tag, so the length has to be refused before a plaintext size is
  // derived by subtracting the tag size.
  EXPECT_FALSE(aead.open(nonce, ad, BytesView(sealed).first(kTagSize - 1), out));
}

// The 12-byte nonce is four zero bytes followed by the 64-bit counter, least significant byte
// first. Both peers must build it identically, or no message would open on the other side.
TEST(NoiseCipher, CipherStateNonceIsZeroPaddedLittleEndianCounter) {
  const Key key = hexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes msg = toBytes("nonce layout");
  // The third counter has eight different bytes, so any mistake in byte order or offset shows up:
  // 0x0102030405060708 must come out as 08 07 06 05 04 03 02 01 after the four zeros.
  struct Case {
    uint64_t counter;
    std::string_view nonce;
  } cases[] = {
      {0, "000000000000000000000000"},
      {1, "000000000100000000000000"},
      {0x0102030405060708, "000000000807060504030201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    CipherState cs(key);
    cs.setNonce(c.counter);
    Bytes got;
    ASSERT_TRUE(cs.encryptAppend(hex("aa"), msg, got));
    // A successful encryption uses up exactly one counter value, which is what keeps a nonce from
    // being repeated under one key.
    EXPECT_EQ(cs.nonce(), c.counter + 1);

    // The expected bytes come from the bare AEAD with the nonce spelled out, so the comparison
    // isolates how CipherState turns its counter into a nonce.
    ChaChaPoly ref;
    ref.setKey(key);
    Bytes want(msg.size() + kTagSize);
    ASSERT_TRUE(ref.seal(hexArray<12>(c.nonce), hex("aa"), msg, want));
    EXPECT_EQ(got, want);
  }
}

TEST(NoiseCipher, CipherStateCounterRules) {
  const Key key{};
  CipherState sender(key), receiver(key);
  Bytes wire;
  ASSERT_TRUE(sender.encryptAppend({}, toBytes("hello"), wire));

  // A failed decryption does not consume the nonce, so the genuine message still opens.
  Bytes bad = wire;
  // One flipped ciphertext bit is enough to make the tag check fail.
  bad[0] ^= 0x80;
  Bytes plain;
  EXPECT_EQ(receiver.decryptAppend({}, bad, plain).error().kind(), ErrorKind::kProtocol);
  // Output is appended only after authentication succeeds, so a failed call must leave the
  // destination as it was.
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(receiver.nonce(), 0u);
  ASSERT_TRUE(receiver.decryptAppend({}, wire, plain));
  EXPECT_EQ(plain, toBytes("hello"));

  // 2^64-2 is the last usable nonce; 2^64-1 is reserved.
  const uint64_t last = ~uint64_t{0} - 1;
  // The first encryption uses 2^64-2 and moves the counter to 2^64-1. The second call then finds
  // the reserved value and must fail, since going on would wrap to 0 and reuse nonces.
  sender.setNonce(last);
  Bytes out;
  ASSERT_TRUE(sender.encryptAppend({}, toBytes("x"), out));
  auto refused = sender.encryptAppend({}, toBytes("x"), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kResourceLimit);
  // The receiver now stands on the reserved value, one past the nonce that sealed this message, so
  // decryption must be refused as well.
  receiver.setNonce(last + 1);
  EXPECT_FALSE(receiver.decryptAppend({}, out, plain));

  // Without a key the state passes bytes through, as in the first handshake message.
  CipherState empty;
  Bytes clear;
  // No tag is added in this mode: 5 bytes go in and the same 5 come out.
  ASSERT_TRUE(empty.encryptAppend({}, toBytes("plain"), clear));
  EXPECT_EQ(clear, toBytes("plain"));
}

// Noise's HKDF with two outputs is RFC 5869 HKDF with salt = chaining key and no info.
// RFC 5869 test case 3 has exactly that shape (empty salt, empty info).
TEST(NoiseCipher, HkdfMatchesRfc5869) {
  // Parentheses matter here: this is 22 copies of 0x0b, whereas braces would make a two-byte list.
  const Bytes ikm(22, 0x0b);
  auto [out1, out2] = hkdf2({}, ikm);
  // The RFC vector is 42 bytes long, while hkdf2 returns two whole SHA-256 sized blocks. The
  // expected output is therefore all 32 bytes of the first block and the first 10 of the second.
  Bytes okm(out1.begin(), out1.end());
  okm.resize(42);
  std::copy_n(out2.begin(), 42 - kHashSize, okm.begin() + kHashSize);
  EXPECT_EQ(hexEncode(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// RFC 7748 section 6.1, and the refusal of a small-order public key.
TEST(NoiseCipher, X25519MatchesRfc7748) {
  const auto alice =
      X25519KeyPair::fromPrivateKey(
          hexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
          .value();
  EXPECT_EQ(hexEncode(alice.publicKey),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto bobPublic =
      hexArray<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hexEncode(x25519(alice.privateKey, bobPublic).value()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // With an all-zero public key the shared secret is zero whatever the private key is, so the
  // result would hold no secret. It is reported as kProtocol because the key comes from the peer.
  auto small = x25519(alice.privateKey, DhKey{});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind(), ErrorKind::kProtocol);
}

// Noise_XX_25519_ChaChaPoly_SHA256 from the cacophony test vectors (as shipped with the snow
// project, tests/vectors/cacophony.txt). After the three handshake messages the vector goes on
// with transport messages, alternating sides starting with the responder.
TEST(NoiseHandshake, CacophonyXxVector) {
  // Static and ephemeral keys are both pinned, since a random key on either side would change the
  // ciphertext. The prologue is mixed into the handshake hash, so both sides must be given the
  // same bytes or authentication fails.
  HandshakeOptions init{
      .prologue = hex("4a6f686e2047616c74"),
      .staticPrivateKey =
          hexArray<32>("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"),
      .ephemeralPrivateKey =
          hexArray<32>("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a")};
  HandshakeOptions resp{
      .prologue = hex("4a6f686e2047616c74"),
      .staticPrivateKey =
          hexArray<32>("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"),
      .ephemeralPrivateKey =
          hexArray<32>("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b")};
  // Entries 0 to 2 are the handshake messages and 3 to 5 the transport messages. The two loops
  // below index this one table, so its order is the order on the wire.
  struct Message {
    std::string_view payload, ciphertext;
  } messages[] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d697"
       "3"
       "6573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b"
       "6"
       "5285e08d6b68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c41"
       "2f8a0db50f8814c7194e83f23dbd8d162c9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be086"
       "5"
       "b57f58c9fea0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
      {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
      {"4a65616e2d426170746973746520536179",
       "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
  };

  auto initiator = HandshakeState::create(Role::kInitiator, init).value();
  auto responder = HandshakeState::create(Role::kResponder, resp).value();
  // Even messages are written by the initiator and odd ones by the responder. The reader must
  // consume each message before it writes the next, because both sides fold every message into a
  // running hash.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    HandshakeState& writer = i % 2 == 0 ? initiator : responder;
    HandshakeState& reader = i % 2 == 0 ? responder : initiator;
    ASSERT_TRUE(writer.isWriteTurn());
    const Bytes wire = writer.writeMessage(hex(messages[i].payload)).value();
    EXPECT_EQ(hexEncode(wire), messages[i].ciphertext);
    EXPECT_EQ(reader.readMessage(wire).value(), hex(messages[i].payload));
  }
  // Both sides finish on the third message: the initiator by writing it, the responder by reading
  // it.
  ASSERT_TRUE(initiator.complete() && responder.complete());
  const std::string hash = "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e";
  EXPECT_EQ(hexEncode(initiator.handshakeHash()), hash);
  EXPECT_EQ(hexEncode(responder.handshakeHash()), hash);
  // In the XX pattern neither side knows the other's static key beforehand. The initiator learns
  // it from message 2 and the responder from message 3.
  EXPECT_EQ(initiator.remoteStatic(), responder.localStaticPublicKey());
  EXPECT_EQ(responder.remoteStatic(), initiator.localStaticPublicKey());

  auto ic = initiator.split().value();
  auto rc = responder.split().value();
  // A second split would hand out the same keys with counters back at zero, which would repeat
  // nonces, so it is refused.
  EXPECT_FALSE(initiator.split());
  for (int i = 3; i < 6; ++i) {
    SCOPED_TRACE(i);
    // The responder sends messages 3 and 5 and the initiator sends 4. Each direction has its own
    // counter, so message 5 is sealed with the responder's nonce 1 and opens only after message 3
    // has been read.
    CipherState& send = i % 2 == 0 ? ic.send : rc.send;
    CipherState& recv = i % 2 == 0 ? rc.recv : ic.recv;
    Bytes wire, plain;
    ASSERT_TRUE(send.encryptAppend({}, hex(messages[i].payload), wire));
    EXPECT_EQ(hexEncode(wire), messages[i].ciphertext);
    ASSERT_TRUE(recv.decryptAppend({}, wire, plain));
    EXPECT_EQ(plain, hex(messages[i].payload));
  }
}

// Every way a peer can spoil a handshake message ends that handshake with a kProtocol error.
TEST(NoiseHandshake, RefusesDamagedMessages) {
  // The offsets follow from the layout with the 7-byte payload used below. Message 2 is a 32-byte
  // ephemeral key, a 48-byte encrypted static key with its tag, then 7 + 16 bytes of payload.
  // Message 3 has no ephemeral key, so its payload starts at byte 48. Byte 40 of message 2 thus
  // lies in the static key, and byte 50 of message 3 in the payload.
  struct Case {
    std::string name;
    int message;  // which message (0, 1, 2) is damaged
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"message 1 shorter than a key", 0, [](Bytes& m) { m.resize(31); }},
      {"message 2 cut inside the static key", 1, [](Bytes& m) { m.resize(60); }},
      {"message 2 without payload tag", 1, [](Bytes& m) { m.resize(32 + 48 + 15); }},
      {"message 2 ephemeral key changed", 1, [](Bytes& m) { m[0] ^= 1; }},
      {"message 2 encrypted static key changed", 1, [](Bytes& m) { m[40] ^= 1; }},
      {"message 2 payload tag changed", 1, [](Bytes& m) { m.back() ^= 1; }},
      {"message 2 longer than 65535 bytes", 1, [](Bytes& m) { m.resize(65536); }},
      {"message 3 static key changed", 2, [](Bytes& m) { m[0] ^= 1; }},
      {"message 3 payload changed", 2, [](Bytes& m) { m[50] ^= 1; }},
      {"message 3 extra byte", 2, [](Bytes& m) { m.push_back(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failure is permanent for a HandshakeState, so each case needs a fresh pair.
    auto initiator = HandshakeState::create(Role::kInitiator).value();
    auto responder = HandshakeState::create(Role::kResponder).value();
    for (int i = 0; i <= c.message; ++i) {
      HandshakeState& writer = i % 2 == 0 ? initiator : responder;
      HandshakeState& reader = i % 2 == 0 ? responder : initiator;
      Bytes wire = writer.writeMessage(toBytes("payload")).value();
      // Messages before the chosen one are delivered intact, which brings both sides to the state
      // where the damaged message is the first thing wrong.
      if (i < c.message) {
        ASSERT_TRUE(reader.readMessage(wire));
        continue;
      }
      c.damage(wire);
      auto r = reader.readMessage(wire);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::kProtocol);
      // The failed state must stick: neither writing a further message nor splitting into
      // transport keys may work after a refused read.
      EXPECT_TRUE(reader.failed());
      EXPECT_FALSE(reader.writeMessage({}));
      EXPECT_FALSE(reader.split());
    }
  }
}

TEST(NoiseHandshake, RefusesSmallOrderEphemeralAndMisuse) {
  // An all-zero ephemeral key makes every DH with it zero; the responder must not go on.
  auto responder = HandshakeState::create(Role::kResponder).value();
  // Reading message 1 involves no DH in XX, so the zero key is accepted here. The first DH happens
  // while the responder writes message 2, and that is where the refusal appears.
  ASSERT_TRUE(responder.readMessage(Bytes(32, 0)));
  auto r = responder.writeMessage({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kProtocol);

  auto initiator = HandshakeState::create(Role::kInitiator).value();
  // These misuse calls must not spoil the state, since the same initiator successfully writes a
  // message at the end of the test.
  EXPECT_FALSE(initiator.readMessage(Bytes(96, 0)));  // not its turn to read
  EXPECT_FALSE(initiator.split());                    // not complete
  // Message 1 is 32 key bytes plus the clear payload. A payload of 65504 bytes makes 65536, one
  // over the limit, while 65503 makes exactly 65535.
  EXPECT_EQ(initiator.writeMessage(Bytes(65535 - 31, 0)).error().kind(),
            ErrorKind::kInvalidArgument);  // message would exceed 65535 bytes
  EXPECT_EQ(initiator.writeMessage(Bytes(65535 - 32, 0)).value().size(), 65535u);
}

// --- libp2p sessions -------------------------------------------------------------------------

PrivateKey identityFromSeed(uint8_t last) { return testsupport::keyFromSeedByte(last); }

// Seeds 1 and 2 have these peer IDs (known answers shared with the key tests).
constexpr std::string_view kPeer1 = "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp";
constexpr std::string_view kPeer2 = "12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD";

// Strips the two-byte big-endian length, which counts the body only. For message 1 the prefix is
// 0x0020, meaning 32 bytes, so the whole frame is 34. The prefix must match the frame exactly,
// with nothing trailing.
Bytes unframe(const Bytes& framed) {
  EXPECT_GE(framed.size(), 2u);
  EXPECT_EQ((size_t{framed[0]} << 8 | framed[1]) + 2, framed.size());
  return Bytes(framed.begin() + 2, framed.end());
}

// Both results start out as errors, so a side that never finishes reads as failed without special
// handling. The two sides are recorded separately because one can finish while the other refuses
// the last message.
struct Outcome {
  Result<SecuredSession> initiator = fail(ErrorKind::kInternal, "not run");
  Result<SecuredSession> responder = fail(ErrorKind::kInternal, "not run");
  std::optional<Error> initiatorError, responderError;
  std::vector<Bytes> wire;  // framed messages in order
};

// Runs a handshake by whole frames, optionally letting `tamper` change each framed message.
Outcome runHandshake(NoiseSecureHandshake& initiator, NoiseSecureHandshake& responder,
                     std::function<void(int, Bytes&)> tamper = {}) {
  Outcome out;
  Bytes msg = initiator.start().value();
  // Only the initiator speaks first, so the responder's start gives nothing to send.
  EXPECT_TRUE(responder.start().value().empty());
  for (int i = 0; !msg.empty(); ++i) {
    if (tamper) tamper(i, msg);
    // Recorded after tampering, so the list holds what the reader was actually given, including a
    // message it goes on to refuse.
    out.wire.push_back(msg);
    NoiseSecureHandshake& reader = i % 2 == 0 ? responder : initiator;
    auto step = reader.onFrame(unframe(msg));
    // The error belongs to the side that was reading. Stopping here means the other side gets no
    // further message and may be left unfinished.
    if (!step) {
      (i % 2 == 0 ? out.responderError : out.initiatorError) = step.error();
      break;
    }
    // Reading message 3 produces no reply, and the empty buffer is what ends the loop.
    msg = step->send;
  }
  // The session is moved out of the handshake object, so callers find it in the Outcome and must
  // not take it again.
  if (initiator.done()) out.initiator = initiator.takeResult();
  if (responder.done()) out.responder = responder.takeResult();
  return out;
}

class NoiseSessionTest : public ::testing::Test {
 protected:
  // Both sides offer the same single muxer unless told otherwise, so tests about other matters do
  // not fail on muxer selection.
  NoiseSecureHandshake make(Role role, uint8_t seed, std::optional<PeerId> expected,
                            std::vector<std::string> muxers = {"/yamux/1.0.0"}) {
    return NoiseSecureHandshake::create(role, identityFromSeed(seed), std::move(expected),
                                        std::move(muxers))
        .value();
  }
  PeerId peer(std::string_view text) { return PeerId::parse(text).value(); }
};

TEST_F(NoiseSessionTest, HandshakeAuthenticatesBothSides) {
  // The same two muxers are listed in opposite order, so the early choice shows whose preference
  // counts. Only the initiator names the peer it expects; the responder learns the identity from
  // the handshake.
  auto initiator = make(Role::kInitiator, 1, peer(kPeer2), {"/yamux/1.0.0", "/mplex/6.7.0"});
  auto responder = make(Role::kResponder, 2, std::nullopt, {"/mplex/6.7.0", "/yamux/1.0.0"});
  Outcome out = runHandshake(initiator, responder);
  ASSERT_TRUE(out.initiator) << out.initiator.error().message();
  ASSERT_TRUE(out.responder) << out.responder.error().message();

  // Message 1 is 34 bytes on the wire: length and a bare ephemeral key.
  ASSERT_EQ(out.wire.size(), 3u);
  EXPECT_EQ(out.wire[0].size(), 34u);

  EXPECT_EQ(out.initiator->remotePeer.toBase58(), kPeer2);
  EXPECT_EQ(out.responder->remotePeer.toBase58(), kPeer1);
  EXPECT_EQ(out.initiator->remoteKey, identityFromSeed(2).publicKey());
  EXPECT_EQ(out.responder->remoteKey, identityFromSeed(1).publicKey());
  EXPECT_EQ(out.initiator->remoteMuxers,
            (std::vector<std::string>{"/mplex/6.7.0", "/yamux/1.0.0"}));
  EXPECT_EQ(out.responder->remoteMuxers,
            (std::vector<std::string>{"/yamux/1.0.0", "/mplex/6.7.0"}));
  // The initiator's preference wins on both sides.
  EXPECT_EQ(out.initiator->earlyMuxer, "/yamux/1.0.0");
  EXPECT_EQ(out.responder->earlyMuxer, "/yamux/1.0.0");
  EXPECT_EQ(out.initiator->handshakeHash, out.responder->handshakeHash);

  // Each side's send cipher matches the other's receive cipher.
  Bytes wire = encryptFrames(out.initiator->send, toBytes("ping")).value();
  // The receive cipher is moved into the decoder, which from then on owns the counter for that
  // direction. The send half of the session stays usable and is needed for the reply below.
  NoiseFrameDecoder atResponder(std::move(out.responder->recv));
  EXPECT_EQ(atResponder.decode(wire).value(), toBytes("ping"));
  wire = encryptFrames(out.responder->send, toBytes("pong")).value();
  NoiseFrameDecoder atInitiator(std::move(out.initiator->recv));
  EXPECT_EQ(atInitiator.decode(wire).value(), toBytes("pong"));
}

TEST_F(NoiseSessionTest, PayloadsCarryTheAdvertisedFields) {
  // Our payload must be what other implementations parse: identity key, signature over the
  // static key, and the muxer list in extensions. A raw initiator reads it in clear.
  const DhKey staticPrivate{0, 7};
  const DhKey staticPublic = X25519KeyPair::fromPrivateKey(staticPrivate).value().publicKey;
  // The signature covers this fixed text followed directly by the 32 raw bytes of the static key.
  // It ties the long-term identity to the Noise key, and the prefix keeps such a signature from
  // passing for another purpose.
  Bytes signedData = toBytes("noise-libp2p-static-key:");
  signedData.insert(signedData.end(), staticPublic.begin(), staticPublic.end());

  struct Case {
    std::string name;
    std::vector<std::string> muxers;
  } cases[] = {{"with muxers", {"/yamux/1.0.0", "/mplex/6.7.0"}}, {"without muxers", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pinning the static key lets the signed bytes be worked out before the handshake runs.
    auto responder =
        NoiseSecureHandshake::create(Role::kResponder, identityFromSeed(2), std::nullopt, c.muxers,
                                     HandshakeOptions{.staticPrivateKey = staticPrivate})
            .value();
    auto raw = HandshakeState::create(Role::kInitiator).value();
    // HandshakeState produces bare messages and onFrame takes them bare, so nothing is stripped
    // here. What the responder sends back does carry the length prefix, hence the unframe below.
    auto step = responder.onFrame(raw.writeMessage({}).value()).value();
    const Bytes payload = raw.readMessage(unframe(step.send)).value();
    EXPECT_EQ(*raw.remoteStatic(), staticPublic);

    pb::NoiseHandshakePayload msg;
    ASSERT_TRUE(msg.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    // The field holds the marshalled public key, not the peer ID; the reader derives the ID from
    // the key.
    EXPECT_EQ(toBytes(msg.identity_key()), identityFromSeed(2).publicKey().marshal());
    EXPECT_TRUE(
        identityFromSeed(2).publicKey().verify(signedData, toBytes(msg.identity_sig())).value());
    // No list means no extensions at all, which makes the remote negotiate the muxer later.
    EXPECT_EQ(msg.has_extensions(), !c.muxers.empty());
    // An unset protobuf submessage reads as its default instance, so this comparison also works
    // without extensions and sees an empty list.
    EXPECT_EQ(std::vector<std::string>(msg.extensions().stream_muxers().begin(),
                                       msg.extensions().stream_muxers().end()),
              c.muxers);
  }
}

// With every key fixed the handshake is deterministic (Ed25519 signatures are too), so the
// wire bytes can be checked whole. These were computed independently, with Python's
// `cryptography` package following the Noise and libp2p noise specs: payload fields 1, 2, 4 in
// that order, extensions holding "/yamux/1.0.0".
TEST_F(NoiseSessionTest, WireBytesMatchIndependentEncoding) {
  const Bytes msg1 = hex("00208d890fea3239752a96bae3008f928eda250829e8470bf51835791b382cf2b859");
  // The prefix 0x00d8 is 216: 32 for the ephemeral key, 48 for the encrypted static key, 120 of
  // payload and a 16-byte tag. The payload is 38 bytes for the identity key field, 66 for the
  // signature and 16 for the extensions. Reordering fields or adding one changes these bytes.
  const Bytes msg2 = hex(
      "00d8798c83645739559cc0331ee480660efad5b3291272d129a82efd9221aaf5232c565250ec52c230db78535f"
      "5f71fef764814c42618d62c167f67b37d1a4da979fa29bc72757b34c794ad83b4093f464a31ffc4b4e3bc9df78"
      "d9f0b41c8d8243f549ba556fccdee0a255cdd93b721bb9e4a64605238d2db190d14d45f026ef434412d41e9dd6"
      "eabc9fb31a1d3ee970217da215414b6f8760d9ed612770c145583a1c25e2e0720b3681e8bf5273808e31843cd9"
      "c6fce22e99dc3623077bb047a77e5cc0af6af265f8d6644b4e134050dcd4a128426c4a33c1f6");
  auto initiator = NoiseSecureHandshake::create(
                       Role::kInitiator, identityFromSeed(1), peer(kPeer2), {"/yamux/1.0.0"},
                       HandshakeOptions{.staticPrivateKey = DhKey{0, 1, 1},
                                        .ephemeralPrivateKey = DhKey{0, 1, 2}})
                       .value();
  auto responder = NoiseSecureHandshake::create(
                       Role::kResponder, identityFromSeed(2), std::nullopt, {"/yamux/1.0.0"},
                       HandshakeOptions{.staticPrivateKey = DhKey{0, 2, 1},
                                        .ephemeralPrivateKey = DhKey{0, 2, 2}})
                       .value();
  Outcome out = runHandshake(initiator, responder);
  ASSERT_TRUE(out.initiator && out.responder);
  ASSERT_EQ(out.wire.size(), 3u);
  EXPECT_EQ(hexEncode(out.wire[0]), hexEncode(msg1));
  EXPECT_EQ(hexEncode(out.wire[1]), hexEncode(msg2));
}

// Seed 1 dials and seed 2 listens, so the real peers are kPeer1 and kPeer2 respectively. Each case
// makes one side expect its own ID in place of the other's.
TEST_F(NoiseSessionTest, RefusesUnexpectedPeer) {
  struct Case {
    std::string name;
    std::optional<PeerId> initiatorExpects, responderExpects;
    bool initiatorFails;
  } cases[] = {
      {"dialer expects another peer", peer(kPeer1), std::nullopt, true},
      {"listener expects another peer", std::nullopt, peer(kPeer2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto initiator = make(Role::kInitiator, 1, c.initiatorExpects);
    auto responder = make(Role::kResponder, 2, c.responderExpects);
    Outcome out = runHandshake(initiator, responder);
    const auto& err = c.initiatorFails ? out.initiatorError : out.responderError;
    ASSERT_TRUE(err.has_value());
    // The remote proved its identity correctly but is not the wanted peer, which is kept distinct
    // from the kProtocol error for a malformed or forged payload.
    EXPECT_EQ(err->kind(), ErrorKind::kPermissionDenied);
    // Only the pair is checked, because when the listener refuses message 3 the dialer has already
    // finished and holds a session.
    EXPECT_FALSE(out.initiator && out.responder);
    // A refused dialer sends no third message.
    if (c.initiatorFails) {
      EXPECT_EQ(out.wire.size(), 2u);
    }
  }
}

// The initiator is the first to see both lists, on reading message 2, so the failure is on its
// side and message 3 is not sent.
TEST_F(NoiseSessionTest, MuxerListsWithoutOverlapFailTheHandshake) {
  auto initiator = make(Role::kInitiator, 1, std::nullopt, {"/mplex/6.7.0"});
  auto responder = make(Role::kResponder, 2, std::nullopt, {"/yamux/1.0.0"});
  Outcome out = runHandshake(initiator, responder);
  ASSERT_TRUE(out.initiatorError.has_value());
  EXPECT_EQ(out.initiatorError->kind(), ErrorKind::kProtocol);
  EXPECT_TRUE(initiator.failed());
  EXPECT_FALSE(initiator.takeResult());
}

TEST(NoiseSession, SelectEarlyMuxer) {
  using V = std::vector<std::string>;
  // Each row is run from both ends and must give the same answer. In the second row the
  // initiator's /a is unknown to the responder and /b is its next entry, so /b wins although the
  // responder lists /c first. An empty list on either side means no early choice, which is not an
  // error; two non-empty lists with nothing shared are.
  struct Case {
    std::string name;
    V initiator, responder;
    std::optional<std::string> want;
    bool fails;
  } cases[] = {
      // The example of the inlined muxer negotiation spec.
      {"initiator preference wins",
       {"/yamux/1.0.0", "/mplex/6.7.0"},
       {"/mplex/6.7.0", "/yamux/1.0.0"},
       "/yamux/1.0.0",
       false},
      {"first common entry", {"/a", "/b", "/c"}, {"/c", "/b"}, "/b", false},
      {"initiator sent no list", {}, {"/yamux/1.0.0"}, std::nullopt, false},
      {"responder sent no list", {"/yamux/1.0.0"}, {}, std::nullopt, false},
      {"nothing in common", {"/a"}, {"/b"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument is the caller's own list, so the lists swap places along with the role
    // flag.
    auto asInitiator = selectEarlyMuxer(c.initiator, c.responder, true);
    auto asResponder = selectEarlyMuxer(c.responder, c.initiator, false);
    ASSERT_EQ(asInitiator.has_value(), !c.fails);
    ASSERT_EQ(asResponder.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(asInitiator.error().kind(), ErrorKind::kProtocol);
      continue;
    }
    EXPECT_EQ(*asInitiator, c.want);
    EXPECT_EQ(*asResponder, c.want);
  }
}

// A responder built from a raw HandshakeState sends whatever payload a case makes, so the
// initiator's checks of the remote identity can be exercised one by one.
TEST_F(NoiseSessionTest, RefusesBadIdentityPayloads) {
  const PrivateKey remote = identityFromSeed(2);
  // A second valid identity, used for a signature that is sound in itself but made by the wrong
  // key.
  const PrivateKey other = identityFromSeed(3);
  auto signStatic = [](const PrivateKey& key, const DhKey& staticKey) {
    Bytes data = toBytes("noise-libp2p-static-key:");
    data.insert(data.end(), staticKey.begin(), staticKey.end());
    return toString(key.sign(data).value());
  };
  auto encode = [](const pb::NoiseHandshakePayload& msg) {
    return toBytes(msg.SerializeAsString());
  };
  // The payload is a function because the signature must cover the responder's static key, which
  // is known only once the responder has been created. The empty payload is valid protobuf with no
  // fields set, so its refusal rests on the missing identity rather than on parsing.
  struct Case {
    std::string name;
    std::function<Bytes(const DhKey& staticKey)> payload;
    std::optional<ErrorKind> want;  // nullopt: accepted
  } cases[] = {
      {"valid payload",
       [&](const DhKey& s) {
         pb::NoiseHandshakePayload m;
         m.set_identity_key(toString(remote.publicKey().marshal()));
         m.set_identity_sig(signStatic(remote, s));
         return encode(m);
       },
       std::nullopt},
      {"signature over another static key",
       [&](const DhKey& s) {
         // A single changed bit stands for a signature made for a different Noise key, such as one
         // copied from another handshake.
         DhKey wrong = s;
         wrong[0] ^= 1;
         pb::NoiseHandshakePayload m;
         m.set_identity_key(toString(remote.publicKey().marshal()));
         m.set_identity_sig(signStatic(remote, wrong));
         return encode(m);
       },
       ErrorKind::kProtocol},
      {"signature by another identity",
       [&](const DhKey& s) {
         pb::NoiseHandshakePayload m;
         m.set_identity_key(toString(remote.publicKey().marshal()));
         m.set_identity_sig(signStatic(other, s));
         return encode(m);
       },
       ErrorKind::kProtocol},
      {"no signature",
       [&](const DhKey&) {
         pb::NoiseHandshakePayload m;
         m.set_identity_key(toString(remote.publicKey().marshal()));
         return encode(m);
       },
       ErrorKind::kProtocol},
      {"identity key not a key",
       [&](const DhKey& s) {
         pb::NoiseHandshakePayload m;
         // The literal is split because a hex escape takes as many hex digits as follow, so \x03
         // would swallow the letters abc. The header announces three bytes of key data, while an
         // Ed25519 public key needs 32.
         m.set_identity_key(
             "\x08\x01\x12\x03"
             "abc");
         m.set_identity_sig(signStatic(remote, s));
         return encode(m);
       },
       ErrorKind::kProtocol},
      {"not protobuf",
       [](const DhKey&) {
         // Each of these bytes has the varint continuation bit set, so the first field tag never
         // ends and parsing fails.
         return Bytes{0xff, 0xff, 0xff};
       },
       ErrorKind::kProtocol},
      {"empty payload", [](const DhKey&) { return Bytes{}; }, ErrorKind::kProtocol},
      {"too many muxers",
       [&](const DhKey& s) {
         pb::NoiseHandshakePayload m;
         m.set_identity_key(toString(remote.publicKey().marshal()));
         m.set_identity_sig(signStatic(remote, s));
         // Identity and signature are valid and the message stays well under 65535 bytes at about
         // 14 bytes per entry, so the number of entries is the only ground for refusal.
         for (int i = 0; i < 1000; ++i) m.mutable_extensions()->add_stream_muxers("/yamux/1.0.0");
         return encode(m);
       },
       ErrorKind::kProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected peer matches the identity in the payload, so the peer check cannot be what
    // rejects a case.
    auto initiator = make(Role::kInitiator, 1, peer(kPeer2));
    auto responder = HandshakeState::create(Role::kResponder).value();
    ASSERT_TRUE(responder.readMessage(unframe(initiator.start().value())));
    Bytes msg2 = responder.writeMessage(c.payload(responder.localStaticPublicKey())).value();
    auto step = initiator.onFrame(msg2);
    if (!c.want) {
      ASSERT_TRUE(step) << step.error().message();
      // The initiator is done as soon as it has produced message 3, but that message must still be
      // delivered for the responder to finish.
      EXPECT_TRUE(step->done);
      EXPECT_TRUE(responder.readMessage(unframe(step->send)));
      continue;
    }
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().kind(), *c.want);
    EXPECT_TRUE(initiator.failed());
  }
}

// Damages one message per run and leaves the other two intact.
TEST_F(NoiseSessionTest, RefusesTamperedHandshakeMessages) {
  for (int target : {0, 1, 2}) {
    SCOPED_TRACE(target);
    auto initiator = make(Role::kInitiator, 1, std::nullopt);
    auto responder = make(Role::kResponder, 2, std::nullopt);
    Outcome out = runHandshake(initiator, responder, [&](int i, Bytes& framed) {
      // The offset lies past the two length bytes, so framing stays intact and only the Noise
      // message changes. For the 34-byte message 1 it is index 18, inside the ephemeral key.
      if (i == target) framed[framed.size() / 2 + 1] ^= 0x40;
    });
    // Message 1 is not authenticated by itself; damage to it surfaces as a failure to read
    // message 2, whose keys then disagree.
    EXPECT_TRUE(out.initiatorError || out.responderError);
    const auto& err = out.initiatorError ? out.initiatorError : out.responderError;
    EXPECT_EQ(err->kind(), ErrorKind::kProtocol);
    // The responder finishes last, on reading message 3, so it can have no session in any run. The
    // initiator may have one when only message 3 was damaged.
    EXPECT_FALSE(out.responder);
  }
}

TEST_F(NoiseSessionTest, ByteStreamDriverKeepsTransportLeftover) {
  auto initiator = make(Role::kInitiator, 1, std::nullopt);
  auto responder = make(Role::kResponder, 2, std::nullopt);
  // The dialer's first transport frame follows message 3 in the same write, as a muxer's first
  // frame does with inlined muxer negotiation.
  const Bytes msg1 = initiator.start().value();
  // Responder fed one byte at a time.
  Bytes msg2;
  // The driver must hold partial input across calls, even half a length prefix. A reply can appear
  // only once the last byte has completed the frame.
  for (uint8_t b : msg1) {
    auto step = responder.onBytes(BytesView(&b, 1)).value();
    msg2.insert(msg2.end(), step.send.begin(), step.send.end());
  }
  ASSERT_FALSE(msg2.empty());
  auto last = initiator.onBytes(msg2).value();
  ASSERT_TRUE(last.done);
  // The dialer's transport ciphers are available before message 3 has been sent, which is what
  // allows data to travel in the same write.
  auto dialer = initiator.takeResult().value();
  Bytes burst = last.send;
  // Appends to the buffer, so message 3 stays in front and the first transport frame follows
  // directly.
  ASSERT_TRUE(encryptFrames(dialer.send, toBytes("early data"), burst));
  // The responder must stop after message 3. The bytes behind it are sealed under the transport
  // keys, and treating them as handshake input would break the session.
  auto step = responder.onBytes(burst).value();
  EXPECT_TRUE(step.done);
  EXPECT_TRUE(step.send.empty());
  auto listener = responder.takeResult().value();
  EXPECT_FALSE(responder.takeResult());
  NoiseFrameDecoder decoder(std::move(listener.recv));
  // The leftover has to reach the decoder before anything read later, because the receive counter
  // expects frames in the order they were sent.
  EXPECT_EQ(decoder.decode(responder.takeLeftover()).value(), toBytes("early data"));
  EXPECT_FALSE(responder.onBytes(Bytes{1}));  // the handshake is over
}

// --- transport framing ------------------------------------------------------------------------

TEST(NoiseTransport, FramesRoundTripInAnyChunking) {
  const Key key = hexArray<32>("0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000");
  // 1 MiB fills 16 frames of 65519 bytes and leaves 272 bytes for a seventeenth, so the data
  // covers both full and short frames.
  const Bytes data = randomBytes(1 << 20, 42);
  CipherState send(key);
  const Bytes wire = encryptFrames(send, data).value();
  ASSERT_EQ(wire.size(), encryptedFramesSize(data.size()));
  // Full frames come first: length 65535 = 65519 bytes of data and the tag.
  EXPECT_EQ(wire[0], 0xff);
  EXPECT_EQ(wire[1], 0xff);
  // Each frame costs 18 bytes, 2 for the length and 16 for the tag. No data means no frame, one
  // byte takes 19, and one byte over a full frame needs a second frame and so pays the cost twice.
  EXPECT_EQ(encryptedFramesSize(0), 0u);
  EXPECT_EQ(encryptedFramesSize(1), 19u);
  EXPECT_EQ(encryptedFramesSize(kMaxFramePlaintext + 1), kMaxFramePlaintext + 1 + 2 * 18);

  // One byte at a time splits headers as well as bodies, 65537 is exactly one full frame with its
  // header, 100000 ends partway through a frame, and the last size delivers everything at once.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{65537}, size_t{100000}, wire.size()}) {
    SCOPED_TRACE(chunk);
    // Braces keep this a variable; with parentheses it would be read as the declaration of a
    // function taking a CipherState.
    NoiseFrameDecoder decoder{CipherState(key)};
    Bytes got;
    size_t maxBuffered = 0;
    for (size_t pos = 0; pos < wire.size(); pos += chunk) {
      const size_t n = std::min(chunk, wire.size() - pos);
      ASSERT_TRUE(decoder.decode(BytesView(wire).subspan(pos, n), got));
      // Only an incomplete frame may be held between calls, so the buffer must stay within one
      // maximum frame plus its header however much data passes through.
      maxBuffered = std::max(maxBuffered, decoder.bufferedBytes());
    }
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
    EXPECT_LE(maxBuffered, kFrameHeaderSize + kMaxMessageSize);
    EXPECT_TRUE(got == data);
  }
}

// Plaintext gathered from pieces gives the same wire bytes as the same plaintext in one piece,
// whatever the piece boundaries: empty pieces, pieces smaller than a cipher block, pieces
// that straddle frame boundaries.
TEST(NoiseTransport, GatheredPlaintextEncryptsAsContiguous) {
  const Key key = hexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Three full frames and a last one of 1000 bytes, 197557 bytes in all. The cuts in every case
  // add up to less than this, so the final piece is never empty.
  const Bytes data = randomBytes(3 * kMaxFramePlaintext + 1000, 7);
  // In the straddling case the first piece ends 5 bytes short of the frame limit, so the 10-byte
  // piece puts 5 bytes in each of two frames, and the third piece crosses the next limit.
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // piece lengths; the rest of the data is the last piece
  } cases[] = {
      {"one piece", {}},
      {"empty pieces", {0, 0, 100, 0}},
      {"tiny pieces", {1, 2, 3, 12, 63, 64, 65}},
      {"frame straddling", {kMaxFramePlaintext - 5, 10, kMaxFramePlaintext}},
      {"headers and payloads", {12, 65536, 12, 65536, 12}},
  };
  // Shared by all cases, so its counter moves on by four frames each time and later cases start
  // from 4, 8 and so on.
  CipherState reference(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BytesView> parts;
    size_t pos = 0;
    for (size_t n : c.cuts) {
      parts.push_back(BytesView(data).subspan(pos, n));
      pos += n;
    }
    parts.push_back(BytesView(data).subspan(pos));
    CipherState gathered(key);
    // Must be copied before the reference encrypts below, since that call advances the counter and
    // the outputs would no longer match.
    gathered.setNonce(reference.nonce());
    const Bytes expected = encryptFrames(reference, data).value();
    Bytes wire(encryptedFramesSize(data.size()));
    ASSERT_EQ(encryptFramesInto(gathered, parts, wire).value(), wire.size());
    EXPECT_TRUE(wire == expected);
    // Equal counters show that splitting the input into pieces did not create extra frames.
    EXPECT_EQ(gathered.nonce(), reference.nonce());
  }
}

TEST(NoiseTransport, DecoderFailuresAreFinal) {
  const Key key{};
  CipherState send(key);
  // The first frame is sealed with nonce 0 and the second with nonce 1, and the out-of-order case
  // depends on that.
  const Bytes first = encryptFrames(send, toBytes("first")).value();
  const Bytes second = encryptFrames(send, toBytes("second")).value();
  // Index 3 falls in the ciphertext behind the two-byte header. A length of 0x000f is 15, one less
  // than a tag. The second frame is intact, but a new decoder expects nonce 0 and so cannot
  // authenticate it.
  struct Case {
    std::string name;
    Bytes input;
  } cases[] = {
      {"flipped ciphertext bit",
       [&] {
         Bytes b = first;
         b[3] ^= 1;
         return b;
       }()},
      {"frame shorter than a tag", Bytes{0x00, 0x0f}},
      {"empty frame", Bytes{0x00, 0x00}},
      {"frames out of order", second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseFrameDecoder decoder{CipherState(key)};
    auto r = decoder.decode(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kProtocol);
    EXPECT_TRUE(decoder.failed());
    // A fresh decoder would accept this frame, so its refusal shows that the failure is
    // remembered. Once a frame is lost the stream has no way to resynchronise.
    EXPECT_FALSE(decoder.decode(first));
  }

  // A frame holding nothing but a tag is valid and yields no data.
  CipherState send2(key);
  // Built by hand because encryptFrames makes no frame for empty data. A new cipher is used so
  // that the nonce is 0, as the new decoder expects.
  const Bytes empty = [&] {
    Bytes msg, framed;
    EXPECT_TRUE(send2.encryptAppend({}, {}, msg));
    EXPECT_TRUE(appendFrame(msg, framed));
    return framed;
  }();
  NoiseFrameDecoder decoder{CipherState(key)};
  EXPECT_TRUE(decoder.decode(empty).value().empty());
  EXPECT_FALSE(decoder.failed());
}

}  // namespace
}  // namespace p2p::noise
