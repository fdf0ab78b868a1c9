#include "core/base/secure_random.hpp"

#include <openssl/rand.h>

#include <climits>

namespace core {

p2p::Status secureRandom(std::span<uint8_t> out) {
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return p2p::fail(p2p::ErrorKind::kUnavailable, "secure random source failed");
  }
  return {};
}

p2p::Result<p2p::Bytes> secureRandomBytes(size_t n) {
  p2p::Bytes b(n);
  if (auto st = secureRandom(b); !st) return p2p::fail(st.error());
  return b;
}

}  // namespace core
