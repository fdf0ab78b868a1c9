/*
 * Opens, accepts and wraps TCP sockets as coroutines that hand socket errors back as values. A
 * dial or a listen first turns the multiaddr into an endpoint and then prepares a socket; a
 * connected one ends up in a TcpStream, which makes it non-blocking and records both addresses.
 * Reads have two paths joined by the flag readable_: waitReadable sets it, and the next non-empty
 * readSome clears it and tries the socket directly before falling back to an asynchronous read.
 * tcpDialFrom binds the port a listener already holds, so both must set the same port-sharing
 * options.
 */
#include "p2p/net/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "p2p/net/ip_component.hpp"
#include "p2p/net/timeout.hpp"

namespace p2p::net {
namespace {

// Completions deliver their error code as the first tuple element instead of throwing it, so each
// co_await below has to check it.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// End of stream and cancellation get kinds of their own, so callers can tell them from socket
// failures. Other codes keep their number under the system category, where they compare equal to
// std::errc conditions; the retry loop in TcpTransport::punch depends on that for refused and
// reset connections.
Error ioError(const boost::system::error_code& ec, std::string_view what) {
  if (ec == asio::error::eof) return Error(ErrorKind::kEndOfStream, "EOF");
  if (ec == asio::error::operation_aborted) {
    return Error(ErrorKind::kCancelled, std::string(what) + ": operation cancelled");
  }
  return Error::fromCode(std::error_code(ec.value(), std::system_category()), what);
}

}  // namespace

std::optional<Tcp::endpoint> tcpEndpointOf(const Multiaddr& addr) {
  const auto comps = addr.components();
  // The size test on the port value guards the two byte reads below.
  if (comps.size() < 2 || comps[1].code != proto::kTcp || comps[1].value.size() != 2) {
    return std::nullopt;
  }
  // High byte first: the bytes 0x0F 0xA1 give 15 * 256 + 161 = 4001.
  const uint16_t port = static_cast<uint16_t>(comps[1].value[0] << 8 | comps[1].value[1]);
  auto ip = ipOfComponent(comps[0]);
  if (!ip) return std::nullopt;
  return Tcp::endpoint(*ip, port);
}

Multiaddr multiaddrOf(const Tcp::endpoint& ep) {
  return Multiaddr::fromComponents(
      {ipComponentOf(ep.address()), portComponent(proto::kTcp, "tcp", ep.port())});
}

// ex_ reads the executor from socket_, which works because socket_ is declared first and so is
// already initialised.
TcpStream::TcpStream(Tcp::socket socket) : socket_(std::move(socket)), ex_(socket_.get_executor()) {
  boost::system::error_code ec;
  // Without this, small writes could be held back until earlier data is acknowledged.
  socket_.set_option(Tcp::no_delay(true), ec);
  // Reads after waitReadable are synchronous and must not block.
  socket_.non_blocking(true, ec);
  // The lookups can fail when the peer has already gone; the address then stays
  // default-constructed and the stream is built all the same.
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = multiaddrOf(l);
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = multiaddrOf(r);
}

TcpStream::~TcpStream() { close(); }

Task<Result<size_t>> TcpStream::readSome(std::span<uint8_t> buf) {
  // Returns before readable_ is touched, so an empty read does not use up the result of a wait.
  // For a non-empty buffer, 0 means end of stream.
  if (buf.empty()) co_return size_t{0};
  if (std::exchange(readable_, false)) {
    // Just after waitReadable the bytes are there: take them at once instead of going
    // through the reactor a second time. The wait yielded, so other work was not starved.
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return size_t{0};
    // would_block means nothing was there after all, so control falls through to the asynchronous
    // read, which waits.
    if (ec != asio::error::would_block) co_return fail(ioError(ec, "read"));
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return fail(ioError(ec, "read"));
  co_return n;
}

Task<Status> TcpStream::waitReadable() {
  // Completes at once (after one trip through the reactor) when bytes are already queued.
  auto [ec] = co_await socket_.async_wait(Tcp::socket::wait_read, kUse);
  if (ec) co_return fail(ioError(ec, "wait for data"));
  readable_ = true;
  co_return Status{};
}

bool TcpStream::readableNow() const {
  boost::system::error_code ec;
  // On an error available gives 0, so a closed socket counts as not readable; so does an end of
  // stream with no bytes queued.
  return socket_.available(ec) > 0;
}

Task<Status> TcpStream::write(BytesView data) {
  // async_write continues until all of data is out or an error occurs, so n needs no check. The
  // buffer only refers to data, which must stay valid until then.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kUse);
  (void)n;
  if (ec) co_return fail(ioError(ec, "write"));
  co_return Status{};
}

Task<Status> TcpStream::closeWrite() {
  boost::system::error_code ec;
  socket_.shutdown(Tcp::socket::shutdown_send, ec);
  // A connection that is already gone has no write side left to close, so that counts as success.
  if (ec && ec != asio::error::not_connected) co_return fail(ioError(ec, "close write"));
  co_return Status{};
}

void TcpStream::close() {
  boost::system::error_code ec;
  // Makes a repeated call harmless, as when the destructor follows an explicit close. Closing also
  // cancels pending operations, which then report kCancelled.
  if (socket_.is_open()) {
    socket_.shutdown(Tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
}

Task<Result<std::unique_ptr<TcpStream>>> tcpDial(const Multiaddr& addr, Clock::duration timeout) {
  auto ep = tcpEndpointOf(addr);
  if (!ep) co_return fail(ErrorKind::kInvalidArgument, "not a TCP address: " + addr.toString());
  auto ex = co_await asio::this_coro::executor;
  // Captures nothing: coroutine parameters are copied into the coroutine's frame, while captures
  // would stay in the lambda object.
  auto connect = [](asio::any_io_executor ex,
                    Tcp::endpoint ep) -> Task<Result<std::unique_ptr<TcpStream>>> {
    Tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(ep, kUse);
    if (ec)
      co_return fail(
          ioError(ec, "dial tcp " + ep.address().to_string() + ":" + std::to_string(ep.port())));
    co_return std::make_unique<TcpStream>(std::move(s));
  };
  // withTimeout takes only a view of this text, so the string is kept in this frame until the wait
  // ends.
  const std::string what = "dial " + addr.toString();
  co_return co_await withTimeout(connect(ex, *ep), timeout, what);
}

Task<Result<std::unique_ptr<TcpStream>>> tcpDialFrom(const Multiaddr& addr, uint16_t localPort,
                                                     Clock::duration timeout) {
  auto ep = tcpEndpointOf(addr);
  if (!ep) co_return fail(ErrorKind::kInvalidArgument, "not a TCP address: " + addr.toString());
  auto ex = co_await asio::this_coro::executor;
  auto connect = [](asio::any_io_executor ex, Tcp::endpoint ep,
                    uint16_t port) -> Task<Result<std::unique_ptr<TcpStream>>> {
    Tcp::socket s(ex);
    boost::system::error_code ec;
    s.open(ep.protocol(), ec);
    // Both options must be set before bind, which would otherwise find the port in use by the
    // listener. Each step runs only if the one before succeeded, so ec keeps the first failure.
    if (!ec) s.set_option(Tcp::socket::reuse_address(true), ec);
    if (!ec) s.set_option(ReusePort(true), ec);
    // Protocol and port alone mean the wildcard address of the target's family; the system picks
    // the source address on connect.
    if (!ec) s.bind(Tcp::endpoint(ep.protocol(), port), ec);
    if (ec) co_return fail(ioError(ec, "bind port " + std::to_string(port)));
    auto [cec] = co_await s.async_connect(ep, kUse);
    if (cec)
      co_return fail(
          ioError(cec, "punch tcp " + ep.address().to_string() + ":" + std::to_string(ep.port())));
    co_return std::make_unique<TcpStream>(std::move(s));
  };
  co_return co_await withTimeout(connect(ex, *ep, localPort), timeout, "punch " + addr.toString());
}

TcpListener::TcpListener(Tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
  boost::system::error_code ec;
  // Read back from the bound acceptor, so that after a listen on port 0 this holds the port
  // actually chosen.
  auto l = acceptor_.local_endpoint(ec);
  if (!ec) local_ = multiaddrOf(l);
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(asio::any_io_executor ex,
                                                         const Multiaddr& addr) {
  auto ep = tcpEndpointOf(addr);
  if (!ep) return fail(ErrorKind::kInvalidArgument, "not a TCP address: " + addr.toString());
  Tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(Tcp::acceptor::reuse_address(true), ec);
  // Hole punches dial from this port (tcpDialFrom).
  if (!ec) acc.set_option(ReusePort(true), ec);
  // Has to come between open and bind, and applies to IPv6 sockets only.
  if (!ec && ep->address().is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ioError(ec, "listen " + addr.toString()));
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(acc)));
}

Task<Result<std::unique_ptr<TcpStream>>> TcpListener::accept() {
  auto [ec, s] = co_await acceptor_.async_accept(kUse);
  if (ec) co_return fail(ioError(ec, "accept"));
  co_return std::make_unique<TcpStream>(std::move(s));
}

void TcpListener::close() {
  boost::system::error_code ec;
  // A pending accept completes with kCancelled.
  acceptor_.close(ec);
}

}  // namespace p2p::net
