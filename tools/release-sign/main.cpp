// pylon-release-sign: signs a release archive for the update path of the app.
//
//   pylon-release-sign KEY.pem ARCHIVE   writes ARCHIVE.sig (see core/updatesig/archive_sig.hpp)
//   pylon-release-sign --public KEY.pem  prints the key's public half as standard base64, the
//                                        form of the build's list of update keys
//
// KEY.pem is an Ed25519 private key in PKCS#8 PEM, as `openssl genpkey -algorithm ed25519`
// writes it. The key never leaves this process; nothing is sent anywhere.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "core/updatesig/archive_sig.hpp"
#include "p2p/base/encoding.hpp"

namespace {

int usage() {
  std::cerr << "usage: pylon-release-sign KEY.pem ARCHIVE\n"
               "       pylon-release-sign --public KEY.pem\n";
  return 2;
}

p2p::Result<p2p::PrivateKey> loadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return p2p::fail(p2p::ErrorKind::kNotFound, "cannot read " + path);
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (pkey == nullptr) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, path + " is not a PEM private key");
  }
  p2p::Bytes seed(32);
  size_t len = seed.size();
  const bool ok = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519 &&
                  EVP_PKEY_get_raw_private_key(pkey, seed.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(pkey);
  if (!ok) return p2p::fail(p2p::ErrorKind::kInvalidArgument, path + " is not an Ed25519 key");
  auto key = p2p::PrivateKey::fromSeed(seed);
  std::fill(seed.begin(), seed.end(), 0);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string first = argv[1];
  const bool pub = first == "--public";
  auto key = loadKey(pub ? argv[2] : first);
  if (!key) {
    std::cerr << "pylon-release-sign: " << key.error().message() << "\n";
    return 1;
  }
  if (pub) {
    std::cout << p2p::base64Encode(key->publicKey().data(), p2p::Base64Alphabet::kStandard, true)
              << "\n";
    return 0;
  }
  const std::string archive = argv[2];
  auto line = core::updatesig::SignArchive(*key, archive);
  if (!line) {
    std::cerr << "pylon-release-sign: " << line.error().message() << "\n";
    return 1;
  }
  std::ofstream out(archive + std::string(core::updatesig::kArchiveSigSuffix), std::ios::trunc);
  out << *line << "\n";
  if (!out.flush()) {
    std::cerr << "pylon-release-sign: cannot write the signature\n";
    return 1;
  }
  return 0;
}
