// One HTTP/1.1 request and its response on a connection: header access, a streaming view
// of the request body, and response writing with the status recorded for the callers.
//
// The body is never buffered whole unless asked for with a limit (readAllBody). When the
// client sent "Expect: 100-continue", "100 Continue" goes out just before the first body read,
// so a request refused early never makes the client send its body.
//
// Thread-safety: none; an exchange lives on the connection's thread for one request.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/webdav/beast_stream.hpp"
#include "p2p/base/error.hpp"

namespace core::webdav {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  Response() = default;
  explicit Response(unsigned s) : status(s) {}
  Response& set(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

class Exchange {
 public:
  // A request body that must be drained before the next request is read is skipped when it
  // is at most this long; a longer one ends the connection after the response instead.
  static constexpr uint64_t kDrainLimit = 1 << 20;

  Exchange(BeastStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
           std::string path);

  std::string_view method() const;
  // The percent-decoded request path.
  const std::string& path() const { return path_; }
  // The header's value, "" when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // True when the request carries a body (non-zero length or chunked).
  bool hasBody() const;

  // The next piece of the body, at most buf.size() bytes; 0 at its end.
  p2p::Result<size_t> readBody(std::span<uint8_t> buf);
  // The whole body, refused with kResourceLimit when longer than `limit`. The result is
  // kept, so later calls return it again.
  p2p::Result<std::string> readAllBody(size_t limit);

  // A header carried into whatever response this exchange sends.
  void addHeader(std::string name, std::string value);
  // Runs with the status just before the response goes out (once), so work that depends on
  // the outcome is done before the client can see the answer.
  void beforeRespond(std::function<void(unsigned status)> f) { beforeRespond_ = std::move(f); }

  // Sends a complete response (Content-Length from the body).
  p2p::Status respond(const Response& r);
  // Sends the status line and headers announcing `contentLength` body bytes, with the first
  // of them if given (one write for a small file); the caller writes the rest with writeBody.
  p2p::Status respondHead(const Response& r, uint64_t contentLength,
                          std::string_view firstBytes = {});
  p2p::Status writeBody(p2p::BytesView data);

  bool responded() const { return responded_; }
  // The status written, 200 until one is.
  unsigned status() const { return status_; }
  // The error behind a failed request, when the handler recorded one.
  const std::optional<p2p::Error>& error() const { return error_; }
  void noteError(p2p::Error e) { error_ = std::move(e); }

  // True when the connection can carry another request after this one.
  bool keepAlive() const { return !close_ && !broken_; }
  // True once reading or writing the connection failed.
  bool broken() const { return broken_; }
  // Ends the connection after this exchange: for a body announced but not delivered.
  void abortConnection() { broken_ = true; }
  // Called after the handler: makes sure a response went out and the body was consumed.
  p2p::Status finish();

 private:
  p2p::Status writeHead(const Response& r, uint64_t contentLength, std::string_view body);
  // Reads and discards the rest of the body, at most `limit` bytes; true when it ended.
  bool drainBody(uint64_t limit);
  p2p::Error streamError(std::string_view what, const boost::system::error_code& ec);

  BeastStream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> extra_;
  std::function<void(unsigned)> beforeRespond_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool responded_ = false;
  bool close_ = false;
  bool broken_ = false;
  unsigned status_ = 200;
  std::optional<p2p::Error> error_;
  std::optional<p2p::Result<std::string>> body_;
};

}  // namespace core::webdav
