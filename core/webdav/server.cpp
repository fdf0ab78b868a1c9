#include "core/webdav/server.hpp"

#include <boost/beast/http/read.hpp>
#include <cstring>
#include <memory>
#include <span>

#include "core/webdav/beast_stream.hpp"
#include "core/webdav/dav_handler.hpp"
#include "core/webdav/http_exchange.hpp"
#include "core/webdav/http_text.hpp"
#include "core/webdav/keep_mod_time.hpp"
#include "core/webdav/pylon_dav.hpp"

namespace core::webdav {

namespace {

namespace http = boost::beast::http;
using p2p::ErrorKind;

// Request line plus headers; large enough for long If headers and paths.
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr size_t kReadBuffer = 256 * 1024;

// Reads ahead in large pieces. The HTTP parser asks for at most 64 KiB at a time, and on a p2p
// stream every read is a trip to the network thread that costs more than copying the bytes
// once more; so reads are taken kReadAhead at a time and handed out from here. Reads as large
// as that go straight through.
class ReadAhead : public p2p::Reader {
 public:
  static constexpr size_t kReadAhead = 512 * 1024;

  explicit ReadAhead(p2p::Reader& in) : in_(in) {}

  p2p::Result<size_t> readSome(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ == len_) {
      if (buf.size() >= kReadAhead) return in_.readSome(buf);
      if (!data_) data_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
      auto n = in_.readSome(std::span<uint8_t>(data_.get(), kReadAhead));
      if (!n || *n == 0) return n;
      pos_ = 0;
      len_ = *n;
    }
    const size_t k = std::min(buf.size(), len_ - pos_);
    std::memcpy(buf.data(), data_.get() + pos_, k);
    pos_ += k;
    return k;
  }

  // Frees the buffer when nothing waits in it (between requests, so that an idle connection
  // holds none).
  void release() {
    if (pos_ == len_) data_.reset();
  }

 private:
  p2p::Reader& in_;
  std::unique_ptr<uint8_t[]> data_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Answers a request that could not be parsed, then the connection ends.
void rejectRequest(BeastStream& stream, unsigned status) {
  const std::string text = std::to_string(status) + " " +
                           std::string(http::obsolete_reason(http::int_to_status(status)));
  std::string msg = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                    "Content-Length: " + std::to_string(text.size() + 1) +
                    "\r\nConnection: close\r\n\r\n" + text + "\n";
  stream.write(p2p::asBytes(msg));
}

p2p::Error errorForStatus(unsigned status) {
  const std::string text = std::to_string(status) + " " +
                           std::string(http::obsolete_reason(http::int_to_status(status)));
  ErrorKind kind = ErrorKind::kInternal;
  if (status == 404) kind = ErrorKind::kNotFound;
  if (status == 403) kind = ErrorKind::kPermissionDenied;
  if (status == 423) kind = ErrorKind::kUnavailable;
  if (status == 400 || status == 412 || status == 415 || status == 416) {
    kind = ErrorKind::kInvalidArgument;
  }
  return p2p::Error(kind, text);
}

}  // namespace

p2p::Status serveConnection(p2p::Reader& reader, p2p::Writer& writer,
                            std::vector<SharedFolder> shares, Hooks hooks,
                            std::shared_ptr<DavState> state) {
  ReadAhead input(reader);
  BeastStream stream(input, writer);
  boost::beast::flat_buffer buffer;
  // Beast sizes each read by the buffer's free capacity (at least 512 bytes): room for
  // large reads keeps uploads from crawling in small pieces.
  buffer.reserve(kReadBuffer);
  pylonDAV fs(std::move(shares));
  if (!state) state = std::make_shared<DavState>();
  davHandler dav(fs, state->locks, state->props);

  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // bodies are streamed, never held whole
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec == http::error::end_of_stream) return {};
    if (ec) {
      if (stream.lastError()) return p2p::fail(stream.lastError()->withContext("webdav"));
      const bool tooLarge = ec == http::error::header_limit;
      rejectRequest(stream, tooLarge ? 431 : 400);
      return p2p::fail(ErrorKind::kProtocol, "webdav: bad request: " + ec.message());
    }

    auto path = targetPath(parser.get().target());
    Exchange ex(stream, buffer, parser, path ? std::move(*path) : std::string());
    if (path) {
      davKeepModTime(ex, dav, fs);
    } else {
      ex.noteError(p2p::Error(ErrorKind::kInvalidArgument, "bad request target"));
      ex.respond(Response(400));
    }
    ex.finish();

    if (hooks.onFailure && (ex.status() >= 400 || ex.error())) {
      hooks.onFailure(ex.method(), ex.path(),
                      ex.error() ? *ex.error() : errorForStatus(ex.status()));
    }
    if (ex.broken()) {
      if (stream.lastError()) return p2p::fail(stream.lastError()->withContext("webdav"));
      return p2p::fail(ex.error() ? *ex.error()
                                  : p2p::Error(ErrorKind::kProtocol, "webdav: connection aborted"));
    }
    if (!ex.keepAlive()) return {};
    input.release();
  }
}

}  // namespace core::webdav
