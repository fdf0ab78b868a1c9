// Locking methods of the WebDAV machinery: LOCK and UNLOCK (RFC 4918 sections 9.10, 9.11).
#include "core/webdav/dav_handler.hpp"
#include "core/webdav/dav_path.hpp"
#include "core/webdav/http_text.hpp"
#include "core/webdav/xml.hpp"

namespace core::webdav {

namespace {

using p2p::ErrorKind;

// A lock asked for without a Timeout header lasts this long.
constexpr std::chrono::seconds kDefaultLockTimeout{3600};

}  // namespace

void davHandler::lock(Exchange& ex, const Conditions& c) {
  const std::string path = canonicalPath(ex.path());
  const auto timeout = parseTimeout(ex.header("Timeout"), kDefaultLockTimeout);
  auto body = ex.readAllBody(kMaxXmlBody);
  if (!body) {
    return fail(ex, body.error().is(ErrorKind::kResourceLimit) ? 413 : 400, body.error());
  }

  // The lock's description; a new lock also names its token in the Lock-Token header.
  auto answer = [&](unsigned status, const LockInfo& l, bool created) {
    Response r(status);
    r.set("Content-Type", "application/xml; charset=utf-8");
    if (created) r.set("Lock-Token", "<" + l.token + ">");
    r.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
    appendActiveLock(r.body, l);
    r.body += "</D:lockdiscovery></D:prop>\n";
    ex.respond(r);
  };

  if (trimHttpSpace(*body).empty()) {
    // A refresh names the lock in the If header; the If header already held.
    for (const auto& t : c.tokens) {
      auto l = locks_.find(t);
      if (!l || !l->covers(path)) continue;
      if (auto fresh = locks_.refresh(t, timeout)) return answer(200, *fresh, false);
    }
    if (c.lists.empty()) {
      return fail(ex, 400,
                  p2p::Error(ErrorKind::kInvalidArgument, "LOCK without a body or If header"));
    }
    return fail(ex, 412, p2p::Error(ErrorKind::kInvalidArgument, "no lock to refresh"),
                "<D:lock-token-matches-request-uri/>");
  }

  auto doc = XmlDocument::parse(*body);
  if (!doc) return fail(ex, 400, doc.error());
  const xmlNode* root = doc->root();
  if (!isElement(root, kDavNs, "lockinfo")) {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "not a lockinfo body"));
  }
  std::optional<bool> exclusive;
  bool write = false;
  std::string owner;
  for (const xmlNode* n = firstElement(root); n != nullptr; n = nextElement(n)) {
    if (isElement(n, kDavNs, "lockscope")) {
      const xmlNode* s = firstElement(n);
      if (isElement(s, kDavNs, "exclusive")) exclusive = true;
      if (isElement(s, kDavNs, "shared")) exclusive = false;
    } else if (isElement(n, kDavNs, "locktype")) {
      write = isElement(firstElement(n), kDavNs, "write");
    } else if (isElement(n, kDavNs, "owner")) {
      owner = serializeElement(n);
    }
  }
  if (!exclusive || !write) {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "unsupported lock scope or type"));
  }
  const std::string_view depth = trimHttpSpace(ex.header("Depth"));
  if (!depth.empty() && depth != "0" && !equalsIgnoreCase(depth, "infinity")) {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "bad Depth header"));
  }
  const bool infinite = depth != "0";

  auto st = fs_.Stat(path);
  if (!st && !st.error().is(ErrorKind::kNotFound)) return failWith(ex, st.error());
  const bool exists = st.has_value();
  if (auto other = locks_.conflict(path, *exclusive, infinite)) {
    return fail(ex, 423, p2p::Error(ErrorKind::kUnavailable, "conflicting lock"),
                "<D:no-conflicting-lock><D:href>" + xmlEscape(encodePath(other->root)) +
                    "</D:href></D:no-conflicting-lock>");
  }
  if (!exists) {
    // Locking an unmapped URL creates an empty resource (RFC 4918 section 7.3).
    if (!parentExists(ex, path)) return;
    if (!checkLocks(ex, c, path, kParent)) return;
    auto file = fs_.OpenFile(path, kOpenWrite | kOpenCreate, 0644);
    if (!file) return failWith(ex, file.error());
    if (auto w = (*file)->Write({}); !w) return failWith(ex, w.error());
  }
  auto l = locks_.create(path, *exclusive, infinite, std::move(owner), timeout);
  if (!l) {
    // Another connection sharing the table may have taken a conflicting lock meanwhile.
    return fail(ex, l.error().is(ErrorKind::kAlreadyExists) ? 423 : 503, l.error());
  }
  answer(exists ? 200 : 201, *l, true);
}

void davHandler::unlock(Exchange& ex) {
  const std::string path = canonicalPath(ex.path());
  std::string_view token = trimHttpSpace(ex.header("Lock-Token"));
  if (token.size() < 3 || token.front() != '<' || token.back() != '>') {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "missing Lock-Token header"));
  }
  token = token.substr(1, token.size() - 2);
  auto l = locks_.find(token);
  if (!l || !l->covers(path)) {
    return fail(ex, 409, p2p::Error(ErrorKind::kInvalidArgument, "lock token does not apply"),
                "<D:lock-token-matches-request-uri/>");
  }
  locks_.remove(token);
  ex.respond(Response(204));
}

}  // namespace core::webdav
