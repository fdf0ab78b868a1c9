/*
 * Fixes the exact bytes of the pairing messages and of the proof that both devices must compute
 * alike. toJSON and fromJSON convert between structs and JSON, writePairMessage and
 * readPairMessage carry that JSON in a frame with a four-byte length, and pairProof ties a code
 * and a nonce to two peer IDs. Expected values are literal texts and digests, so any change that
 * would stop two devices understanding each other shows up here.
 */
#include "core/pairing/pair_messages.hpp"

#include <gtest/gtest.h>

#include "p2p/base/encoding.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/test_keys.hpp"

namespace core {
namespace {

using testsupport::peerFromSeedByte;

// Counts up from zero, so the nonce is the same on each run and the digests below can be fixed
// values.
p2p::Bytes seq(size_t n) {
  p2p::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Hello and response write each key even when it is empty, with Caps as null. The result leaves
// out its empty fields and keeps only OK in any case.
TEST(PairMessages, EncodeKeysInOrderWithEmptyRules) {
  // Byte fields travel as padded standard base64: 1, 2, 3 becomes AQID, and a lone 1 becomes AQ==.
  pairHello hello{{1, 2, 3}, "Mac", "1.2", "orvella", "app", {"clip_receipt", "collab_sync"}};
  pairResp resp{{0xff}, {0xfe, 0xfd}, "", "", "pylon", "app2", {}};
  pairResult full{true, "Desk", "4.2", "pylon", "app3", {"clip_receipt"}};
  struct Case {
    const char* name;
    // The ordered type keeps keys as they were inserted, where the plain json type would sort them
    // and put AppID first.
    nlohmann::ordered_json got;
    std::string want;
  } cases[] = {
      {"hello", toJSON(hello),
       R"({"Nonce":"AQID","Name":"Mac","Version":"1.2","Product":"orvella","AppID":"app",)"
       R"("Caps":["clip_receipt","collab_sync"]})"},
      {"hello without caps writes null", toJSON(pairHello{{1}, "", "", "", "", {}}),
       R"({"Nonce":"AQ==","Name":"","Version":"","Product":"","AppID":"","Caps":null})"},
      {"response writes every key", toJSON(resp),
       R"({"Proof":"/w==","Nonce":"/v0=","Name":"","Version":"","Product":"pylon",)"
       R"("AppID":"app2","Caps":null})"},
      {"finish", toJSON(pairFinish{{0, 0, 0, 0}}), R"({"Proof":"AAAAAA=="})"},
      {"failed result is OK alone", toJSON(pairResult{}), R"({"OK":false})"},
      {"result", toJSON(full),
       R"({"OK":true,"Name":"Desk","Version":"4.2","Product":"pylon","AppID":"app3",)"
       R"("Caps":["clip_receipt"]})"},
      {"result omits each empty field", toJSON(pairResult{true, "", "4.2", "", "", {}}),
       R"({"OK":true,"Version":"4.2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.dump(), c.want);
  }
}

TEST(PairMessages, DecodeIgnoresUnknownAndRefusesWrongTypes) {
  pairHello h;
  ASSERT_TRUE(fromJSON(
      nlohmann::json::parse(R"({"Nonce":"AQID","Name":"n","Extra":{"x":1},"Caps":null})"), h));
  // The unknown Extra is skipped, the absent Version stays empty, and a null Caps reads as an
  // empty list.
  EXPECT_EQ(h.Nonce, (p2p::Bytes{1, 2, 3}));
  EXPECT_EQ(h.Name, "n");
  EXPECT_TRUE(h.Version.empty());
  EXPECT_TRUE(h.Caps.empty());

  pairResult r;
  ASSERT_TRUE(fromJSON(nlohmann::json::parse(R"({"OK":true,"Caps":["a","b"]})"), r));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Caps, (std::vector<std::string>{"a", "b"}));

  // A wrong type is an error and is never converted. Base64 must be padded and in the standard
  // alphabet, so AQ without its == is refused, and so is -_8=, which that alphabet writes as +/8=.
  struct Case {
    const char* name;
    const char* json;
  } bad[] = {
      {"nonce not text", R"({"Nonce":5})"},
      {"nonce unpadded", R"({"Nonce":"AQ"})"},
      {"nonce url alphabet", R"({"Nonce":"-_8="})"},
      {"caps not a list of text", R"({"Nonce":"AQ==","Caps":[1]})"},
      {"not an object", R"([1,2])"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    pairHello out;
    auto st = fromJSON(nlohmann::json::parse(c.json), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), p2p::ErrorKind::kProtocol);
  }
  pairResult wrongOK;
  EXPECT_FALSE(fromJSON(nlohmann::json::parse(R"({"OK":"true"})"), wrongOK));
}

TEST(PairMessages, FramesKeepKeyOrderAndRoundTrip) {
  testsupport::MemoryWriter w;
  // A host name that is not UTF-8 must not make the message unwritable.
  pairHello sent{seq(24), "bad\xff", "1.0", "orvella", "id", {"clip_receipt"}};
  // The byte 0xff can't occur in UTF-8, so it is written as the replacement character, the three
  // bytes EF BF BD. The reader gets that form back and not the original byte.
  ASSERT_TRUE(writePairMessage(w, sent));
  const std::string payload(w.data().begin() + 4, w.data().end());
  ASSERT_EQ(w.data().size(), payload.size() + 4);
  // The length is big-endian and this payload is shorter than 256 bytes, so the last of the four
  // prefix bytes holds all of it.
  EXPECT_EQ(w.data()[3], payload.size());
  EXPECT_EQ(payload, R"({"Nonce":")" + p2p::base64Encode(sent.Nonce) +
                         "\",\"Name\":\"bad\xef\xbf\xbd\",\"Version\":\"1.0\",\"Product\":"
                         "\"orvella\",\"AppID\":\"id\",\"Caps\":[\"clip_receipt\"]}");

  testsupport::MemoryReader r(w.data());
  pairHello got;
  ASSERT_TRUE(readPairMessage(r, got));
  EXPECT_EQ(got.Nonce, sent.Nonce);
  EXPECT_EQ(got.Name, "bad\xef\xbf\xbd");
  EXPECT_EQ(got.Caps, sent.Caps);
}

TEST(PairProof, KnownAnswerAndBinding) {
  const p2p::PeerId a = peerFromSeedByte(1);
  const p2p::PeerId b = peerFromSeedByte(2);
  // The vector was computed independently from the two IDs' binary multihashes.
  ASSERT_EQ(a.toBase58(), "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp");
  ASSERT_EQ(b.toBase58(), "12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD");
  const p2p::Bytes nonce = seq(24);
  // The code goes in without its dashes. The order of the IDs matters: the same code and nonce
  // with a and b swapped give a different digest, so a proof for one direction doesn't serve for
  // the other.
  const p2p::Bytes ab = pairProof("7K3MQ9XWTR2A", nonce, a, b);
  EXPECT_EQ(p2p::hexEncode(ab), "b7c54db53d13d7976e20c7c6327766c2425d3ab07b9be007935c87c7bb26734c");
  EXPECT_EQ(p2p::hexEncode(pairProof("7K3MQ9XWTR2A", nonce, b, a)),
            "7fae12bfbb3fdebc1c8f213d9d9cee17cdb26cdb85649da6fefff8d33f43f3e9");

  EXPECT_TRUE(proofsEqual(ab, pairProof("7K3MQ9XWTR2A", nonce, a, b)));
  EXPECT_FALSE(proofsEqual(ab, pairProof("7K3MQ9XWTR2B", nonce, a, b)));
  // A prefix of the right proof is not the proof.
  EXPECT_FALSE(proofsEqual(ab, p2p::BytesView(ab).first(16)));
  // Two empty proofs are equal byte for byte and are still refused, so a missing proof can't match
  // another missing one.
  EXPECT_FALSE(proofsEqual({}, {}));
}

}  // namespace
}  // namespace core
