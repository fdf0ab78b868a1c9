// The node's NAT helpers: AutoNAT client and server, and the gateway port mapper.
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"

namespace core {

void Node::startNat() {
  if (opts_.localOnly) return;
  const auto& nat = nat_;
  nat->client = p2p::autonat::Client::start(host_, p2p::autonat::ClientConfig{});
  if (opts_.autonatServer) {
    auto server = p2p::autonat::Server::start(host_, p2p::autonat::ServerConfig{});
    if (server) {
      nat->server = *server;
    } else {
      dlog("autonat: server not started: %s", server.error().message());
    }
  }
  if (opts_.portMap) {
    auto ports = portsToMap(host_->listenAddrs());
    if (!ports.empty()) {
      std::weak_ptr<p2p::Host> weak = host_;
      auto mapper =
          PortMapper::start(std::move(ports), PortMapConfig{}, [weak](std::vector<Multiaddr>) {
            if (auto h = weak.lock()) h->eventBus().emit(p2p::EvtLocalAddressesUpdated{h->addrs()});
          });
      std::lock_guard lock(nat->mapperMu);
      nat->mapper = std::move(mapper);
    }
  }
}

void Node::stopNat() {
  if (nat_->client) nat_->client->stop();
  if (nat_->server) nat_->server->stop();
  std::unique_ptr<PortMapper> mapper;
  {
    std::lock_guard lock(nat_->mapperMu);
    mapper = std::move(nat_->mapper);
  }
  // Outside the lock: the mapper's last address change may be asking for our addresses.
  if (mapper) mapper->close();
}

std::vector<Multiaddr> Node::mappedAddrs() {
  std::lock_guard lock(nat_->mapperMu);
  return nat_->mapper ? nat_->mapper->externalAddrs() : std::vector<Multiaddr>{};
}

}  // namespace core
