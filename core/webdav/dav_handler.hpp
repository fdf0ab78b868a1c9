// The WebDAV request machinery (RFC 4918 with HTTP/1.1 semantics from RFC 9110): turns one
// request into file-system operations and writes the response. Class 1 and 2 compliance:
// PROPFIND, PROPPATCH, MKCOL, GET, HEAD, PUT, DELETE, COPY, MOVE, LOCK, UNLOCK, OPTIONS.
//
// Thread-safety: none; one handler serves one connection's requests in order. The file
// system, lock table and property store must outlive it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/webdav/file_system.hpp"
#include "core/webdav/http_exchange.hpp"
#include "core/webdav/if_header.hpp"
#include "core/webdav/lock_table.hpp"
#include "core/webdav/property_store.hpp"

namespace core::webdav {

class davHandler {
 public:
  // Largest XML request body (PROPFIND, PROPPATCH, LOCK) read into memory.
  static constexpr size_t kMaxXmlBody = 1 << 20;
  // Piece size for file transfers in both directions.
  static constexpr size_t kIoChunk = 256 * 1024;

  davHandler(DavFileSystem& fs, LockTable& locks, PropertyStore& props)
      : fs_(fs), locks_(locks), props_(props) {}

  // Serves the exchange's request. The response is always written unless the connection
  // broke; a failure's cause is left in ex.error().
  void serve(Exchange& ex);

  // For a change to the request's resource made in front of serve (a PROPPATCH answered
  // directly): evaluates the If header and the locks on the resource as PROPPATCH would.
  // Responds (400, 412 or 423) and returns false when the change may not be made.
  bool admitChange(Exchange& ex);

 private:
  // What the If header asserted and which lock tokens it submitted.
  struct Conditions {
    std::vector<IfList> lists;
    std::vector<std::string> tokens;
  };
  // Which locks a modification must hold tokens for.
  enum LockScope : unsigned {
    kSelf = 1,    // locks on the resource (and depth-infinity locks above it)
    kTree = 2,    // locks on anything below it (deleting or moving a collection)
    kParent = 4,  // locks on the parent collection (adding or removing a member)
  };

  void options(Exchange& ex);
  void propfind(Exchange& ex);
  void proppatch(Exchange& ex, const Conditions& c);
  void mkcol(Exchange& ex, const Conditions& c);
  void get(Exchange& ex, bool head);
  void put(Exchange& ex, const Conditions& c);
  void remove(Exchange& ex, const Conditions& c);
  void copyMove(Exchange& ex, const Conditions& c, bool move);
  void lock(Exchange& ex, const Conditions& c);
  void unlock(Exchange& ex);

  // Parses and evaluates the If header; on failure responds 400 or 412 and returns false.
  bool evaluateIf(Exchange& ex, Conditions& c);
  // Responds 423 and returns false when a lock in `scope` protects `path` and none of its
  // tokens was submitted.
  bool checkLocks(Exchange& ex, const Conditions& c, const std::string& path, unsigned scope);
  // RFC 9110 preconditions (If-Match, If-None-Match, If-(Un)Modified-Since); 0 to go on,
  // else the status to answer (304 or 412).
  unsigned httpPreconditions(Exchange& ex, const entryInfo* st, bool safeMethod);
  // The current entity tag of a file; nullopt for collections and missing paths.
  std::optional<std::string> etagOf(const std::string& path);

  // Responds with `status` and records `err` as the request's failure. `errorXml` is the
  // content of a DAV:error body (a precondition element), if any.
  void fail(Exchange& ex, unsigned status, p2p::Error err, std::string_view errorXml = {});
  // Responds with the status that fits a file-system error.
  void failWith(Exchange& ex, const p2p::Error& err);
  // Checks that the parent of `path` is an existing collection; responds 409 otherwise.
  bool parentExists(Exchange& ex, const std::string& path);

  p2p::Status copyTree(const std::string& from, const std::string& to, const entryInfo& st,
                       bool recurse, int level);
  p2p::Status copyFile(const std::string& from, const std::string& to);
  std::span<uint8_t> chunk();

  // PROPFIND output for one resource.
  enum class PropfindMode { kAllProp, kPropName, kProp };
  struct PropName {
    std::string ns;
    std::string local;
  };
  void appendResponse(std::string& out, const std::string& path, const entryInfo& st,
                      PropfindMode mode, const std::vector<PropName>& names);
  bool appendLiveProp(std::string& out, std::string_view local, const std::string& path,
                      const entryInfo& st);
  void appendActiveLock(std::string& out, const LockInfo& l);

  DavFileSystem& fs_;
  LockTable& locks_;
  PropertyStore& props_;
  std::vector<uint8_t> chunk_;
};

// The HTTP status that fits a file-system error.
unsigned statusForError(const p2p::Error& err);

}  // namespace core::webdav
