// The records of file offers and transfers as the node and its observers see them: an offer
// held in memory, what offering a file hands back, and the progress of a clipboard frame or a
// file fetch. Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "p2p/base/peer_id.hpp"

namespace core {

using p2p::PeerId;

// Progress of a clipboard frame or a file fetch, for the transfer observer.
struct TransferProgress {
  PeerId Peer;
  std::string Name;
  std::string Dir;  // "send" or "receive"
  int64_t Sent = 0;
  int64_t Total = 0;
  bool Done = false;
  bool OK = false;
};

// A file or folder offered for fetching.
struct offeredFile {
  std::string path;
  std::string name;
  int64_t size = 0;
  bool isDir = false;
  std::chrono::system_clock::time_point at;
};

// What OfferFile hands back.
struct OfferInfo {
  std::string id;
  std::string name;
  int64_t size = 0;
  bool isDir = false;
};

}  // namespace core
