#include "core/updatesig/archive_sig.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "core/base/build_settings.hpp"
#include "p2p/base/encoding.hpp"

namespace core::updatesig {

using p2p::ErrorKind;

p2p::Result<Digest> sha256File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return p2p::fail(ErrorKind::kNotFound, "cannot read " + path.filename().string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return p2p::fail(ErrorKind::kInternal, "SHA-256 unavailable");
  }
  std::array<char, 1 << 16> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return p2p::fail(ErrorKind::kInternal, "cannot read " + path.filename().string());
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d.data(), &n) != 1 || n != d.size()) {
    return p2p::fail(ErrorKind::kInternal, "SHA-256 failed");
  }
  return d;
}

p2p::Bytes archiveMessage(const Digest& digest) {
  p2p::Bytes m(build::kArchiveSigLabel.begin(), build::kArchiveSigLabel.end());
  m.insert(m.end(), digest.begin(), digest.end());
  return m;
}

p2p::Status VerifyArchive(const std::filesystem::path& archive, std::span<const VerifyKey> keys) {
  std::filesystem::path sigPath = archive;
  sigPath += std::string(kArchiveSigSuffix);
  std::string sig;
  {
    std::ifstream in(sigPath, std::ios::binary);
    if (in) {
      sig.resize(kMaxSigFile + 1);
      in.read(sig.data(), static_cast<std::streamsize>(sig.size()));
      sig.resize(static_cast<size_t>(in.gcount()));
    }
  }
  if (sig.find_first_not_of(" \t\r\n") == std::string::npos) {
    return p2p::fail(refusal("the release archive is not signed"));
  }
  if (sig.size() > kMaxSigFile) return p2p::fail(refusal("update signature unreadable"));
  auto digest = sha256File(archive);
  if (!digest) return p2p::fail(digest.error());
  return verifySignature(archiveMessage(*digest), sig, keys);
}

p2p::Result<std::string> SignArchive(const p2p::PrivateKey& key,
                                     const std::filesystem::path& archive) {
  auto digest = sha256File(archive);
  if (!digest) return p2p::fail(digest.error());
  auto sig = key.sign(archiveMessage(*digest));
  if (!sig) return p2p::fail(sig.error());
  VerifyKey pub{};
  const auto& raw = key.publicKey().data();
  if (raw.size() != pub.size()) return p2p::fail(ErrorKind::kInvalidArgument, "not an Ed25519 key");
  std::copy(raw.begin(), raw.end(), pub.begin());
  return "ed25519; kid=" + KeyID(pub) +
         "; sig=" + p2p::base64Encode(*sig, p2p::Base64Alphabet::kUrl, /*pad=*/false);
}

}  // namespace core::updatesig
