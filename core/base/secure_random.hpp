// The system's secure random source (OpenSSL's generator, seeded by the kernel).
// Thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace core {

p2p::Status secureRandom(std::span<uint8_t> out);
p2p::Result<p2p::Bytes> secureRandomBytes(size_t n);

}  // namespace core
