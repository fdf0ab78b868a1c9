// The control frames of the collaborative-sync protocol and the records some of them
// carry in their payload. This program only answers the protocol, so the codec reads
// every field but the node interprets few of them.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "p2p/base/error.hpp"

namespace core {

// Frame types.
inline constexpr std::string_view kSyncBye = "bye";
inline constexpr std::string_view kSyncDone = "done";
inline constexpr std::string_view kSyncPush = "push";
inline constexpr std::string_view kSyncDelete = "delete";
inline constexpr std::string_view kSyncManifestReq = "manifest-req";
inline constexpr std::string_view kSyncLockAcquire = "lock-acquire";
inline constexpr std::string_view kSyncLockRelease = "lock-release";
inline constexpr std::string_view kSyncShareRequest = "share-request";
inline constexpr std::string_view kSyncShareResult = "share-result";
inline constexpr std::string_view kSyncShareAck = "share-ack";

// One control frame. JSON keys: "t", "root", "excl", "entries", "more", "rel", "size",
// "mtime", "clock", "payload"; all but "t" are omitted when empty, false or zero.
struct syncCtl {
  std::string Type;
  std::string Root;
  std::vector<std::string> Excludes;
  // The manifest page, kept as the JSON array it arrived as (null when absent).
  nlohmann::json Entries;
  bool More = false;
  std::string Rel;
  // For "push": the number of raw content bytes that follow the frame.
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t Clock = 0;
  // The embedded record of lock and share frames, as raw JSON (null when absent).
  nlohmann::json Payload;
};

struct LockMsg {
  std::string pairId, rel, by;
};

struct ShareRequest {
  std::string pairId, fromName, sourceRoot, name;
  int64_t sizeBytes = 0;
  int fileCount = 0;
  std::string direction;
  std::vector<std::string> excludes;
  bool propagateDeletes = false;
  int64_t createdUnix = 0;
};

struct ShareResult {
  std::string pairId;
  bool granted = false;
  std::string boundRoot, direction, byName;  // each omitted when empty
};

nlohmann::ordered_json syncCtlJSON(const syncCtl& f);
// Errors (kProtocol): a field of the wrong type, "entries" that is not an array.
p2p::Result<syncCtl> parseSyncCtl(const nlohmann::json& message);

nlohmann::ordered_json lockMsgJSON(const LockMsg& m);
nlohmann::ordered_json shareRequestJSON(const ShareRequest& r);
nlohmann::ordered_json shareResultJSON(const ShareResult& r);

// Decode a frame's payload. A missing or null payload is an error, as is a field of the
// wrong type. An empty "pairId" is not checked here.
p2p::Result<LockMsg> parseLockMsg(const nlohmann::json& payload);
p2p::Result<ShareRequest> parseShareRequest(const nlohmann::json& payload);
p2p::Result<ShareResult> parseShareResult(const nlohmann::json& payload);

}  // namespace core
