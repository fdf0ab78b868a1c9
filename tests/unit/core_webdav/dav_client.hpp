// A WebDAV server on its own thread behind an in-memory stream, and a raw HTTP client for it.
//
// Thread-safety: the client side is used by the test thread only.
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/webdav/beast_stream.hpp"
#include "core/webdav/server.hpp"
#include "tests/support/memory_stream.hpp"

namespace davtest {

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

struct Failure {
  std::string method;
  std::string path;
  p2p::Error error;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it goes on the wire; Content-Length is added for a body (and for PUT).
inline std::string request(const std::string& method, const std::string& target,
                           const Headers& headers = {}, const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() || method == "PUT") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

class DavConnection {
 public:
  explicit DavConnection(std::vector<core::SharedFolder> shares,
                         std::shared_ptr<core::webdav::DavState> state = nullptr) {
    auto [c, s] = testsupport::memoryStreamPair();
    client_ = std::move(c);
    server_ = std::move(s);
    core::webdav::Hooks hooks;
    hooks.onFailure = [this](std::string_view m, std::string_view p, const p2p::Error& e) {
      std::lock_guard lk(mu_);
      failures_.push_back({std::string(m), std::string(p), e});
    };
    thread_ = std::thread([this, shares = std::move(shares), hooks, state] {
      result_ = core::webdav::serveConnection(*server_, *server_, shares, hooks, state);
      server_->closeWrite();
    });
  }
  ~DavConnection() {
    client_->closeWrite();
    thread_.join();
  }

  void write(const std::string& raw) { ASSERT_TRUE(client_->writeAll(p2p::asBytes(raw))); }
  void closeWrite() { client_->closeWrite(); }

  // Reads one response (an interim 100 counts as one). `head` for responses to HEAD.
  Reply read(bool head = false) {
    namespace http = boost::beast::http;
    core::webdav::BeastStream bs(*client_, *client_);
    http::response_parser<http::string_body> p;
    p.body_limit(64 << 20);
    p.skip(head);
    boost::system::error_code ec;
    http::read(bs, buffer_, p, ec);
    Reply r;
    if (ec) {
      r.status = 0;
      r.body = "read failed: " + ec.message();
      return r;
    }
    r.status = p.get().result_int();
    for (const auto& f : p.get()) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = std::string(f.value());
    }
    r.body = p.get().body();
    return r;
  }

  Reply send(const std::string& raw, bool head = false) {
    write(raw);
    return read(head);
  }

  // True when the server ended the connection (the client reads the end of the stream).
  bool serverClosed() {
    uint8_t b;
    auto n = client_->readSome({&b, 1});
    return !n || *n == 0;
  }

  std::vector<Failure> failures() {
    std::lock_guard lk(mu_);
    return failures_;
  }

 private:
  std::unique_ptr<testsupport::MemoryStream> client_;
  std::unique_ptr<testsupport::MemoryStream> server_;
  std::thread thread_;
  boost::beast::flat_buffer buffer_;
  std::mutex mu_;
  std::vector<Failure> failures_;
  p2p::Status result_;
};

}  // namespace davtest
