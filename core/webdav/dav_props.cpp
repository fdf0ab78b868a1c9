// Property methods of the WebDAV machinery: PROPFIND and PROPPATCH.
#include <charconv>

#include "core/webdav/dav_handler.hpp"
#include "core/webdav/dav_path.hpp"
#include "core/webdav/http_text.hpp"
#include "core/webdav/xml.hpp"

namespace core::webdav {

namespace {

using p2p::ErrorKind;

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Live properties in the order allprop and propname report them.
constexpr std::string_view kLiveProps[] = {"resourcetype",   "displayname",  "getcontentlength",
                                           "getcontenttype", "getetag",      "getlastmodified",
                                           "supportedlock",  "lockdiscovery"};

// Properties the server computes; clients cannot set or remove them.
bool isProtected(std::string_view ns, std::string_view local) {
  if (ns != kDavNs) return false;
  for (auto p : kLiveProps) {
    if (p == local && p != "displayname") return true;
  }
  return local == "creationdate";
}

// An empty element naming a property, self-contained like serializeElement's output.
std::string emptyElement(std::string_view ns, std::string_view local) {
  if (ns == kDavNs) return "<D:" + std::string(local) + "/>";
  if (ns.empty()) return "<" + std::string(local) + "/>";
  return "<R:" + std::string(local) + " xmlns:R=\"" + xmlEscape(ns) + "\"/>";
}

void appendPropstat(std::string& out, std::string_view props, std::string_view status) {
  out += "<D:propstat><D:prop>";
  out += props;
  out += "</D:prop><D:status>HTTP/1.1 ";
  out += status;
  out += "</D:status></D:propstat>";
}

const DeadProperty* findDead(const std::vector<DeadProperty>& dead, std::string_view ns,
                             std::string_view local) {
  for (const auto& p : dead) {
    if (p.ns == ns && p.local == local) return &p;
  }
  return nullptr;
}

}  // namespace

void davHandler::appendActiveLock(std::string& out, const LockInfo& l) {
  out += "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += l.exclusive ? "<D:exclusive/>" : "<D:shared/>";
  out += "</D:lockscope><D:depth>";
  out += l.infinite ? "infinity" : "0";
  out += "</D:depth>";
  out += l.ownerXml;
  out += "<D:timeout>";
  if (auto left = locks_.secondsLeft(l)) {
    out += "Second-" + std::to_string(*left);
  } else {
    out += "Infinite";
  }
  out += "</D:timeout><D:locktoken><D:href>";
  out += xmlEscape(l.token);
  out += "</D:href></D:locktoken><D:lockroot><D:href>";
  out += xmlEscape(encodePath(l.root));
  out += "</D:href></D:lockroot></D:activelock>";
}

bool davHandler::appendLiveProp(std::string& out, std::string_view local, const std::string& path,
                                const entryInfo& st) {
  // <D:local>, what `value` appends, </D:local>.
  auto element = [&out, local](auto&& value) {
    out += "<D:";
    out += local;
    out += '>';
    value();
    out += "</D:";
    out += local;
    out += '>';
  };
  if (local == "resourcetype") {
    out += st.isDir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  } else if (local == "displayname") {
    element([&] { appendXmlEscaped(out, st.name); });
  } else if (local == "getlastmodified") {
    element([&] { appendHttpDate(out, st.modUnix); });
  } else if (local == "supportedlock") {
    out +=
        "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype>"
        "<D:write/></D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/>"
        "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry></D:supportedlock>";
  } else if (local == "lockdiscovery") {
    out += "<D:lockdiscovery>";
    for (const auto& l : locks_.covering(path)) appendActiveLock(out, l);
    out += "</D:lockdiscovery>";
  } else if (st.isDir) {
    return false;  // the rest describe file content
  } else if (local == "getcontentlength") {
    element([&] {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, st.size).ptr);
    });
  } else if (local == "getcontenttype") {
    element([&] { out += contentTypeFor(st.name); });
  } else if (local == "getetag") {
    // Hex digits, "-" and quotes: nothing to escape.
    element([&] { appendEtag(out, st.size, st.modUnix); });
  } else {
    return false;
  }
  return true;
}

void davHandler::appendResponse(std::string& out, const std::string& path, const entryInfo& st,
                                PropfindMode mode, const std::vector<PropName>& names) {
  const auto& dead = props_.get(path);
  out += "<D:response><D:href>";
  appendXmlEscaped(out, hrefFor(path, st.isDir));
  out += "</D:href>";
  // Found properties go straight into the output; the propstat opened for them is taken back
  // when none was found and some were missing.
  const size_t propstat = out.size();
  out += "<D:propstat><D:prop>";
  const size_t firstProp = out.size();
  std::string missing;
  if (mode == PropfindMode::kProp) {
    for (const auto& n : names) {
      if (const DeadProperty* d = findDead(dead, n.ns, n.local)) {
        out += d->xml;
      } else if (n.ns != kDavNs || !appendLiveProp(out, n.local, path, st)) {
        missing += emptyElement(n.ns, n.local);
      }
    }
  } else {
    std::string scratch;
    for (auto live : kLiveProps) {
      if (live == "displayname" && findDead(dead, kDavNs, live) != nullptr) continue;
      if (mode == PropfindMode::kAllProp) {
        appendLiveProp(out, live, path, st);
      } else if (scratch.clear(); appendLiveProp(scratch, live, path, st)) {
        out += emptyElement(kDavNs, live);
      }
    }
    for (const auto& d : dead) {
      out += mode == PropfindMode::kAllProp ? d.xml : emptyElement(d.ns, d.local);
    }
  }
  if (out.size() == firstProp && !missing.empty()) {
    out.resize(propstat);
  } else {
    out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  }
  if (!missing.empty()) appendPropstat(out, missing, "404 Not Found");
  out += "</D:response>\n";
}

void davHandler::propfind(Exchange& ex) {
  const std::string path = canonicalPath(ex.path());
  const std::string_view depthText = trimHttpSpace(ex.header("Depth"));
  int depth = 0;
  if (depthText == "0") {
    depth = 0;
  } else if (depthText == "1") {
    depth = 1;
  } else if (depthText.empty() || equalsIgnoreCase(depthText, "infinity")) {
    // Walking a whole tree in one response is refused, as RFC 4918 section 9.1 allows.
    return fail(ex, 403, p2p::Error(ErrorKind::kPermissionDenied, "PROPFIND depth infinity"),
                "<D:propfind-finite-depth/>");
  } else {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "bad Depth header"));
  }

  auto body = ex.readAllBody(kMaxXmlBody);
  if (!body) {
    return fail(ex, body.error().is(ErrorKind::kResourceLimit) ? 413 : 400, body.error());
  }
  PropfindMode mode = PropfindMode::kAllProp;
  std::vector<PropName> names;
  if (!trimHttpSpace(*body).empty()) {
    auto doc = XmlDocument::parse(*body);
    if (!doc) return fail(ex, 400, doc.error());
    const xmlNode* root = doc->root();
    if (!isElement(root, kDavNs, "propfind")) {
      return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "not a propfind body"));
    }
    bool chosen = false;
    for (const xmlNode* n = firstElement(root); n != nullptr; n = nextElement(n)) {
      if (isElement(n, kDavNs, "allprop")) {
        mode = PropfindMode::kAllProp;
        chosen = true;
      } else if (isElement(n, kDavNs, "propname")) {
        mode = PropfindMode::kPropName;
        chosen = true;
      } else if (isElement(n, kDavNs, "prop")) {
        mode = PropfindMode::kProp;
        chosen = true;
        for (const xmlNode* p = firstElement(n); p != nullptr; p = nextElement(p)) {
          names.push_back({std::string(nsOf(p)), std::string(localName(p))});
        }
      }
    }
    if (!chosen) {
      return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "empty propfind body"));
    }
  }

  auto st = fs_.Stat(path);
  if (!st) return failWith(ex, st.error());
  std::vector<entryInfo> children;
  if (depth == 1 && st->isDir) {
    auto dir = fs_.OpenFile(path, kOpenRead, 0);
    if (!dir) return failWith(ex, dir.error());
    auto list = (*dir)->Readdir(-1);
    if (!list) return failWith(ex, list.error());
    children = std::move(*list);
  }

  Response r(207);
  r.set("Content-Type", "application/xml; charset=utf-8");
  std::string& out = r.body;
  out.reserve(512 + children.size() * 700);
  out += kXmlHead;
  out += "<D:multistatus xmlns:D=\"DAV:\">\n";
  appendResponse(out, path, *st, mode, names);
  std::string child;
  for (const auto& e : children) {
    child = childPath(path, e.name);
    appendResponse(out, child, e, mode, names);
  }
  out += "</D:multistatus>\n";
  ex.respond(r);
}

bool davHandler::admitChange(Exchange& ex) {
  Conditions c;
  return evaluateIf(ex, c) && checkLocks(ex, c, canonicalPath(ex.path()), kSelf);
}

void davHandler::proppatch(Exchange& ex, const Conditions& c) {
  const std::string path = canonicalPath(ex.path());
  auto st = fs_.Stat(path);
  if (!st) return failWith(ex, st.error());
  if (!checkLocks(ex, c, path, kSelf)) return;
  auto body = ex.readAllBody(kMaxXmlBody);
  if (!body) {
    return fail(ex, body.error().is(ErrorKind::kResourceLimit) ? 413 : 400, body.error());
  }
  auto doc = XmlDocument::parse(*body);
  if (!doc) return fail(ex, 400, doc.error());
  const xmlNode* root = doc->root();
  if (!isElement(root, kDavNs, "propertyupdate")) {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "not a propertyupdate body"));
  }
  std::vector<PropertyChange> changes;
  bool refused = false;
  for (const xmlNode* op = firstElement(root); op != nullptr; op = nextElement(op)) {
    const bool set = isElement(op, kDavNs, "set");
    if (!set && !isElement(op, kDavNs, "remove")) continue;
    for (const xmlNode* prop = firstElement(op); prop != nullptr; prop = nextElement(prop)) {
      if (!isElement(prop, kDavNs, "prop")) continue;
      for (const xmlNode* p = firstElement(prop); p != nullptr; p = nextElement(p)) {
        PropertyChange ch;
        ch.remove = !set;
        ch.prop.ns = std::string(nsOf(p));
        ch.prop.local = std::string(localName(p));
        if (set) ch.prop.xml = serializeElement(p);
        refused = refused || isProtected(ch.prop.ns, ch.prop.local);
        changes.push_back(std::move(ch));
      }
    }
  }
  if (changes.empty()) {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "no properties to change"));
  }
  // All or nothing: one refused property fails the others with 424.
  bool stored = false;
  if (!refused) stored = props_.apply(path, changes);
  std::string ok, forbidden, dependent, full;
  for (const auto& ch : changes) {
    const std::string name = emptyElement(ch.prop.ns, ch.prop.local);
    if (refused) {
      (isProtected(ch.prop.ns, ch.prop.local) ? forbidden : dependent) += name;
    } else {
      (stored ? ok : full) += name;
    }
  }
  Response r(207);
  r.set("Content-Type", "application/xml; charset=utf-8");
  r.body = std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
           xmlEscape(hrefFor(path, st->isDir)) + "</D:href>";
  if (!ok.empty()) appendPropstat(r.body, ok, "200 OK");
  if (!forbidden.empty()) appendPropstat(r.body, forbidden, "403 Forbidden");
  if (!dependent.empty()) appendPropstat(r.body, dependent, "424 Failed Dependency");
  if (!full.empty()) appendPropstat(r.body, full, "507 Insufficient Storage");
  r.body += "</D:response></D:multistatus>\n";
  if (refused) ex.noteError(p2p::Error(ErrorKind::kPermissionDenied, "protected property"));
  ex.respond(r);
}

}  // namespace core::webdav
