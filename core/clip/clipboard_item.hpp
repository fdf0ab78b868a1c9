// The clipboard records exchanged between paired devices: one ClipboardItem per transfer,
// holding text, an image or a list of files and folders.
//
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p2p/base/bytes.hpp"

namespace core {

// One entry of a "files" item. An entry with an id and no data is a shadow entry: its
// content is offered separately and fetched by the receiver; any other entry carries
// its content inline.
struct ClipFile {
  std::string name;    // file or folder name, no path
  bool isDir = false;  // a folder; its inline data is then a zip archive of the folder
  p2p::Bytes data;     // the content, inline
  std::string id;      // offer id of a shadow entry
  int64_t size = 0;    // size in bytes of a shadow entry's offered file
};

struct ClipboardItem {
  std::string kind;  // "text", "image" or "files"
  std::string text;  // the text of a text item
  p2p::Bytes data;   // the PNG image of an image item
  std::vector<ClipFile> files;
  std::string from;      // the sender's device name
  std::string corrID;    // correlation id for log lines (12 lower-case hex characters)
  int64_t unix = 0;      // creation time in Unix seconds, when the producer sets one
  std::string fromPeer;  // set on receipt to the sender's peer ID (base58); never sent
};

}  // namespace core
