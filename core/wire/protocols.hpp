// The stream protocols of the node and the capabilities it announces. Stream protocol ids
// are "/orvella/pylon/1.0.0/" followed by the protocol's name.
#pragma once

#include <string_view>

namespace core {

// Stream protocol ids.
inline constexpr std::string_view kProtoPair = "/orvella/pylon/1.0.0/pair";
inline constexpr std::string_view kProtoHeartbeat = "/orvella/pylon/1.0.0/heartbeat";
inline constexpr std::string_view kProtoClipboard = "/orvella/pylon/1.0.0/clipboard";
inline constexpr std::string_view kProtoFileFetch = "/orvella/pylon/1.0.0/filefetch";
inline constexpr std::string_view kProtoSftp = "/orvella/pylon/1.0.0/sftp";
inline constexpr std::string_view kProtoWebdav = "/orvella/pylon/1.0.0/webdav";
inline constexpr std::string_view kProtoSync = "/orvella/pylon/1.0.0/sync";
inline constexpr std::string_view kProtoUpdate = "/orvella/pylon/1.0.0/update";

// The capabilities this node announces in pairing messages and heartbeats.
inline constexpr std::string_view kCapClipReceipt = "clip_receipt";
inline constexpr std::string_view kCapCollabSync = "collab_sync";

}  // namespace core
