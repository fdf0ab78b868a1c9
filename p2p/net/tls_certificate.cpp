/*
 * Makes and checks self-signed X.509 certificates that prove a libp2p identity in TLS. The
 * certificate has a key pair of its own, and an extension in it carries the host's public key with
 * the host's signature over a prefix and the certificate's public key (SPKI), which ties the two
 * keys together. Making one follows a fixed order: set the key, read the SPKI, add the extension,
 * sign. Verifying goes through self-signature, validity window, critical extensions and host
 * signature, and yields a peer id only when all of them pass. GnuTLS does the X.509 work, while a
 * small DER reader and writer handles the extension and finds the signed bytes.
 */
#include "p2p/net/tls_certificate.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

namespace p2p::net::tls {
namespace {

// SEQUENCE is tag number 0x10 with the constructed bit 0x20 set.
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagOctetString = 0x04;
// Far more than any key and signature libp2p uses (RSA 4096 included); bounds what a peer can
// make us hold.
constexpr size_t kMaxField = 8192;

// For faults in the certificate itself, hence kProtocol; gnutlsFail reports failures of our own
// GnuTLS calls as kInternal.
tl::unexpected<Error> bad(std::string what) {
  return fail(ErrorKind::kProtocol, "peer certificate: " + std::move(what));
}

tl::unexpected<Error> gnutlsFail(std::string_view what, int rc) {
  return fail(ErrorKind::kInternal, std::string(what) + ": " + gnutls_strerror(rc));
}

// One DER element: its tag, its contents, and the whole element (header included).
struct Element {
  uint8_t tag = 0;
  // Both views point into the input given to readElement and are valid only as long as its bytes
  // are.
  BytesView content;
  BytesView whole;
};

// Reads the element at the front of `in` and advances past it. Definite lengths only, in
// their shortest form, at most four length bytes.
std::optional<Element> readElement(BytesView& in) {
  // On failure `in` is left where it was; it moves only once the whole element has been checked.
  if (in.size() < 2) return std::nullopt;
  const uint8_t tag = in[0];
  size_t len = in[1];
  size_t header = 2;
  // Below 0x80 the byte is the length itself. Otherwise its low seven bits say how many length
  // bytes follow.
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    // n == 0 is the indefinite form, which DER does not allow. The limit of four also keeps the
    // shifts below from overflowing len.
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    // For the length bytes 82 01 2C, n is 2, len becomes 0x01 << 8 | 0x2C = 300 and header ends at
    // 4.
    for (size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    // 81 7F is refused because 127 fits in one byte, and 82 00 FF because of its leading zero.
    if (len < 0x80 || (n > 1 && in[2] == 0)) return std::nullopt;  // not the shortest form
    header += n;
  }
  // The checks above ensure header <= in.size(), so the subtraction cannot wrap, as header + len
  // might where size_t has 32 bits.
  if (len > in.size() - header) return std::nullopt;
  Element e{tag, in.subspan(header, len), in.subspan(0, header + len)};
  in = in.subspan(header + len);
  return e;
}

// Writes the shortest length form, the one that readElement accepts.
void appendElement(Bytes& out, uint8_t tag, BytesView content) {
  out.push_back(tag);
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    // Length bytes are collected low byte first and written out in reverse: 300 is stored as 2C 01
    // and goes out as 82 01 2C. Four bytes are enough for contents below 4 GiB.
    uint8_t len[4];
    size_t k = 0;
    for (size_t v = n; v > 0; v >>= 8) len[k++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | k));
    while (k > 0) out.push_back(len[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

// GnuTLS handles with their destructors.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};
struct PubDeleter {
  void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;
using Pub = std::unique_ptr<gnutls_pubkey_st, PubDeleter>;

// Takes ownership of a buffer GnuTLS allocated.
Bytes takeDatum(gnutls_datum_t& d) {
  // The bytes are copied before GnuTLS's buffer is freed, and the pointer is cleared so that the
  // datum no longer refers to freed memory.
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

gnutls_datum_t datumOf(BytesView b) {
  // The datum type has no const pointer, hence the cast; it is used here for inputs only. The
  // datum borrows b's bytes, which must outlive it.
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

// Gives the certificate's public key as DER. makeCertificate and verifyCertificate both take the
// bytes for the host signature from here, so the two sides must keep using the same encoding.
Result<Bytes> spkiOf(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t raw = nullptr;
  if (int rc = gnutls_pubkey_init(&raw); rc < 0) return gnutlsFail("pubkey init", rc);
  // From here on each return frees the handle; raw stays in use as the plain pointer for the C
  // calls.
  Pub pub(raw);
  if (int rc = gnutls_pubkey_import_x509(raw, crt, 0); rc < 0) {
    return bad(std::string("unusable public key: ") + gnutls_strerror(rc));
  }
  gnutls_datum_t out{};
  if (int rc = gnutls_pubkey_export2(raw, GNUTLS_X509_FMT_DER, &out); rc < 0) {
    return bad(std::string("unusable public key: ") + gnutls_strerror(rc));
  }
  return takeDatum(out);
}

// The self-signature: tbsCertificate (the first element of the outer SEQUENCE) signed by
// the certificate's own key with the algorithm it names.
Status checkSelfSignature(gnutls_x509_crt_t crt, BytesView der) {
  BytesView in = der;
  auto outer = readElement(in);
  if (!outer || outer->tag != kTagSequence) return bad("not a DER certificate");
  BytesView body = outer->content;
  auto tbs = readElement(body);
  if (!tbs || tbs->tag != kTagSequence) return bad("not a DER certificate");

  const int algo = gnutls_x509_crt_get_signature_algorithm(crt);
  if (algo < 0 || algo == GNUTLS_SIGN_UNKNOWN) return bad("unknown signature algorithm");
  size_t sigSize = 0;
  int rc = gnutls_x509_crt_get_signature(crt, nullptr, &sigSize);
  // A call without a buffer only asks for the size, so the "buffer too short" error is the
  // expected answer and any other result is a failure. The size is bounded before memory is
  // allocated for it.
  if (rc != GNUTLS_E_SHORT_MEMORY_BUFFER || sigSize == 0 || sigSize > kMaxField) {
    return bad("unreadable signature");
  }
  Bytes sig(sigSize);
  if (gnutls_x509_crt_get_signature(crt, reinterpret_cast<char*>(sig.data()), &sigSize) < 0) {
    return bad("unreadable signature");
  }
  // The second call stored the number of bytes it really wrote.
  sig.resize(sigSize);

  gnutls_pubkey_t raw = nullptr;
  if (rc = gnutls_pubkey_init(&raw); rc < 0) return gnutlsFail("pubkey init", rc);
  Pub pub(raw);
  if (rc = gnutls_pubkey_import_x509(raw, crt, 0); rc < 0) {
    return bad(std::string("unusable public key: ") + gnutls_strerror(rc));
  }
  // The signature covers the tag and length bytes too, so this passes whole and not content.
  const gnutls_datum_t data = datumOf(tbs->whole);
  const gnutls_datum_t sigDatum = datumOf(sig);
  rc = gnutls_pubkey_verify_data2(raw, static_cast<gnutls_sign_algorithm_t>(algo), 0, &data,
                                  &sigDatum);
  if (rc < 0) return bad(std::string("self-signature does not verify: ") + gnutls_strerror(rc));
  return {};
}

// Walks the extensions by index until GnuTLS reports that there are no more, which is the only
// successful way out. X.509 requires refusing a certificate with a critical extension one does not
// understand, and only the libp2p one is understood here; others that are not critical are passed
// over.
Status checkExtensions(gnutls_x509_crt_t crt) {
  for (unsigned i = 0;; ++i) {
    // An OID text too long for this buffer makes the call fail, and the certificate is refused as
    // unreadable.
    char oid[128];
    size_t size = sizeof oid;
    unsigned critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt, i, oid, &size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return {};
    if (rc < 0) return bad("unreadable extension");
    // The reported size may include the terminating zero, which is dropped before the comparison.
    if (critical &&
        std::string_view(oid, size > 0 && oid[size - 1] == 0 ? size - 1 : size) != kExtensionOid) {
      return bad(std::string("unsupported critical extension ") + oid);
    }
  }
}

}  // namespace

// A SEQUENCE of two OCTET STRINGs, key first. The body is built before the outer element because
// its length goes in front: a 36-byte key and a 64-byte signature make 38 + 66 = 104 bytes of
// body, 106 in all.
Bytes encodeSignedKey(const SignedKey& key) {
  Bytes body;
  appendElement(body, kTagOctetString, key.publicKey);
  appendElement(body, kTagOctetString, key.signature);
  Bytes out;
  appendElement(out, kTagSequence, body);
  return out;
}

Result<SignedKey> decodeSignedKey(BytesView der) {
  BytesView in = der;
  auto seq = readElement(in);
  // Bytes after the SEQUENCE are refused here, and bytes after the signature inside it below, so
  // nothing extra can ride along.
  if (!seq || seq->tag != kTagSequence || !in.empty()) return bad("malformed libp2p extension");
  BytesView body = seq->content;
  auto pub = readElement(body);
  // Each readElement moves body on, so the key must be read before the signature.
  auto sig = pub ? readElement(body) : std::nullopt;
  if (!pub || !sig || pub->tag != kTagOctetString || sig->tag != kTagOctetString || !body.empty()) {
    return bad("malformed libp2p extension");
  }
  // Checked on the views, before anything is copied.
  if (pub->content.size() > kMaxField || sig->content.size() > kMaxField) {
    return bad("oversized libp2p extension");
  }
  return SignedKey{Bytes(pub->content.begin(), pub->content.end()),
                   Bytes(sig->content.begin(), sig->content.end())};
}

Result<Bytes> signedKeyExtension(const PrivateKey& host, BytesView spkiDer) {
  // The prefix sets this signature apart from others made with the host key. verifyCertificate
  // rebuilds the same message, prefix first and then SPKI, so a change to one must be made in
  // both.
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spkiDer.begin(), spkiDer.end());
  auto sig = host.sign(msg);
  if (!sig) return fail(sig.error());
  return encodeSignedKey({host.publicKey().marshal(), std::move(*sig)});
}

// The extension maker is called with the SPKI of the new key. If it returns nullopt the
// certificate is made without the libp2p extension; if it returns an error no certificate is made.
Result<Certificate> makeCertificate(const ExtensionMaker& extension) {
  gnutls_x509_privkey_t rawKey = nullptr;
  if (int rc = gnutls_x509_privkey_init(&rawKey); rc < 0) return gnutlsFail("key init", rc);
  Key key(rawKey);
  if (int rc = gnutls_x509_privkey_generate(rawKey, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return gnutlsFail("generating certificate key", rc);
  }
  gnutls_x509_crt_t rawCrt = nullptr;
  if (int rc = gnutls_x509_crt_init(&rawCrt); rc < 0) return gnutlsFail("certificate init", rc);
  Crt crt(rawCrt);

  uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(ErrorKind::kInternal, "random serial");
  // A first byte of 0x80 becomes 0x00 here and 0x01 on the next line. The two fixed bits leave 62
  // random ones.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and no leading zero byte
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Each step runs only while rc is not negative, so the first failure is the one reported.
  // Extensions need version 3.
  int rc = gnutls_x509_crt_set_version(rawCrt, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(rawCrt, serial, sizeof serial);
  // Starting a day in the past lets a peer whose clock runs up to a day behind accept the
  // certificate.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(rawCrt, now - 24 * 3600);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(rawCrt, now + 365 * 24 * 3600);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(rawCrt, rawKey);
  if (rc < 0) return gnutlsFail("building certificate", rc);

  auto spki = spkiOf(rawCrt);
  if (!spki) return fail(spki.error());
  auto ext = extension(*spki);
  if (!ext) return fail(ext.error());
  if (*ext) {
    // The final 1 marks the extension as critical, so a verifier that does not know it has to
    // refuse the certificate. verifyCertificate accepts it with or without that mark.
    rc = gnutls_x509_crt_set_extension_by_oid(rawCrt, std::string(kExtensionOid).c_str(),
                                              (*ext)->data(), (*ext)->size(), 1);
    if (rc < 0) return gnutlsFail("adding libp2p extension", rc);
  }
  // Passing the certificate as its own issuer makes it self-signed. Nothing in it may change
  // afterwards, since the signature covers it all.
  if (rc = gnutls_x509_crt_sign2(rawCrt, rawCrt, rawKey, GNUTLS_DIG_SHA256, 0); rc < 0) {
    return gnutlsFail("signing certificate", rc);
  }
  gnutls_datum_t certOut{};
  gnutls_datum_t keyOut{};
  if (rc = gnutls_x509_crt_export2(rawCrt, GNUTLS_X509_FMT_DER, &certOut); rc < 0) {
    return gnutlsFail("exporting certificate", rc);
  }
  Certificate out;
  // Taken over before the key is exported, so that a failure there does not leak GnuTLS's buffer.
  out.certDer = takeDatum(certOut);
  if (rc = gnutls_x509_privkey_export2(rawKey, GNUTLS_X509_FMT_DER, &keyOut); rc < 0) {
    return gnutlsFail("exporting certificate key", rc);
  }
  out.keyDer = takeDatum(keyOut);
  return out;
}

Result<Certificate> makeCertificate(const PrivateKey& host) {
  // Capturing host by reference is fine because the maker is called only before this function
  // returns.
  ExtensionMaker maker = [&host](BytesView spki) -> Result<std::optional<Bytes>> {
    auto ext = signedKeyExtension(host, spki);
    if (!ext) return fail(ext.error());
    return std::optional<Bytes>(std::move(*ext));
  };
  return makeCertificate(maker);
}

// The id returned is the one the certificate proves; comparing it with an expected peer is left to
// the caller. The validity window is checked against `now`, which the caller supplies.
Result<PeerId> verifyCertificate(BytesView certDer, std::chrono::system_clock::time_point now) {
  gnutls_x509_crt_t rawCrt = nullptr;
  if (int rc = gnutls_x509_crt_init(&rawCrt); rc < 0) return gnutlsFail("certificate init", rc);
  Crt crt(rawCrt);
  const gnutls_datum_t der = datumOf(certDer);
  if (int rc = gnutls_x509_crt_import(rawCrt, &der, GNUTLS_X509_FMT_DER); rc < 0) {
    return bad(std::string("not an X.509 certificate: ") + gnutls_strerror(rc));
  }
  if (auto st = checkSelfSignature(rawCrt, certDer); !st) return fail(st.error());

  const time_t t = std::chrono::system_clock::to_time_t(now);
  const time_t from = gnutls_x509_crt_get_activation_time(rawCrt);
  const time_t until = gnutls_x509_crt_get_expiration_time(rawCrt);
  // GnuTLS reports a failed lookup as -1. Unchecked, a start of -1 would pass for a moment just
  // before 1970 and so for a window already open.
  if (from == static_cast<time_t>(-1) || until == static_cast<time_t>(-1)) {
    return bad("unreadable validity window");
  }
  // Both ends are inclusive: a time equal to `from` or `until` passes.
  if (t < from) return bad("not valid yet");
  if (t > until) return bad("expired");
  if (auto st = checkExtensions(rawCrt); !st) return fail(st.error());

  gnutls_datum_t value{};
  unsigned critical = 0;
  int rc = gnutls_x509_crt_get_extension_by_oid2(rawCrt, std::string(kExtensionOid).c_str(), 0,
                                                 &value, &critical);
  if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return bad("no libp2p public key extension");
  if (rc < 0) return bad("unreadable libp2p extension");
  // Copied and freed at once, so the returns below have nothing to release.
  const Bytes ext = takeDatum(value);
  auto signedKey = decodeSignedKey(ext);
  if (!signedKey) return fail(signedKey.error());
  auto hostKey = PublicKey::unmarshal(signedKey->publicKey);
  if (!hostKey) return bad("libp2p extension key: " + hostKey.error().message());

  // The SPKI comes from the certificate being checked, so an extension copied from another
  // certificate fails: its signature covers a different key.
  auto spki = spkiOf(rawCrt);
  if (!spki) return fail(spki.error());
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki->begin(), spki->end());
  auto ok = hostKey->verify(msg, signedKey->signature);
  // An error means that the check could not be carried out, and false that the signature does not
  // match; both refuse the certificate.
  if (!ok) return bad("libp2p extension: " + ok.error().message());
  if (!*ok) return bad("libp2p extension signature does not verify");
  return PeerId::fromPublicKey(*hostKey);
}

}  // namespace p2p::net::tls
