#include "tests/support/node_fixture.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pylon-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

core::NodeOptions loopbackNodeOptions() {
  core::NodeOptions o;
  o.localOnly = true;
  o.mdns = false;
  o.listenAddrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.hostName = "test-host";
  // A closed port on this machine: a test that turns local-only off never reaches the
  // maker's broker, and the broker counts as not answering unless the test runs one.
  o.rendezvousURL = "http://127.0.0.1:9";
  // No bootstrap peers: a test that turns local-only off gets a DHT that knows no one, never
  // the public one. Tests of the DHT give their own peers.
  o.dhtBootstrap = std::vector<std::string>{};
  return o;
}

TestNode::TestNode(core::NodeOptions opts, const std::string& product) {
  restart(std::move(opts), product);
}

void TestNode::restart(core::NodeOptions opts, const std::string& product) {
  if (node) {
    (void)node->Close();
    node.reset();
  }
  auto n = core::Node::NewNode(dir.path() + "/state", std::move(opts));
  if (!n) throw std::runtime_error("NewNode: " + n.error().message());
  node = std::move(*n);
  node->SetVersion("4.20.57");
  node->SetProduct(product);
}

p2p::Status connectNodes(core::Node& from, core::Node& to) {
  auto [ctx, cancel] = core::Context::background().withTimeout(std::chrono::seconds(10));
  auto st = from.Connect(ctx, to.ID(), to.host().listenAddrs());
  cancel();
  return st;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testsupport
