#include "p2p/proto/identify_msg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "p2p/base/encoding.hpp"
#include "p2p/base/uvarint_frame.hpp"
#include "p2p/proto/protocol_ids.hpp"
#include "tests/support/test_keys.hpp"

namespace p2p::identify {
namespace {

Bytes hex(std::string_view text) { return hexDecode(text).value(); }

using testsupport::keyFromSeedByte;

Multiaddr addr(std::string_view text) { return Multiaddr::parse(text).value(); }

// A message with every field set, the way a go or js peer answers.
Message fullMessage() {
  Message m;
  m.protocolVersion = std::string(kDefaultProtocolVersion);
  m.agentVersion = "pylon/1";
  m.publicKey = keyFromSeedByte(1).publicKey();
  m.listenAddrs = {addr("/ip4/127.0.0.1/tcp/4001")};
  m.observedAddr = addr("/ip4/1.2.3.4/tcp/80");
  m.protocols = {std::string(protocol::kIdentify)};
  m.signedPeerRecord = Bytes{0xab, 0xcd};
  return m;
}

Result<Message> decodeStream(BytesView wire, size_t chunk) {
  StreamDecoder dec;
  for (size_t pos = 0; pos < wire.size(); pos += chunk) {
    auto used = dec.feed(wire.subspan(pos, std::min(chunk, wire.size() - pos)));
    if (!used) return fail(used.error());
  }
  return dec.finish();
}

// The bytes a libp2p peer puts on the wire for fullMessage(): fields in field-number order,
// the key in its peer-ids protobuf form, addresses in binary multiaddr form.
TEST(Identify, KnownEncoding) {
  const Bytes want = hex(
      "63"                                                                    // length 99
      "0a24" "08011220" "4cb5abf6ad79fbf5abbccafcc269d85cd2651ed4b885b5869f241aedf0a5ba29"
      "1208" "047f000001060fa1"                                               // listenAddrs
      "1a0e" "2f697066732f69642f312e302e30"                                  // protocols
      "2208" "0401020304060050"                                               // observedAddr
      "2a0a" "697066732f302e312e30"                                           // protocolVersion
      "3207" "70796c6f6e2f31"                                                 // agentVersion
      "4202" "abcd");                                                         // signedPeerRecord
  EXPECT_EQ(hexEncode(encode(fullMessage()).value()), hexEncode(want));
  for (size_t chunk : {size_t{1}, std::numeric_limits<size_t>::max()}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(decodeStream(want, chunk).value(), fullMessage());
  }
  // Absent fields stay absent: a push carrying only protocols changes nothing else.
  Message partial;
  partial.protocols = {"/x"};
  EXPECT_EQ(hexEncode(encode(partial).value()), "041a022f78");
  EXPECT_EQ(decodeStream(encode(partial).value(), 1).value(), partial);
}

TEST(Identify, SkipsBadAddressesButNotABadKey) {
  // listenAddrs: an unknown protocol code, an empty entry, then a valid address;
  // observedAddr: truncated.
  const Bytes body = hex("1203" "ffff01" "1200" "1208" "047f000001060fa1" "2203" "047f00");
  auto m = decodeBody(body).value();
  ASSERT_EQ(m.listenAddrs.size(), 1u);
  EXPECT_EQ(m.listenAddrs[0].toString(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_FALSE(m.observedAddr.has_value());

  struct Case {
    const char* name;
    std::string body;
  } bad[] = {
      {"key that is not a key", "0a03ffffff"},
      {"truncated field", "1a05" "2f61"},
      {"invalid wire type", "0f00"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = decodeBody(hex(c.body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kProtocol);
  }
}

// go-libp2p may split one identify answer into several messages; they are merged like
// protobuf merges: later singular fields win, repeated fields add up.
TEST(Identify, MergesSeveralMessagesOnOneStream) {
  Message first;
  first.agentVersion = "a";
  first.protocols = {"/x"};
  first.listenAddrs = {addr("/ip4/127.0.0.1/tcp/1")};
  Message second;
  second.agentVersion = "b";
  second.protocols = {"/y"};
  second.signedPeerRecord = Bytes{1, 2, 3};
  Bytes wire = encode(first).value();
  const Bytes more = encode(second).value();
  wire.insert(wire.end(), more.begin(), more.end());

  auto m = decodeStream(wire, 3).value();
  EXPECT_EQ(m.agentVersion, "b");
  EXPECT_EQ(m.protocols, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(m.listenAddrs, first.listenAddrs);
  EXPECT_EQ(m.signedPeerRecord, second.signedPeerRecord);
}

TEST(Identify, StreamLimits) {
  const Bytes one = encode(fullMessage()).value();
  Bytes eleven;
  for (int i = 0; i < 11; ++i) eleven.insert(eleven.end(), one.begin(), one.end());
  Bytes ten(eleven.begin(), eleven.begin() + 10 * one.size());
  Bytes oversized = encodeFrame(Bytes(kMaxMessageSize + 1, 0));
  oversized.resize(4);  // the prefix alone must be enough to refuse it

  struct Case {
    const char* name;
    Bytes wire;
    std::optional<ErrorKind> want;
  } cases[] = {
      {"ten messages", ten, std::nullopt},
      {"an empty message", Bytes{0}, std::nullopt},
      {"eleven messages", eleven, ErrorKind::kProtocol},
      {"message over 8 KiB", oversized, ErrorKind::kProtocol},
      {"ends inside a message", Bytes(one.begin(), one.end() - 1), ErrorKind::kUnexpectedEof},
      {"ends inside a length", Bytes{0x80}, ErrorKind::kUnexpectedEof},
      {"nothing sent", Bytes{}, ErrorKind::kEndOfStream},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, std::numeric_limits<size_t>::max()}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      auto r = decodeStream(c.wire, chunk);
      if (c.want) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), *c.want);
      } else {
        EXPECT_TRUE(r.has_value()) << r.error().message();
      }
    }
  }
  // An 8 KiB message from a peer is read; we never send more than 4 KiB.
  Message big;
  big.signedPeerRecord = Bytes(kMaxMessageSize - 4, 7);
  EXPECT_EQ(decodeStream(encodeFrame(encodeBody(big)), 1000).value(), big);
  EXPECT_EQ(encode(big).error().kind(), ErrorKind::kResourceLimit);
}

TEST(Identify, PublicKeyMustMatchThePeer) {
  const PublicKey key1 = keyFromSeedByte(1).publicKey();
  const PeerId id1 = PeerId::parse("12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp").value();
  const PeerId id2 = PeerId::parse("12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD").value();
  const PeerId hashed = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").value();

  Message withKey;
  withKey.publicKey = key1;
  EXPECT_EQ(verifiedPublicKey(withKey, id1).value(), key1);
  EXPECT_EQ(verifiedPublicKey(withKey, id2).error().kind(), ErrorKind::kProtocol);
  EXPECT_EQ(verifiedPublicKey(withKey, hashed).error().kind(), ErrorKind::kProtocol);

  Message noKey;
  EXPECT_EQ(verifiedPublicKey(noKey, id1).value(), key1) << "taken from the identity peer ID";
  EXPECT_EQ(verifiedPublicKey(noKey, hashed).error().kind(), ErrorKind::kNotFound);
}

}  // namespace
}  // namespace p2p::identify
