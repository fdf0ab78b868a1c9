// What the stream benchmarks share: the AEAD ceiling they compare with, fixed host keys, a
// sink that reads a stream to its end, and one bulk transfer timed until the sink confirmed
// the end.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "p2p/host/host.hpp"

namespace bench {

inline constexpr const char* kSinkProtocol = "/sink/1.0.0";

// One core's encryption rate in bytes per second: `cipher` (an AEAD taking a 12-byte nonce)
// over records of `record` bytes, for about two seconds of the clock. `perCpuSecond`, when
// given, receives the bytes per second of the thread's CPU time instead (the divisor
// `openssl speed` uses unless told -elapsed), which a busy machine changes far less.
inline double aeadCeiling(const EVP_CIPHER* cipher, size_t record, double* perCpuSecond = nullptr) {
  using namespace std::chrono;
  std::vector<uint8_t> key(static_cast<size_t>(EVP_CIPHER_key_length(cipher)), 7), nonce(12, 0),
      in(record, 1), out(record + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  // Look at the clock about every 4 MiB.
  const size_t batch = std::max<size_t>(1, (4u << 20) / record);
  size_t bytes = 0;
  timespec cpu0{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  const auto start = steady_clock::now();
  while (steady_clock::now() - start < seconds(2)) {
    for (size_t i = 0; i < batch; ++i) {
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
      EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + record);
      ++nonce[0];
      bytes += record;
    }
  }
  const double secs = duration<double>(steady_clock::now() - start).count();
  timespec cpu1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  EVP_CIPHER_CTX_free(ctx);
  if (perCpuSecond) {
    *perCpuSecond = bytes / ((cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9);
  }
  return bytes / secs;
}

inline p2p::PrivateKey seededKey(uint8_t b) {
  p2p::Bytes seed(32, 0);
  seed[31] = b;
  return *p2p::PrivateKey::fromSeed(seed);
}

// Reads the stream to its end, then closes its side: the sender's confirmation.
inline p2p::Task<void> sink(p2p::StreamPtr s) {
  p2p::Bytes buf(256 * 1024);
  for (;;) {
    auto r = co_await s->readSome(buf);
    if (!r || *r == 0) break;
  }
  (void)co_await s->closeWrite();
}

// Seconds from the first write of `total` bytes to `peer`'s sink until it confirmed the end.
inline p2p::Task<p2p::Result<double>> sendToSink(std::shared_ptr<p2p::Host> c, p2p::PeerId peer,
                                                 size_t total) {
  using namespace std::chrono;
  std::vector<std::string> protos{kSinkProtocol};
  auto s = co_await c->newStream(peer, std::move(protos));
  if (!s) co_return p2p::fail(s.error());
  p2p::Bytes chunk(256 * 1024, 0x5a);
  const auto start = steady_clock::now();
  for (size_t sent = 0; sent < total; sent += chunk.size()) {
    if (auto st = co_await (*s)->write(chunk); !st) co_return p2p::fail(st.error());
  }
  (void)co_await (*s)->closeWrite();
  p2p::Bytes buf(16);
  for (;;) {
    auto r = co_await (*s)->readSome(buf);
    if (!r || *r == 0) break;
  }
  co_return duration<double>(steady_clock::now() - start).count();
}

}  // namespace bench
