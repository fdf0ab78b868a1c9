#include "core/webdav/dav_handler.hpp"

#include <cerrno>

#include "core/webdav/dav_path.hpp"
#include "core/webdav/http_text.hpp"
#include "core/webdav/xml.hpp"

namespace core::webdav {

namespace {

using p2p::ErrorKind;

constexpr std::string_view kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

// Methods HTTP knows that this server does not serve: 405. Anything else: 501.
constexpr std::string_view kKnownOther[] = {"POST", "PATCH", "TRACE", "CONNECT"};

bool etagMatches(std::string_view condition, std::string_view etag) {
  auto strip = [](std::string_view t) {
    if (t.size() >= 2 && t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  return strip(condition) == strip(etag);
}

// True when the comma-separated entity-tag list (or "*") of If-Match/If-None-Match matches.
bool etagListMatches(std::string_view list, const std::optional<std::string>& etag) {
  if (trimHttpSpace(list) == "*") return etag.has_value();
  if (!etag) return false;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (etagMatches(trimHttpSpace(list.substr(0, comma)), *etag)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

unsigned statusForError(const p2p::Error& err) {
  const std::error_code code = err.code();
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case ENOTDIR:
      case EISDIR:
      case ENOTEMPTY:
        return 409;
      case ENOSPC:
      case EDQUOT:
        return 507;
      case EROFS:
        return 403;
      case ENAMETOOLONG:
        return 400;
      default:
        break;
    }
  }
  switch (err.kind()) {
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kPermissionDenied:
      return 403;
    case ErrorKind::kAlreadyExists:
      return 409;
    case ErrorKind::kInvalidArgument:
      return 400;
    case ErrorKind::kResourceLimit:
      return 503;
    default:
      return 500;
  }
}

void davHandler::serve(Exchange& ex) {
  const std::string_view m = ex.method();
  if (m == "OPTIONS") return options(ex);
  if (m == "GET") return get(ex, false);
  if (m == "HEAD") return get(ex, true);
  if (m == "PROPFIND") return propfind(ex);
  if (m == "UNLOCK") return unlock(ex);

  const bool known = m == "PUT" || m == "DELETE" || m == "MKCOL" || m == "COPY" || m == "MOVE" ||
                     m == "PROPPATCH" || m == "LOCK";
  if (!known) {
    bool other = false;
    for (auto k : kKnownOther) other = other || m == k;
    Response r(other ? 405 : 501);
    r.set("Allow", std::string(kAllow));
    ex.noteError(p2p::Error(ErrorKind::kInvalidArgument, "method not supported"));
    ex.respond(r);
    return;
  }

  Conditions c;
  if (!evaluateIf(ex, c)) return;
  if (m == "PUT") return put(ex, c);
  if (m == "DELETE") return remove(ex, c);
  if (m == "MKCOL") return mkcol(ex, c);
  if (m == "COPY") return copyMove(ex, c, false);
  if (m == "MOVE") return copyMove(ex, c, true);
  if (m == "PROPPATCH") return proppatch(ex, c);
  return lock(ex, c);
}

void davHandler::options(Exchange& ex) {
  Response r(200);
  r.set("DAV", "1, 2");
  r.set("Allow", std::string(kAllow));
  r.set("MS-Author-Via", "DAV");
  r.set("Accept-Ranges", "bytes");
  ex.respond(r);
}

void davHandler::fail(Exchange& ex, unsigned status, p2p::Error err, std::string_view errorXml) {
  ex.noteError(std::move(err));
  Response r(status);
  if (!errorXml.empty()) {
    r.set("Content-Type", "application/xml; charset=utf-8");
    r.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\">";
    r.body += errorXml;
    r.body += "</D:error>\n";
  }
  ex.respond(r);
}

void davHandler::failWith(Exchange& ex, const p2p::Error& err) {
  fail(ex, statusForError(err), err);
}

bool davHandler::parentExists(Exchange& ex, const std::string& path) {
  auto st = fs_.Stat(parentPath(path));
  if (st && st->isDir) return true;
  fail(ex, 409,
       p2p::Error(ErrorKind::kNotFound, "parent collection does not exist",
                  std::make_error_code(std::errc::no_such_file_or_directory)));
  return false;
}

std::optional<std::string> davHandler::etagOf(const std::string& path) {
  auto st = fs_.Stat(path);
  if (!st || st->isDir) return std::nullopt;
  return makeEtag(st->size, st->modUnix);
}

std::span<uint8_t> davHandler::chunk() {
  if (chunk_.empty()) chunk_.resize(kIoChunk);
  return chunk_;
}

bool davHandler::evaluateIf(Exchange& ex, Conditions& c) {
  if (!ex.hasHeader("If")) return true;
  auto lists = parseIfHeader(ex.header("If"));
  if (!lists) {
    fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "malformed If header"));
    return false;
  }
  c.lists = std::move(*lists);
  for (const auto& list : c.lists) {
    for (const auto& cond : list.conditions) {
      if (!cond.isEtag) c.tokens.push_back(cond.value);
    }
  }
  const std::string self = canonicalPath(ex.path());
  for (const auto& list : c.lists) {
    std::string path = self;
    if (!list.resource.empty()) {
      auto tagged = targetPath(list.resource);
      if (!tagged) continue;
      path = canonicalPath(*tagged);
    }
    bool all = true;
    std::optional<std::optional<std::string>> etag;  // looked up once per list
    for (const auto& cond : list.conditions) {
      bool match = false;
      if (cond.isEtag) {
        if (!etag) etag = etagOf(path);
        match = etag->has_value() && etagMatches(cond.value, **etag);
      } else {
        auto l = locks_.find(cond.value);
        match = l && l->covers(path);
      }
      if (match == cond.negate) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  fail(ex, 412, p2p::Error(ErrorKind::kInvalidArgument, "If header condition not met"));
  return false;
}

bool davHandler::checkLocks(Exchange& ex, const Conditions& c, const std::string& path,
                            unsigned scope) {
  std::vector<LockInfo> relevant;
  if ((scope & kSelf) != 0) relevant = locks_.covering(path);
  if ((scope & kTree) != 0) {
    for (auto& l : locks_.below(path)) relevant.push_back(std::move(l));
  }
  if ((scope & kParent) != 0 && path != "/") {
    // Depth-infinity locks on the parent already cover the path itself.
    for (auto& l : locks_.rootedAt(parentPath(path))) {
      if (!l.infinite) relevant.push_back(std::move(l));
    }
  }
  auto submitted = [&](const LockInfo& l) {
    for (const auto& t : c.tokens) {
      if (t == l.token) return true;
      // Holding any one of the shared locks on a resource is enough.
      if (!l.exclusive) {
        auto other = locks_.find(t);
        if (other && !other->exclusive && other->root == l.root) return true;
      }
    }
    return false;
  };
  for (const auto& l : relevant) {
    if (submitted(l)) continue;
    // A lock is no access rule of the file system: kUnavailable, as in "try again later".
    fail(ex, 423, p2p::Error(ErrorKind::kUnavailable, "resource is locked"),
         "<D:lock-token-submitted><D:href>" + xmlEscape(encodePath(l.root)) +
             "</D:href></D:lock-token-submitted>");
    return false;
  }
  return true;
}

unsigned davHandler::httpPreconditions(Exchange& ex, const entryInfo* st, bool safeMethod) {
  std::optional<std::string> etag;
  if (st != nullptr && !st->isDir) etag = makeEtag(st->size, st->modUnix);
  const bool exists = st != nullptr;
  if (ex.hasHeader("If-Match")) {
    const std::string_view v = ex.header("If-Match");
    const bool ok = trimHttpSpace(v) == "*" ? exists : etagListMatches(v, etag);
    if (!ok) return 412;
  } else if (ex.hasHeader("If-Unmodified-Since") && exists) {
    auto t = parseHttpDate(ex.header("If-Unmodified-Since"));
    if (t && st->modUnix > *t) return 412;
  }
  if (ex.hasHeader("If-None-Match")) {
    const std::string_view v = ex.header("If-None-Match");
    const bool match = trimHttpSpace(v) == "*" ? exists : etagListMatches(v, etag);
    if (match) return safeMethod ? 304 : 412;
  } else if (safeMethod && ex.hasHeader("If-Modified-Since") && exists) {
    auto t = parseHttpDate(ex.header("If-Modified-Since"));
    if (t && st->modUnix <= *t) return 304;
  }
  return 0;
}

}  // namespace core::webdav
