#include "core/webdav/http_exchange.hpp"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <ctime>
#include <utility>

#include "core/webdav/http_text.hpp"

namespace core::webdav {

namespace http = boost::beast::http;
using p2p::ErrorKind;

Exchange::Exchange(BeastStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                   std::string path)
    : stream_(stream), buffer_(buffer), parser_(parser), path_(std::move(path)) {
  const auto& req = parser_.get();
  expectContinue_ =
      req.version() >= 11 && equalsIgnoreCase(trimHttpSpace(req[http::field::expect]), "100-continue");
  close_ = !req.keep_alive();
}

std::string_view Exchange::method() const { return parser_.get().method_string(); }

std::string_view Exchange::header(std::string_view name) const { return parser_.get()[name]; }

bool Exchange::hasHeader(std::string_view name) const {
  return parser_.get().find(name) != parser_.get().end();
}

bool Exchange::hasBody() const {
  const auto length = parser_.content_length();
  return parser_.chunked() || (length && *length > 0);
}

p2p::Error Exchange::streamError(std::string_view what, const boost::system::error_code& ec) {
  if (stream_.lastError()) return stream_.lastError()->withContext(what);
  return p2p::Error(ErrorKind::kProtocol, std::string(what) + ": " + ec.message());
}

p2p::Result<size_t> Exchange::readBody(std::span<uint8_t> buf) {
  if (broken_) return p2p::fail(ErrorKind::kUnavailable, "connection failed");
  if (parser_.is_done() || buf.empty()) return 0;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!stream_.write(p2p::asBytes("HTTP/1.1 100 Continue\r\n\r\n"))) {
      broken_ = true;
      return p2p::fail(streamError("writing 100 Continue", {}));
    }
  }
  auto& body = parser_.get().body();
  body.data = buf.data();
  body.size = buf.size();
  boost::system::error_code ec;
  http::read(stream_, buffer_, parser_, ec);
  if (ec == http::error::need_buffer) ec = {};
  const size_t n = buf.size() - body.size;
  body.data = nullptr;
  body.size = 0;
  if (ec) {
    broken_ = true;
    return p2p::fail(streamError("reading the request body", ec));
  }
  return n;
}

p2p::Result<std::string> Exchange::readAllBody(size_t limit) {
  if (body_) return *body_;
  const auto length = parser_.content_length();
  if (length && *length > limit) {
    body_ = p2p::fail(ErrorKind::kResourceLimit, "request body too large");
    return *body_;
  }
  std::string out;
  uint8_t chunk[16 * 1024];
  for (;;) {
    auto n = readBody(chunk);
    if (!n) {
      body_ = p2p::fail(n.error());
      return *body_;
    }
    if (*n == 0) break;
    if (out.size() + *n > limit) {
      body_ = p2p::fail(ErrorKind::kResourceLimit, "request body too large");
      return *body_;
    }
    out.append(reinterpret_cast<const char*>(chunk), *n);
  }
  body_ = std::move(out);
  return *body_;
}

void Exchange::addHeader(std::string name, std::string value) {
  extra_.emplace_back(std::move(name), std::move(value));
}

bool Exchange::drainBody(uint64_t limit) {
  // The client waits for "100 Continue" before sending the body; asking for a body that
  // will be thrown away makes no sense, so the connection ends instead.
  if (expectContinue_ && !continueSent_) return false;
  if (auto left = parser_.content_length_remaining(); left && *left > limit) return false;
  uint8_t scratch[16 * 1024];
  uint64_t total = 0;
  while (total <= limit) {
    auto n = readBody(scratch);
    if (!n) return false;
    if (*n == 0) return true;
    total += *n;
  }
  return false;
}

p2p::Status Exchange::writeHead(const Response& r, uint64_t contentLength, std::string_view body) {
  if (responded_) return p2p::fail(ErrorKind::kInternal, "response already sent");
  responded_ = true;
  status_ = r.status;
  if (!parser_.is_done() && !broken_ && !drainBody(kDrainLimit)) close_ = true;
  if (broken_) return p2p::fail(ErrorKind::kUnavailable, "connection failed");
  if (beforeRespond_) std::exchange(beforeRespond_, nullptr)(r.status);

  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(r.status);
  head += ' ';
  head += http::obsolete_reason(http::int_to_status(r.status));
  head += "\r\nDate: ";
  appendHttpDate(head, static_cast<int64_t>(std::time(nullptr)));
  head += "\r\n";
  auto addField = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  for (const auto& [name, value] : r.headers) addField(name, value);
  for (const auto& [name, value] : extra_) addField(name, value);
  // A 204 carries no body and, by RFC 9110, no Content-Length either.
  if (r.status != 204 && r.status != 304) addField("Content-Length", std::to_string(contentLength));
  if (close_) addField("Connection", "close");
  head += "\r\n";
  const p2p::BytesView parts[] = {p2p::asBytes(head), p2p::asBytes(body)};
  if (auto st = stream_.writeGather(parts); !st) {
    broken_ = true;
    return st;
  }
  return {};
}

p2p::Status Exchange::respond(const Response& r) {
  return writeHead(r, r.body.size(), r.body);
}

p2p::Status Exchange::respondHead(const Response& r, uint64_t contentLength,
                                  std::string_view firstBytes) {
  return writeHead(r, contentLength, firstBytes);
}

p2p::Status Exchange::writeBody(p2p::BytesView data) {
  if (broken_) return p2p::fail(ErrorKind::kUnavailable, "connection failed");
  auto st = stream_.write(data);
  if (!st) broken_ = true;
  return st;
}

p2p::Status Exchange::finish() {
  if (!responded_ && !broken_) {
    Response r(500);
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.body = "internal server error\n";
    return respond(r);
  }
  return {};
}

}  // namespace core::webdav
