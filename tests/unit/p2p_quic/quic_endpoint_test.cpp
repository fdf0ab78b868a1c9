// The endpoint's batched sends: whatever the batch, every datagram arrives whole and in order
// (the kernel refuses one segmentation message of too many datagrams or too many bytes).
#include "p2p/net/quic_endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

namespace p2p::net {
namespace {

TEST(QuicEndpoint, BatchesOfAnySizeArriveAsTheirDatagrams) {
  struct Case {
    std::string name;
    size_t segment;
    size_t total;
  };
  // The byte limit bites before the count limit at 44 * 1489 = 65516 bytes, above the 65507 that
  // an IPv4 UDP datagram can carry, though that is just 44 datagrams.
  const Case cases[] = {
      {"one message", 1452, 45 * 1452 + 100},
      {"more bytes than one datagram may carry", 1489, 44 * 1489},
      {"exactly 64 KiB", 1024, 64 * 1024},
      {"more datagrams than one message may have", 1200, 70 * 1200 + 7},
  };
  asio::io_context io;
  const Udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto ep = QuicEndpoint::open(io.get_executor(), loopback, false);
  ASSERT_TRUE(ep) << ep.error().message();
  Udp::socket sink(io, loopback);
  // The whole batch is sent before the first read, so the socket must be able to queue it.
  sink.set_option(Udp::socket::receive_buffer_size(4 << 20));
  sink.non_blocking(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.total);
    // i * 7 alone repeats every 256 bytes, which would make 1024-byte datagrams identical and hide
    // a swap; i / 997 shifts the pattern.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 997);
    ASSERT_TRUE((*ep)->trySendBatch(sink.local_endpoint(), data, c.segment));
    Bytes got;
    Bytes buf(65536);
    size_t datagrams = 0;
    for (;;) {
      boost::system::error_code ec;
      const size_t n = sink.receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      EXPECT_TRUE(n == c.segment || got.size() + n == c.total) << n;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      ++datagrams;
    }
    // Rounds up to count a short last datagram: 84007 bytes in segments of 1200 make 71, the last
    // of 7 bytes.
    EXPECT_EQ(datagrams, (c.total + c.segment - 1) / c.segment);
    EXPECT_TRUE(got == data);
  }
}

}  // namespace
}  // namespace p2p::net
