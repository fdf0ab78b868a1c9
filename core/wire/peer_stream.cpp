#include "core/wire/peer_stream.hpp"

#include <array>
#include <chrono>

namespace core {

namespace {
// How long close() waits for the peer to end its side, and how much it reads meanwhile.
constexpr auto kCloseLinger = std::chrono::seconds(2);
constexpr size_t kCloseDrainLimit = 256 * 1024;
}  // namespace

void PeerStream::close() {
  if (io_.closeWrite()) {
    io_.setReadDeadline(std::chrono::steady_clock::now() + kCloseLinger);
    std::array<uint8_t, 4096> buf;
    size_t drained = 0;
    while (drained < kCloseDrainLimit) {
      auto n = io_.readSome(buf);
      if (!n || *n == 0) break;
      drained += *n;
    }
  }
  io_.close();
}

}  // namespace core
