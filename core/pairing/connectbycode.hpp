// Connect by code: finding the device that shows a connecting code and pairing with it.
// This holds the pure parts: the outcome record of a search, classifying pairing errors,
// and the sentences that tell the user why no device could be paired. The search itself
// is the node's (connect_code.cpp).
//
// All functions are pure and thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

// Failure kinds of a connect-by-code attempt, for the UI.
inline constexpr std::string_view kFailWrongCode = "wrong-code";
inline constexpr std::string_view kFailUnreachable = "unreachable";

// The outcome of one connect-by-code search.
struct ConnectByCodeResult {
  p2p::PeerId peer;   // the device that paired
  std::string name;   // its name
  std::string kind;   // on failure kFailWrongCode, kFailUnreachable or empty
  std::string error;  // on failure the sentence shown to the user; empty on success
  bool ok() const { return error.empty(); }
};

// Receives the progress lines of a search ("connect-by-code: ..."), one at a time.
using ConnectProgressFn = std::function<void(const std::string& line)>;

// The sentence shown when no candidate paired, chosen by what the search saw: the three
// flags of the search and the last pairing and dial error texts.
std::string pairFailureMessage(bool anyCandidate, bool wrongCode, bool unreachable,
                               std::string_view lastPairErr, std::string_view lastDialErr);

// Advice for a device that was found but could not be reached, from the error text.
std::string reachHint(std::string_view errText);

// " (the connection reported: <trimmed text>)", or empty for blank text.
std::string quoted(std::string_view errText);

// "[none]", or "[N: lan=.. public=.. circuit=..] addr addr ..." for progress lines.
std::string addrSummary(const std::vector<p2p::Multiaddr>& addrs);

// The connection under a pairing went away (the pairing is worth one retry).
bool isDroppedConnection(const p2p::Error& err);

// The other device refused our proof: the two codes differ.
bool isProofRejection(const p2p::Error& err);

}  // namespace core
