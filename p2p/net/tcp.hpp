// TCP transport: dialling and listening on /ip4|ip6/.../tcp/PORT multiaddrs, and the
// AsyncStream over a connected socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "p2p/base/multiaddr.hpp"
#include "p2p/net/async_stream.hpp"

namespace p2p::net {

using Tcp = asio::ip::tcp;

// /ip4/A/tcp/P or /ip6/A/tcp/P (anything after the port, such as /p2p/ID, is ignored);
// nullopt for other addresses. IPv6 zones are not supported.
std::optional<Tcp::endpoint> tcpEndpointOf(const Multiaddr& addr);
Multiaddr multiaddrOf(const Tcp::endpoint& ep);

class TcpStream final : public AsyncStream {
 public:
  explicit TcpStream(Tcp::socket socket);
  ~TcpStream() override;

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Status> waitReadable() override;
  bool readableNow() const override;
  Task<Status> write(BytesView data) override;
  Task<Status> closeWrite() override;
  void close() override;
  asio::any_io_executor executor() const override { return ex_; }

  const Multiaddr& localAddr() const { return local_; }
  const Multiaddr& remoteAddr() const { return remote_; }

 private:
  Tcp::socket socket_;
  asio::any_io_executor ex_;
  bool readable_ = false;  // waitReadable completed and no read followed yet
  Multiaddr local_;
  Multiaddr remote_;
};

// Connects within `timeout`.
Task<Result<std::unique_ptr<TcpStream>>> tcpDial(const Multiaddr& addr, Clock::duration timeout);
// Connects from local port `localPort` (the listen port, shared with SO_REUSEADDR and
// SO_REUSEPORT), so that a NAT maps the connection as it maps the listener's: the TCP
// simultaneous open of a hole punch.
Task<Result<std::unique_ptr<TcpStream>>> tcpDialFrom(const Multiaddr& addr, uint16_t localPort,
                                                     Clock::duration timeout);

class TcpListener {
 public:
  // Binds and listens; port 0 picks a free port. IPv6 listeners are v6-only so that an
  // IPv4 listener on the same port can coexist.
  static Result<std::unique_ptr<TcpListener>> listen(asio::any_io_executor ex,
                                                     const Multiaddr& addr);
  Task<Result<std::unique_ptr<TcpStream>>> accept();
  void close();
  const Multiaddr& localAddr() const { return local_; }

 private:
  explicit TcpListener(Tcp::acceptor acceptor);
  Tcp::acceptor acceptor_;
  Multiaddr local_;
};

}  // namespace p2p::net
