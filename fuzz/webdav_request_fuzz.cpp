// Feeds arbitrary bytes to the WebDAV server as one connection's request stream, against a
// small read-write share and a read-only one. Every request method, header and body the
// bytes spell reaches the real handlers and the real file system. Nothing may crash, what
// the server writes starts with a status line, and every XML document it answers with is
// well-formed, whatever names the requests gave the files they created.
//
// fuzz/webdav_request_fuzz.dict holds the protocol's words for longer runs (-dict=).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/webdav/http_text.hpp"
#include "core/webdav/server.hpp"
#include "core/webdav/xml.hpp"
#include "fuzz/webdav_fuzz_support.hpp"

namespace {

using webdavfuzz::check;

// Checks each XML body the server sends. A complete response (as opposed to a streamed
// file) reaches the writer in one gathered write, status line and fields, then the body.
class CheckingWriter : public p2p::Writer {
 public:
  p2p::Status writeAllGather(std::span<const p2p::BytesView> parts) override {
    std::string whole;
    for (const auto& p : parts) whole.append(reinterpret_cast<const char*>(p.data()), p.size());
    return writeAll(p2p::asBytes(whole));
  }

  p2p::Status writeAll(p2p::BytesView data) override {
    const std::string_view w(reinterpret_cast<const char*>(data.data()), data.size());
    check(started_ || w.starts_with("HTTP/1.1 "));
    started_ = true;
    if (w.starts_with("HTTP/1.1 ")) {
      const size_t end = w.find("\r\n\r\n");
      if (end != std::string_view::npos && isXml(w.substr(0, end + 2)) && end + 4 < w.size()) {
        check(core::webdav::XmlDocument::parse(w.substr(end + 4)).has_value());
      }
    }
    return {};
  }

 private:
  static bool isXml(std::string_view head) {
    constexpr std::string_view kField = "\r\ncontent-type: application/xml";
    for (size_t i = 0; i + kField.size() <= head.size(); ++i) {
      if (core::webdav::equalsIgnoreCase(head.substr(i, kField.size()), kField)) return true;
    }
    return false;
  }

  bool started_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto shares = webdavfuzz::FuzzShares::instance().reset();
  // Most inputs arrive at once; one in four byte by byte and one in four in odd pieces, so
  // requests and bodies also end up split at every place.
  const size_t chunk = size % 4 == 1 ? 1 : size % 4 == 2 ? 7 : size + 1;
  webdavfuzz::InputReader reader(p2p::BytesView(data, size), chunk);
  CheckingWriter writer;
  size_t reported = 0;
  core::webdav::Hooks hooks;
  hooks.onFailure = [&reported](std::string_view method, std::string_view path,
                                const p2p::Error& err) {
    // Touches every byte, so a view that outlived its request shows up under ASan.
    for (char c : method) reported += static_cast<unsigned char>(c);
    for (char c : path) reported += static_cast<unsigned char>(c);
    reported += err.message().size();
  };
  (void)core::webdav::serveConnection(reader, writer, std::move(shares), hooks);
  return 0;
}
