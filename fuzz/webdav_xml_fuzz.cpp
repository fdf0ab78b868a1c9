// Feeds arbitrary bytes to the WebDAV XML readers: as a document on its own, and as the
// body of the requests that carry XML (PROPFIND, PROPPATCH, LOCK) on one connection to a
// small share, followed by requests that echo what the body left behind (dead properties,
// lock owners) after COPY and MOVE. Every XML document the server answers with must be
// well-formed, every request must get its answer, and a parsed element serialized on its
// own must read back to the same serialization.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/webdav/keep_mod_time.hpp"
#include "core/webdav/server.hpp"
#include "core/webdav/xml.hpp"
#include "fuzz/webdav_fuzz_support.hpp"

namespace {

namespace http = boost::beast::http;
using core::webdav::XmlDocument;
using webdavfuzz::check;

constexpr int64_t kMaxUnix = 4102444800;

std::string request(std::string_view head, std::string_view body) {
  std::string r(head);
  r += "Host: fuzz\r\nContent-Type: application/xml; charset=utf-8\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\n\r\n";
  r += body;
  return r;
}

// The statuses of the responses in `out`, which must be a sequence of complete responses;
// the XML bodies among them must parse.
std::vector<unsigned> checkResponses(std::string_view out) {
  std::vector<unsigned> statuses;
  while (!out.empty()) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    boost::system::error_code ec;
    while (!p.is_done() && !out.empty()) {
      const size_t n = p.put(boost::asio::buffer(out.data(), out.size()), ec);
      out.remove_prefix(n);
      if (ec == http::error::need_more && n > 0) ec = {};
      if (ec || n == 0) break;
    }
    check(!ec && p.is_done());
    const auto& res = p.get();
    statuses.push_back(res.result_int());
    if (res[http::field::content_type].starts_with("application/xml") && !res.body().empty()) {
      check(XmlDocument::parse(res.body()).has_value());
    }
  }
  return statuses;
}

void document(std::string_view text) {
  auto doc = XmlDocument::parse(text);
  if (!doc) return;
  const std::string once = core::webdav::serializeElement(doc->root());
  auto again = XmlDocument::parse(once);
  check(again.has_value());
  check(core::webdav::serializeElement(again->root()) == once);
}

void connection(std::string_view body) {
  const std::string propname =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>";
  const std::string lockdiscovery =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/>"
      "<D:displayname/></D:prop></D:propfind>";
  const std::vector<std::string> requests = {
      request("PROPFIND /rw/ HTTP/1.1\r\nDepth: 1\r\n", body),
      request("PROPFIND / HTTP/1.1\r\nDepth: 0\r\n", body),
      request("PROPPATCH /rw/notes.txt HTTP/1.1\r\n", body),
      request("PROPPATCH /rw/docs HTTP/1.1\r\n", body),
      request("PROPFIND /rw/notes.txt HTTP/1.1\r\nDepth: 0\r\n", ""),
      request("PROPFIND /rw/docs HTTP/1.1\r\nDepth: 1\r\n", propname),
      request("LOCK /rw/new.txt HTTP/1.1\r\nDepth: 0\r\nTimeout: Second-600\r\n", body),
      request("LOCK /rw/docs HTTP/1.1\r\nTimeout: Infinite, Second-4100000000\r\n", body),
      request("PROPFIND /rw/ HTTP/1.1\r\nDepth: 1\r\n", lockdiscovery),
      request("COPY /rw/notes.txt HTTP/1.1\r\nDestination: /rw/copy.txt\r\n", ""),
      request("MOVE /rw/copy.txt HTTP/1.1\r\nDestination: http://fuzz/rw/moved%20here.txt\r\n",
              ""),
      request("PROPFIND /rw/moved%20here.txt HTTP/1.1\r\nDepth: 0\r\n", ""),
  };
  std::string stream;
  for (const auto& r : requests) stream += r;
  auto shares = webdavfuzz::FuzzShares::instance().reset();
  webdavfuzz::InputReader reader(p2p::asBytes(stream), stream.size());
  webdavfuzz::OutputWriter writer;
  (void)core::webdav::serveConnection(reader, writer, std::move(shares));
  check(checkResponses(writer.data()).size() == requests.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  document(text);
  if (auto when = core::webdav::lastModifiedFromPropPatch(text)) {
    check(*when >= 1 && *when <= kMaxUnix);
  }
  if (auto when = core::webdav::parseUnix(text)) check(*when >= 1 && *when <= kMaxUnix);
  connection(text);
  return 0;
}
