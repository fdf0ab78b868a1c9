// The node's NAT helpers: the AutoNAT client that decides the node's reachability (its
// verdicts reach the network watch loop as reachability events), the AutoNAT server when
// asked for, and the gateway port mapper. None of them runs in local-only mode.
#pragma once

#include <memory>
#include <mutex>

#include "core/connectivity/portmap.hpp"
#include "p2p/autonat/client.hpp"
#include "p2p/autonat/server.hpp"

namespace core {

struct NodeNat {
  std::shared_ptr<p2p::autonat::Client> client;
  std::shared_ptr<p2p::autonat::Server> server;
  // Set once at start, closed at the node's close; read from the address filter.
  std::mutex mapperMu;
  std::unique_ptr<PortMapper> mapper;
};

}  // namespace core
