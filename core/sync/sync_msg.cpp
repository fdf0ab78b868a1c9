#include "core/sync/sync_msg.hpp"

#include "core/wire/client.hpp"

namespace core {
namespace {

// Stops at the first failing field; reads each field of a record in turn.
class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& message) : message_(message) {}
  template <class T>
  FieldReader& operator()(std::string_view key, T& out) {
    if (ok_) {
      if (auto st = getField(message_, key, out); !st) {
        ok_ = false;
        error_ = st.error();
      }
    }
    return *this;
  }
  bool ok() const { return ok_; }
  const p2p::Error& error() const { return error_; }

 private:
  const nlohmann::json& message_;
  bool ok_ = true;
  p2p::Error error_{p2p::ErrorKind::kInternal, ""};
};

p2p::Status requirePayload(const nlohmann::json& payload) {
  if (payload.is_null()) return p2p::fail(p2p::ErrorKind::kProtocol, "missing payload");
  if (!payload.is_object()) {
    return p2p::fail(p2p::ErrorKind::kProtocol,
                     std::string("payload is ") + payload.type_name() + ", want an object");
  }
  return {};
}

}  // namespace

nlohmann::ordered_json syncCtlJSON(const syncCtl& f) {
  nlohmann::ordered_json j;
  j["t"] = f.Type;
  if (!f.Root.empty()) j["root"] = f.Root;
  if (!f.Excludes.empty()) j["excl"] = f.Excludes;
  if (f.Entries.is_array() && !f.Entries.empty()) j["entries"] = f.Entries;
  if (f.More) j["more"] = true;
  if (!f.Rel.empty()) j["rel"] = f.Rel;
  if (f.Size != 0) j["size"] = f.Size;
  if (f.Mtime != 0) j["mtime"] = f.Mtime;
  if (f.Clock != 0) j["clock"] = f.Clock;
  if (!f.Payload.is_null()) j["payload"] = f.Payload;
  return j;
}

p2p::Result<syncCtl> parseSyncCtl(const nlohmann::json& message) {
  syncCtl f;
  FieldReader r(message);
  r("t", f.Type)("root", f.Root)("excl", f.Excludes)("more", f.More)("rel", f.Rel)("size", f.Size)(
      "mtime", f.Mtime)("clock", f.Clock);
  if (!r.ok()) return p2p::fail(r.error());
  if (message.is_object()) {
    if (auto it = message.find("entries"); it != message.end() && !it->is_null()) {
      if (!it->is_array()) {
        return p2p::fail(p2p::ErrorKind::kProtocol, "json: field \"entries\" is not an array");
      }
      f.Entries = *it;
    }
    if (auto it = message.find("payload"); it != message.end()) f.Payload = *it;
  }
  return f;
}

nlohmann::ordered_json lockMsgJSON(const LockMsg& m) {
  nlohmann::ordered_json j;
  j["pairId"] = m.pairId;
  j["rel"] = m.rel;
  j["by"] = m.by;
  return j;
}

nlohmann::ordered_json shareRequestJSON(const ShareRequest& r) {
  nlohmann::ordered_json j;
  j["pairId"] = r.pairId;
  j["fromName"] = r.fromName;
  j["sourceRoot"] = r.sourceRoot;
  j["name"] = r.name;
  j["sizeBytes"] = r.sizeBytes;
  j["fileCount"] = r.fileCount;
  j["direction"] = r.direction;
  j["excludes"] = r.excludes;
  j["propagateDeletes"] = r.propagateDeletes;
  j["createdUnix"] = r.createdUnix;
  return j;
}

nlohmann::ordered_json shareResultJSON(const ShareResult& r) {
  nlohmann::ordered_json j;
  j["pairId"] = r.pairId;
  j["granted"] = r.granted;
  if (!r.boundRoot.empty()) j["boundRoot"] = r.boundRoot;
  if (!r.direction.empty()) j["direction"] = r.direction;
  if (!r.byName.empty()) j["byName"] = r.byName;
  return j;
}

p2p::Result<LockMsg> parseLockMsg(const nlohmann::json& payload) {
  if (auto st = requirePayload(payload); !st) return p2p::fail(st.error());
  LockMsg m;
  FieldReader r(payload);
  r("pairId", m.pairId)("rel", m.rel)("by", m.by);
  if (!r.ok()) return p2p::fail(r.error());
  return m;
}

p2p::Result<ShareRequest> parseShareRequest(const nlohmann::json& payload) {
  if (auto st = requirePayload(payload); !st) return p2p::fail(st.error());
  ShareRequest m;
  FieldReader r(payload);
  r("pairId", m.pairId)("fromName", m.fromName)("sourceRoot", m.sourceRoot)("name", m.name)(
      "sizeBytes", m.sizeBytes)("fileCount", m.fileCount)("direction", m.direction)(
      "excludes", m.excludes)("propagateDeletes", m.propagateDeletes)("createdUnix", m.createdUnix);
  if (!r.ok()) return p2p::fail(r.error());
  return m;
}

p2p::Result<ShareResult> parseShareResult(const nlohmann::json& payload) {
  if (auto st = requirePayload(payload); !st) return p2p::fail(st.error());
  ShareResult m;
  FieldReader r(payload);
  r("pairId", m.pairId)("granted", m.granted)("boundRoot", m.boundRoot)("direction", m.direction)(
      "byName", m.byName);
  if (!r.ok()) return p2p::fail(r.error());
  return m;
}

}  // namespace core
