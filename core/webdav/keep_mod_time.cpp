#include "core/webdav/keep_mod_time.hpp"

#include <charconv>

#include "core/webdav/dav_path.hpp"
#include "core/webdav/http_text.hpp"
#include "core/webdav/xml.hpp"

namespace core::webdav {

namespace {

constexpr int64_t kMaxUnix = 4102444800;  // 2100-01-01 00:00:00 UTC
// PROPPATCH bodies up to this size are searched for DAV:lastmodified.
constexpr size_t kPropPatchScanLimit = 65536;

}  // namespace

std::optional<int64_t> parseUnix(std::string_view text) {
  text = trimHttpSpace(text);
  if (const size_t dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < 1 || v > kMaxUnix) return std::nullopt;
  return v;
}

std::optional<int64_t> lastModifiedFromPropPatch(std::string_view body) {
  auto doc = XmlDocument::parse(body);
  if (!doc) return std::nullopt;
  for (const xmlNode* set = firstElement(doc->root()); set != nullptr; set = nextElement(set)) {
    if (!isElement(set, kDavNs, "set")) continue;
    for (const xmlNode* prop = firstElement(set); prop != nullptr; prop = nextElement(prop)) {
      if (!isElement(prop, kDavNs, "prop")) continue;
      for (const xmlNode* p = firstElement(prop); p != nullptr; p = nextElement(p)) {
        if (isElement(p, kDavNs, "lastmodified")) return parseUnix(textOf(p));
      }
    }
  }
  return std::nullopt;
}

void davKeepModTime(Exchange& ex, davHandler& dav, pylonDAV& fs) {
  const std::string_view method = ex.method();
  if (method == "PUT" && ex.hasHeader("X-OC-Mtime")) {
    const auto when = parseUnix(ex.header("X-OC-Mtime"));
    if (!when) return dav.serve(ex);
    ex.addHeader("X-OC-Mtime", "accepted");
    // Applied once the upload succeeded and before the client hears so; the upload stands
    // even when the time cannot be applied.
    ex.beforeRespond([&fs, &ex, t = *when](unsigned status) {
      if (status >= 200 && status <= 299) fs.setModTime(ex.path(), t);
    });
    return dav.serve(ex);
  }
  if (method != "PROPPATCH") return dav.serve(ex);
  // The time is set here only when the If header and the locks allow changing the resource.
  if (!dav.admitChange(ex)) return;

  auto body = ex.readAllBody(davHandler::kMaxXmlBody);
  if (!body) {
    if (body.error().is(p2p::ErrorKind::kResourceLimit)) return dav.serve(ex);
    ex.noteError(body.error());
    Response r(400);
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.body = "bad request";
    ex.respond(r);
    return;
  }
  if (body->size() <= kPropPatchScanLimit) {
    const auto when = lastModifiedFromPropPatch(*body);
    if (when && fs.setModTime(ex.path(), *when)) {
      Response r(207);
      r.set("Content-Type", "application/xml; charset=utf-8");
      r.body =
          "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
          "<d:href>" +
          xmlEscape(encodePath(ex.path())) +
          "</d:href><d:propstat><d:prop><d:lastmodified/></d:prop><d:status>HTTP/1.1 200 OK"
          "</d:status></d:propstat></d:response></d:multistatus>";
      ex.respond(r);
      return;
    }
  }
  dav.serve(ex);
}

}  // namespace core::webdav
