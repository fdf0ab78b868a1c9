// The addresses an internet lookup found for a device, each once, with where they came
// from ("dht:3", "broker:2").
//
// A plain value, used by one thread.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/base/format.hpp"
#include "core/wire/connection.hpp"
#include "p2p/base/multiaddr.hpp"

namespace core {

struct resolvedAddrs {
  using Filter = std::function<bool(const p2p::Multiaddr&)>;

  std::vector<p2p::Multiaddr> addrs;
  std::vector<std::string> sources;
  std::set<std::string> taken;

  // Takes the dialable addresses of `list` that pass `filter` and were not taken before;
  // credits `label` with how many it took.
  void add(std::string_view label, std::span<const p2p::Multiaddr> list, const Filter& filter) {
    int n = 0;
    for (const auto& a : list) {
      if (a.empty() || !remoteDialable(a) || (filter && !filter(a))) continue;
      if (!taken.insert(a.toString()).second) continue;
      addrs.push_back(a);
      n++;
    }
    if (n > 0) sources.push_back(formatf("%s:%d", label, n));
  }

  // The labels joined with "+", or "none".
  std::string sourcesText() const {
    if (sources.empty()) return "none";
    std::string out;
    for (const auto& s : sources) {
      if (!out.empty()) out += '+';
      out += s;
    }
    return out;
  }
};

}  // namespace core
