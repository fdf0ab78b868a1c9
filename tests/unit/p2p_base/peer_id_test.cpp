/*
 * Checks how hashes, content identifiers and peer IDs move between bytes and text, comparing them
 * with fixed vectors and with their own round trips. The layers build on each other: a digest is
 * wrapped in a multihash, a CID adds a version and codec to it, and a peer ID is a multihash of a
 * marshalled public key, either inlined or hashed. Tables of malformed input feed the decoders,
 * which must answer with kInvalidArgument. The tests share no state and can run in any order.
 */
#include "p2p/base/peer_id.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "p2p/base/encoding.hpp"
#include "p2p/base/multihash.hpp"

namespace p2p {
namespace {

// The result is unwrapped without a check, so literals passed here must be well-formed hex.
Bytes hex(std::string_view text) { return hexDecode(text).value(); }

// Takes the first buffer by value and appends to that copy, so a vector shared by several table
// rows, such as sha or good, stays unchanged.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// FIPS 180-2 appendix B.1 and the digest of the empty string.
TEST(Multihash, Sha256MatchesPublishedDigests) {
  EXPECT_EQ(hexEncode(sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The expected bytes are the code 0x12 for sha2-256, the length 0x20 (32), then the digest.
  EXPECT_EQ(sha256Multihash(asBytes("")).encode(),
            hex("1220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Multihash, DecodeAcceptsExactlyOneCanonicalMultihash) {
  const Bytes sha = sha256Multihash(asBytes("x")).encode();
  // Lengths are varints with seven bits per byte, low bits first: 80 01 is 0 + 1 * 128 = 128 and
  // 81 01 is 129, so those two rows sit on either side of the identity limit. The sha2-512 row
  // carries a correct length (0x40 = 64), which leaves the code as the reason to refuse it.
  struct Case {
    std::string_view name;
    Bytes input;
    bool ok;
  } cases[] = {
      {"sha2-256", sha, true},
      {"identity", hex("0003616263"), true},
      {"empty identity", hex("0000"), true},
      {"identity at the size limit", concat(hex("008001"), Bytes(128, 7)), true},
      {"identity over the size limit", concat(hex("008101"), Bytes(129, 7)), false},
      {"sha2-256 of 31 bytes", concat(hex("121f"), Bytes(31, 7)), false},
      {"sha2-256 of 33 bytes", concat(hex("1221"), Bytes(33, 7)), false},
      {"unsupported code (sha2-512)", concat(hex("1340"), Bytes(64, 7)), false},
      {"digest truncated", Bytes(sha.begin(), sha.end() - 1), false},
      {"trailing byte", concat(sha, hex("00")), false},
      {"length not minimal", hex("00800061"), false},
      {"huge length", hex("00ffffffffffffffff7f"), false},
      {"empty", {}, false},
      {"code only", hex("12"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mh = Multihash::decode(c.input);
    // Must be an ASSERT: the branches below read the value or the error, and going on with the
    // wrong one would access a result that is not there.
    ASSERT_EQ(mh.has_value(), c.ok);
    if (c.ok) {
      // Encoding back to the same bytes shows that nothing was dropped or normalised while
      // decoding.
      EXPECT_EQ(mh->encode(), c.input);
    } else {
      EXPECT_TRUE(mh.error().is(ErrorKind::kInvalidArgument));
    }
  }
}

TEST(Cid, EncodesPublishedRawBlockCid) {
  // The well-known CIDv1 of an empty raw block.
  const Cid cid{kCodecRaw, sha256Multihash(asBytes(""))};
  EXPECT_EQ(cid.toString(), "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
  EXPECT_EQ(Cid::parse(cid.toString()).value(), cid);
  // The multibase prefix announces the letter case: 'B' goes with upper-case letters, and the same
  // CID must come out as from the 'b' form.
  EXPECT_EQ(Cid::parse("BAFKREIHDWDCEFGH4DQKJV67UZCMW7OJEE6XEDZDETOJUZJEVTENXQUVYKU").value(), cid);
  EXPECT_EQ(Cid::decode(cid.encode()).value(), cid);
}

TEST(Cid, RejectsOtherVersionsBasesAndMalformedText) {
  // Starts with the one-byte version, so the version rows drop the first byte and put 00 or 02 in
  // its place, leaving codec and multihash intact.
  const Bytes good = Cid{kCodecRaw, sha256Multihash(asBytes(""))}.encode();
  const std::string text = Cid{kCodecRaw, sha256Multihash(asBytes(""))}.toString();
  struct Case {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"prefix only", "b"},
      {"base58btc multibase", "z" + base58Encode(good)},
      {"hex multibase", "f" + hexEncode(good)},
      {"upper-case letters after 'b'",
       "bAFKREIHDWDCEFGH4DQKJV67UZCMW7OJEE6XEDZDETOJUZJEVTENXQUVYKU"},
      {"lower-case letters after 'B'",
       "Bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku"},
      {"padded", text + "======"},
      {"truncated", text.substr(0, text.size() - 2)},
      {"version 0 byte", "b" + base32Encode(concat(hex("00"), Bytes(good.begin() + 1, good.end())),
                                            Base32Case::kLower)},
      {"version 2", "b" + base32Encode(concat(hex("02"), Bytes(good.begin() + 1, good.end())),
                                       Base32Case::kLower)},
      {"bare multihash (CIDv0 bytes)",
       "b" + base32Encode(sha256Multihash(asBytes("")).encode(), Base32Case::kLower)},
      {"very long", "b" + std::string(10000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cid = Cid::parse(c.text);
    // Stops the test before error() is called on a successful result.
    ASSERT_FALSE(cid);
    EXPECT_TRUE(cid.error().is(ErrorKind::kInvalidArgument));
  }
}

// Seeds, public keys and peer IDs: RFC 8032 test 1 and two fixed seeds whose IDs other
// parts of the system rely on.
TEST(PeerId, Ed25519KeysGiveInlinedIds) {
  struct Case {
    std::string_view seed, pub, id;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001",
       "4cb5abf6ad79fbf5abbccafcc269d85cd2651ed4b885b5869f241aedf0a5ba29",
       "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp"},
      {"0000000000000000000000000000000000000000000000000000000000000002",
       "7422b9887598068e32c4448a949adb290d0f4e35b9e01b0ee5f1a1e600fe2674",
       "12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD"},
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto key = PrivateKey::fromSeed(hex(c.seed));
    ASSERT_TRUE(key);
    // Compared before the ID, so a key derivation mismatch shows up separately from an ID encoding
    // mismatch.
    EXPECT_EQ(hexEncode(key->publicKey().data()), c.pub);

    const PeerId id = PeerId::fromPublicKey(key->publicKey());
    EXPECT_EQ(id.toBase58(), c.id);
    // 00 is the identity code and 0x24 is 36: four bytes of key type and length framing plus the
    // 32-byte Ed25519 key.
    EXPECT_EQ(id.bytes(), concat(hex("0024"), key->publicKey().marshal()));
    EXPECT_EQ(id.extractPublicKey().value(), key->publicKey());

    EXPECT_EQ(PeerId::parse(c.id).value(), id);
    EXPECT_EQ(PeerId::fromBytes(id.bytes()).value(), id);
    const std::string cid = id.toCid();
    // Version 1 and the libp2p-key codec 0x72 fix the first 15 bits, 00000 00101 11001, which
    // base32 writes as "afz" after the 'b' prefix.
    EXPECT_TRUE(cid.starts_with("bafz")) << cid;
    EXPECT_EQ(PeerId::parse(cid).value(), id);
  }
}

TEST(PeerId, ParsesHashedIdsInBothTextForms) {
  // The libp2p peer-ids spec's examples of one sha2-256 peer ID in both forms.
  auto legacy = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(legacy) << legacy.error().message();
  auto cid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error().message();
  // Both texts carry the same multihash, so the ID must not remember which form it was parsed
  // from.
  EXPECT_EQ(*legacy, *cid);
  EXPECT_EQ(legacy->toBase58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(legacy->toCid(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  // A digest cannot be turned back into its key. The ID itself is valid, hence kNotFound and not
  // kInvalidArgument.
  EXPECT_TRUE(legacy->extractPublicKey().error().is(ErrorKind::kNotFound));
}

TEST(PeerId, KeyEncodingLongerThan42BytesIsHashed) {
  // The peer-ids spec's ECDSA public key vector (95 bytes) and its secp256k1 one (37 bytes).
  const Bytes ecdsa = hex(
      "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83"
      "abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034"
      "e9f77c409e62");
  const PeerId hashed = PeerId::fromPublicKey(PublicKey::unmarshal(ecdsa).value());
  // The hash covers the whole marshalled key, including its type and length framing, not just the
  // raw key data.
  EXPECT_EQ(hashed.bytes(), sha256Multihash(ecdsa).encode());
  EXPECT_TRUE(hashed.toBase58().starts_with("Qm"));
  EXPECT_EQ(PeerId::parse(hashed.toBase58()).value(), hashed);

  // Four framing bytes plus a 33-byte compressed point make 37, within the 42-byte limit, so the
  // key is inlined.
  const Bytes secp =
      hex("08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99");
  const PeerId inlined = PeerId::fromPublicKey(PublicKey::unmarshal(secp).value());
  EXPECT_EQ(inlined.bytes(), identityMultihash(secp).encode());
  EXPECT_EQ(PeerId::parse(inlined.toBase58()).value(), inlined);
}

TEST(PeerId, FromBytesRejectsWhatIsNotAPeerId) {
  const Bytes key = PrivateKey::fromSeed(Bytes(32, 1)).value().publicKey().marshal();
  // An RSA-typed key of 39 bytes encodes to 43 bytes: always hashed, never inlined.
  const Bytes longKey = PublicKey(KeyType::kRsa, Bytes(39, 1)).marshal();
  // Guards the table row below: 39 key bytes plus 4 of framing is one over the limit of 42. With a
  // shorter encoding the row would no longer test that limit.
  ASSERT_EQ(longKey.size(), 43u);
  struct Case {
    std::string_view name;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"inlined bytes that are not a key", identityMultihash(asBytes("not a key")).encode()},
      {"inlined key encoding longer than 42 bytes", identityMultihash(longKey).encode()},
      {"inlined key with trailing byte", concat(identityMultihash(key).encode(), hex("00"))},
      {"sha2-256 digest too short", concat(hex("121f"), Bytes(31, 1))},
      {"sha2-512 multihash", concat(hex("1340"), Bytes(64, 1))},
      {"CID instead of multihash", Cid{kCodecLibp2pKey, identityMultihash(key)}.encode()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = PeerId::fromBytes(c.input);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().is(ErrorKind::kInvalidArgument));
  }
}

TEST(PeerId, ParseRejectsMalformedText) {
  const PeerId id = PeerId::fromPublicKey(PrivateKey::fromSeed(Bytes(32, 1)).value().publicKey());
  const std::string b58 = id.toBase58();
  const std::string cid = id.toCid();
  // Wraps the very multihash of a valid ID, so the codec is the only thing wrong with this CID.
  const std::string rawCid = Cid{kCodecRaw, Multihash::decode(id.bytes()).value()}.toString();
  // Most rows damage a valid ID in one place. '0' is not in the base58 alphabet and replaces one
  // character, keeping the length. The appended '1' is the digit zero, which multiplies the
  // encoded number by 58.
  struct Case {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no known prefix", "zQmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"base58 truncated", b58.substr(0, b58.size() - 1)},
      {"base58 extended", b58 + "1"},
      {"base58 with a character outside the alphabet", b58.substr(0, 10) + "0" + b58.substr(11)},
      {"Qm prefix but too short", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5"},
      {"CID with the raw codec", rawCid},
      {"CID truncated", cid.substr(0, cid.size() - 1)},
      {"surrounding space", " " + b58},
      {"very long", "1" + std::string(5000, '2')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PeerId::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is(ErrorKind::kInvalidArgument));
  }
}

TEST(PeerId, OrderingAndHashFollowBytes) {
  const PeerId a = PeerId::parse("12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp").value();
  const PeerId b = PeerId::parse("12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD").value();
  EXPECT_FALSE(PeerId().valid());
  EXPECT_TRUE(a.valid());
  EXPECT_NE(a, b);
  // Compares the two orderings with each other, so the test does not depend on which ID is
  // smaller.
  EXPECT_EQ(a < b, a.bytes() < b.bytes());
  // The third element is a again, read from its CID form. It collapses into the first only if
  // equality and hash both agree, which leaves two entries.
  std::unordered_set<PeerId> set{a, b, PeerId::parse(a.toCid()).value()};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace p2p
