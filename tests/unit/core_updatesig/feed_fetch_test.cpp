#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/base/build_settings.hpp"
#include "core/updatesig/updatesig.hpp"
#include "p2p/base/encoding.hpp"
#include "tests/support/test_keys.hpp"

namespace core::updatesig {
namespace {

using p2p::ErrorKind;
using Clock = std::chrono::steady_clock;

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 that answers every request with
// a fixed response, or never answers at all when the response is empty.
class FakeFeed {
 public:
  explicit FakeFeed(std::string response) : response_(std::move(response)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeFeed() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string requestHead() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  // Waits for `fd` to be readable, giving up when the server stops.
  bool waitReadable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (waitReadable(listener_)) {
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && waitReadable(conn)) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        request_ = head;
      }
      if (response_.empty()) {
        // Hold the connection open, silent, until the test ends.
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        size_t sent = 0;
        while (sent < response_.size()) {
          const ssize_t n =
              ::send(conn, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;  // the client may hang up once it has enough
          sent += static_cast<size_t>(n);
        }
      }
      ::close(conn);
    }
  }

  std::string response_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

std::string httpResponse(int status, const std::string& extraHeaders, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extraHeaders + "\r\n" + body;
}

class FetchTest : public ::testing::Test {
 protected:
  std::string signatureHeader(const std::string& body) const {
    std::string message(build::kUpdateSigLabel);
    message += body;
    const auto sig = signer_.sign(p2p::asBytes(message)).value();
    return std::string(kSignatureHeader) + ": ed25519; kid=" + KeyID(keys_[0]) +
           "; sig=" + p2p::base64Encode(sig, p2p::Base64Alphabet::kUrl, false) + "\r\n";
  }
  // A manifest padded with trailing white space (still valid JSON) to `size` bytes.
  static std::string manifestOfSize(size_t size) {
    std::string body = R"({"version":"9.9.9","notes":"big"})";
    body.resize(std::max(size, body.size()), ' ');
    return body;
  }

  const p2p::PrivateKey signer_ = testsupport::keyFromSeedByte(9);
  std::vector<VerifyKey> keys_ = [this] {
    VerifyKey k{};
    std::copy(signer_.publicKey().data().begin(), signer_.publicKey().data().end(), k.begin());
    return std::vector<VerifyKey>{k};
  }();
};

TEST_F(FetchTest, Responses) {
  const std::string small = manifestOfSize(0);
  const std::string full = manifestOfSize(kMaxBody);
  const std::string over = manifestOfSize(kMaxBody + 1);
  struct Case {
    const char* name;
    std::string response;
    std::string wantErr;  // empty: accepted
    bool refused = false;
  } cases[] = {
      {"signed answer", httpResponse(200, signatureHeader(small), small), ""},
      {"exactly the largest body", httpResponse(200, signatureHeader(full), full), ""},
      {"body cut at the limit", httpResponse(200, signatureHeader(over), over),
       "update refused: update signature does not match (kid \"" + KeyID(keys_[0]) + "\")", true},
      {"not found", httpResponse(404, signatureHeader(small), small), "update check status 404"},
      {"server error without body", httpResponse(503, "", ""), "update check status 503"},
      {"unsigned answer", httpResponse(200, "", small),
       "update refused: update information is not signed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFeed feed(c.response);
    auto m = fetch(Context::background(), feed.address(), keys_);
    EXPECT_TRUE(feed.requestHead().starts_with("GET /api/pylon/latest HTTP/1.1\r\n"))
        << feed.requestHead();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->version, "9.9.9");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.wantErr);
      EXPECT_EQ(isUpdateRefused(m.error()), c.refused);
    }
  }
}

TEST_F(FetchTest, SilentServerEndsWithTheContext) {
  FakeFeed feed("");
  {
    auto [ctx, cancel] = Context::background().withCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel();
    });
    const auto start = Clock::now();
    auto m = fetch(ctx, feed.address(), keys_);
    const auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(ErrorKind::kCancelled)) << m.error().message();
    EXPECT_FALSE(isUpdateRefused(m.error()));
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  {
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    auto m = fetch(ctx, feed.address(), keys_);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(ErrorKind::kTimeout)) << m.error().message();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
}

TEST_F(FetchTest, TransportAndAddressErrorsAreNoRefusal) {
  // A port that was just free: nothing listens there.
  std::string closed;
  {
    FakeFeed gone("x");
    closed = gone.address();
  }
  struct Case {
    const char* name;
    std::string address;
    ErrorKind kind;
  } cases[] = {
      {"connection refused", closed, ErrorKind::kUnavailable},
      // Refused before any connection is tried: plain HTTP only reaches this machine.
      {"plain http to another host", "http://192.0.2.1", ErrorKind::kInvalidArgument},
      {"other scheme", "ftp://127.0.0.1", ErrorKind::kInvalidArgument},
      {"not an address", "", ErrorKind::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = fetch(Context::background(), c.address, keys_);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), c.kind) << m.error().message();
    EXPECT_FALSE(isUpdateRefused(m.error()));
  }
}

}  // namespace
}  // namespace core::updatesig
