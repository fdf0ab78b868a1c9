// Command-line parsing shared by the pylon-peer commands: flags of the form --name VALUE
// (repeatable) and positional arguments.
#pragma once

#include <signal.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/keys.hpp"

namespace peer_tool {

struct Args {
  std::vector<std::string> positional;
  std::multimap<std::string, std::string> flags;

  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
  bool has(const std::string& name) const { return flags.count(name) > 0; }
};

// Flags listed in `booleans` take no value.
Args parseArgs(int argc, char** argv, int first, const std::vector<std::string>& booleans = {});

// The identity from --seed HEX (an Ed25519 seed, left-padded with zeros) or --key FILE (the
// 68-byte key file, created when missing); a fresh random key otherwise.
p2p::Result<p2p::PrivateKey> identityFrom(const Args& args);

// Blocks SIGINT and SIGTERM in the calling thread and every thread started after it, so
// that the main thread can wait for them with sigwait.
sigset_t blockStopSignals();

}  // namespace peer_tool
