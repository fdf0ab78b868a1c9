// A loopback HTTP server for broker client tests: it answers every request with one canned
// response (or, when told to stall, with nothing until it is destroyed) and records the
// requests it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Serves fixed bytes on a loopback port, one connection at a time, from a thread of its own. The
// constructor binds and learns the port before it starts the thread; run() then accepts, reads one
// request, stores it under mu_ and answers or stalls. The stop_ flag ends the polling and stalling
// loops.
class CannedServer {
 public:
  explicit CannedServer(std::string response, bool stall = false)
      : response_(std::move(response)), stall_(stall) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port was left at 0, so the system picked a free one; it has to be read back for url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CannedServer() {
    // The thread must have ended before the socket it polls is closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // An HTTP/1.1 response with this status and body.
  static std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void run() {
    while (waitReadable(fd_)) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Stays npos until the blank line is seen, then becomes the full request length: a 60-byte
      // head with Content-Length 5 gives 65.
      size_t want = std::string::npos;
      while (req.size() < want && waitReadable(c)) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        if (auto end = req.find("\r\n\r\n");
            end != std::string::npos && want == std::string::npos) {
          want = end + 4;
          if (auto cl = req.find("Content-Length: "); cl != std::string::npos && cl < end) {
            want += std::stoul(req.substr(cl + 16));
          }
        }
      }
      {
        // Stored before the answer goes out, so a client that has its response already finds its
        // request here.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      if (stall_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        for (size_t off = 0; off < response_.size();) {
          // MSG_NOSIGNAL turns a client that hung up into an error return instead of a fatal
          // SIGPIPE.
          const ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(c);
    }
  }

  std::string response_;
  bool stall_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testsupport
