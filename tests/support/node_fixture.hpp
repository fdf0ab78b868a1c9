// Real nodes for tests: each on its own temporary state folder, listening on loopback
// only, with a fixed host name. Helpers connect two of them and wait for conditions.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/node/node.hpp"

namespace testsupport {

// A temporary folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Options of a test node: loopback listener, host name "test-host", product "pylon".
core::NodeOptions loopbackNodeOptions();

// A node on its own state folder (or on `stateDir` when given, to test restarts).
struct TestNode {
  TempDir dir;
  std::unique_ptr<core::Node> node;

  explicit TestNode(core::NodeOptions opts = loopbackNodeOptions(),
                    const std::string& product = "pylon");
  // Restarts the node on the same state folder.
  void restart(core::NodeOptions opts = loopbackNodeOptions(),
               const std::string& product = "pylon");
  core::Node* operator->() { return node.get(); }
  core::Node& operator*() { return *node; }
};

// Connects `from` to `to` over loopback; fails the test on error.
p2p::Status connectNodes(core::Node& from, core::Node& to);

// Polls `cond` every 10 ms until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace testsupport
