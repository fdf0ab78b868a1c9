// Content methods of the WebDAV machinery: GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE.
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/base/secure_random.hpp"
#include "core/webdav/dav_handler.hpp"
#include "core/webdav/dav_path.hpp"
#include "core/webdav/http_text.hpp"
#include "core/webdav/xml.hpp"

namespace core::webdav {

namespace {

using p2p::ErrorKind;

// Collections nest at most this deep in a COPY; deeper trees are refused rather than
// risking the stack.
constexpr int kMaxCopyDepth = 256;

// Both ends are inclusive, so {0, 0} means one byte and an empty range cannot be expressed; get()
// therefore takes the length of an empty file from its size and not from here.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

// In get() these become 200 with the whole file, 206 with a slice, and 416. parseRange fills its
// `out` argument only for kPart.
enum class RangeResult { kWhole, kPart, kUnsatisfiable };

// Accepts only text that is decimal digits from end to end. Empty text, a sign, trailing
// characters as in "5x", or a value too large for 64 bits all give nullopt, which parseRange
// treats as a header it cannot parse.
std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// One byte range of a Range header against a file of `size` bytes. Several ranges, or a
// header that does not parse, are served as the whole file, as RFC 9110 allows.
RangeResult parseRange(std::string_view header, uint64_t size, ByteRange& out) {
  header = trimHttpSpace(header);
  if (header.size() < 6 || !equalsIgnoreCase(header.substr(0, 6), "bytes=")) {
    return RangeResult::kWhole;
  }
  const std::string_view ranges = trimHttpSpace(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return RangeResult::kWhole;
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeResult::kWhole;
  const std::string_view a = trimHttpSpace(ranges.substr(0, dash));
  const std::string_view b = trimHttpSpace(ranges.substr(dash + 1));
  // The suffix form asks for the last n bytes: "-500" of a 2000-byte file gives 1500 to 1999. A
  // suffix longer than the file is cut to all of it, so "-5000" gives 0 to 1999. Zero bytes, or a
  // suffix of an empty file, cannot be expressed as an inclusive range and is unsatisfiable.
  if (a.empty()) {
    auto n = parseNumber(b);
    if (!n) return RangeResult::kWhole;
    if (*n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    out.first = size > *n ? size - *n : 0;
    out.last = size - 1;
    return RangeResult::kPart;
  }
  auto first = parseNumber(a);
  if (!first) return RangeResult::kWhole;
  // An empty file is handled apart because size - 1 would wrap around to the largest value; the
  // check of `first` against the size below then refuses every such range.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = parseNumber(b);
    // A reversed range counts as malformed, and this is tested before the size matters: with 2000
    // bytes, "3000-2500" yields the whole file while "2500-3000" is unsatisfiable.
    if (!l || *l < *first) return RangeResult::kWhole;
    // An end beyond the file is cut to its last byte: "1500-9999" of 2000 bytes becomes 1500 to
    // 1999.
    last = std::min(last, *l);
  }
  if (*first >= size) return RangeResult::kUnsatisfiable;
  out.first = *first;
  out.last = last;
  return RangeResult::kPart;
}

}  // namespace

// Serves GET and HEAD through the same steps, so that HEAD reports the status and length a GET
// would; only the sending of the body differs. A collection is answered with a generated HTML
// listing, and conditional and range headers are looked at for files only.
void davHandler::get(Exchange& ex, bool head) {
  const std::string path = canonicalPath(ex.path());
  auto st = fs_.Stat(path);
  if (!st) return failWith(ex, st.error());

  if (st->isDir) {
    auto dir = fs_.OpenFile(path, kOpenRead, 0);
    if (!dir) return failWith(ex, dir.error());
    auto entries = (*dir)->Readdir(-1);
    if (!entries) return failWith(ex, entries.error());
    Response r(200);
    r.set("Content-Type", "text/html; charset=utf-8");
    r.set("Last-Modified", httpDate(st->modUnix));
    r.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + xmlEscape(path) +
             "</title></head><body><h1>" + xmlEscape(path) + "</h1><ul>\n";
    for (const auto& e : *entries) {
      // The link is built from the child's full path and escaped again for the attribute, since
      // file names may hold characters that mean something in HTML.
      r.body += "<li><a href=\"" + xmlEscape(hrefFor(childPath(path, e.name), e.isDir)) + "\">" +
                xmlEscape(e.name) + (e.isDir ? "/" : "") + "</a></li>\n";
    }
    r.body += "</ul></body></html>\n";
    if (head) {
      ex.respondHead(r, r.body.size());
    } else {
      ex.respond(r);
    }
    return;
  }

  // The tag is computed from size and modification time, without reading the content. put() uses
  // the same function, so a tag handed out after an upload matches the one seen here while the
  // file is unchanged.
  const std::string etag = makeEtag(st->size, st->modUnix);
  Response r(200);
  r.set("ETag", etag);
  r.set("Last-Modified", httpDate(st->modUnix));
  // Zero means carry on; any other value is the status to answer. The validators are set on the
  // response before this point so that a 304 carries them too.
  if (unsigned s = httpPreconditions(ex, &*st, true); s != 0) {
    if (s == 304) {
      r.status = 304;
      ex.respond(r);
      return;
    }
    return fail(ex, s, p2p::Error(ErrorKind::kInvalidArgument, "precondition failed"));
  }
  // A negative size is raised to 0 first; cast directly to unsigned it would become an enormous
  // length.
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(st->size, 0));
  r.set("Content-Type", std::string(contentTypeFor(st->name)));
  r.set("Accept-Ranges", "bytes");

  // Starts out covering the whole file. parseRange leaves it alone unless it returns kPart, so for
  // a full answer the seek below goes to offset 0.
  ByteRange range{0, size == 0 ? 0 : size - 1};
  RangeResult kind = RangeResult::kWhole;
  if (ex.hasHeader("Range")) {
    // If-Range: the range only applies while the representation is unchanged.
    const std::string_view ifRange = trimHttpSpace(ex.header("If-Range"));
    // If-Range holds either an entity tag, recognised by its leading quote, or a date. On a
    // mismatch the Range header is ignored and the whole file is sent, which keeps a client from
    // joining pieces of two different versions. The empty test must come first, because front()
    // needs at least one character.
    const bool current = ifRange.empty() || ifRange == etag ||
                         (ifRange.front() != '"' && parseHttpDate(ifRange) == st->modUnix);
    if (current) kind = parseRange(ex.header("Range"), size, range);
  }
  if (kind == RangeResult::kUnsatisfiable) {
    Response bad(416);
    bad.set("Content-Range", "bytes */" + std::to_string(size));
    ex.noteError(p2p::Error(ErrorKind::kInvalidArgument, "range not satisfiable"));
    ex.respond(bad);
    return;
  }
  uint64_t length = size;
  if (kind == RangeResult::kPart) {
    r.status = 206;
    // The one is added because both ends count: 1500 to 1999 is 500 bytes.
    length = range.last - range.first + 1;
    r.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                               std::to_string(range.last) + "/" + std::to_string(size));
  }

  // Opened before the HEAD branch, so a file that cannot be opened gives HEAD the same error as
  // GET.
  auto file = fs_.OpenFile(path, kOpenRead, 0);
  if (!file) return failWith(ex, file.error());
  if (head) {
    ex.respondHead(r, length);
    return;
  }
  (*file)->Seek(static_cast<int64_t>(range.first), Whence::kStart);
  auto buf = chunk();
  uint64_t left = length;
  bool first = true;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    auto got = (*file)->Read(buf.first(want));
    if (!got || got->count == 0) {
      const p2p::Error e =
          got ? p2p::Error(ErrorKind::kUnexpectedEof, "file shrank while being read") : got.error();
      // Before the head is out the failure can still be answered; after it, the length is
      // announced and the only honest way out is to end the connection.
      if (first) return failWith(ex, e);
      ex.noteError(e);
      ex.abortConnection();
      return;
    }
    const std::string_view piece(reinterpret_cast<const char*>(buf.data()), got->count);
    // The head is held back until the first read has succeeded and then leaves together with that
    // piece. `first` thus also means "nothing sent yet", which is what the failure branch above
    // relies on.
    if (first) {
      first = false;
      if (!ex.respondHead(r, length, piece)) return;
    } else if (!ex.writeBody(p2p::asBytes(piece))) {
      return;
    }
    left -= got->count;
  }
  // Reached with `first` still set only when the length is 0, since the loop then never runs;
  // without this an empty file would get no answer.
  if (first) ex.respondHead(r, 0);
}

// Every check comes before the file is opened, because opening truncates it: a request refused for
// its preconditions or locks must leave the old content untouched.
void davHandler::put(Exchange& ex, const Conditions& c) {
  const std::string path = canonicalPath(ex.path());
  auto st = fs_.Stat(path);
  // A missing file is no failure here; it means the PUT creates one, which later decides the lock
  // check and the choice between 201 and 204.
  if (!st && !st.error().is(ErrorKind::kNotFound)) return failWith(ex, st.error());
  const bool exists = st.has_value();
  if (path == "/" || (exists && st->isDir)) {
    return fail(ex, 405, p2p::Error(ErrorKind::kInvalidArgument, "cannot PUT to a collection"));
  }
  // The body is stored as the complete file, so accepting a fragment would replace the whole
  // content with just that part.
  if (ex.hasHeader("Content-Range")) {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "partial PUT not supported"));
  }
  if (unsigned s = httpPreconditions(ex, exists ? &*st : nullptr, false); s != 0) {
    return fail(ex, s, p2p::Error(ErrorKind::kInvalidArgument, "precondition failed"));
  }
  if (!exists && !parentExists(ex, path)) return;
  // Creating a file also adds a member to the parent collection, so the parent's locks count then;
  // overwriting leaves the membership as it is.
  if (!checkLocks(ex, c, path, exists ? kSelf : kSelf | kParent)) return;

  auto file = fs_.OpenFile(path, kOpenWrite | kOpenCreate | kOpenTruncate, 0644);
  if (!file) return failWith(ex, file.error());
  auto buf = chunk();
  uint64_t total = 0;
  for (;;) {
    auto n = ex.readBody(buf);
    if (!n) {
      ex.noteError(n.error());
      return;  // the connection is gone; nobody is left to answer
    }
    if (*n == 0) break;
    total += *n;
    size_t off = 0;
    // A write may take fewer bytes than offered, so the rest is offered again. A write of zero
    // bytes is treated as an error, as the loop would otherwise never end.
    while (off < *n) {
      auto w = (*file)->Write(buf.subspan(off, *n - off));
      if (!w || *w == 0) {
        return failWith(ex, w ? p2p::Error(ErrorKind::kInternal, "short write") : w.error());
      }
      off += *w;
    }
  }
  // An empty body still creates the file.
  if (total == 0) {
    if (auto w = (*file)->Write({}); !w) return failWith(ex, w.error());
  }
  (*file)->Close();
  Response r(exists ? 204 : 201);
  // Looked up afresh so that the tag describes the file as stored. If the lookup fails, the upload
  // still succeeds and merely carries no tag.
  if (auto now = fs_.Stat(path); now && !now->isDir)
    r.set("ETag", makeEtag(now->size, now->modUnix));
  ex.respond(r);
}

void davHandler::remove(Exchange& ex, const Conditions& c) {
  const std::string path = canonicalPath(ex.path());
  auto st = fs_.Stat(path);
  if (!st) return failWith(ex, st.error());
  const std::string_view depth = trimHttpSpace(ex.header("Depth"));
  // A missing Depth counts as infinity. For a plain file the header is ignored.
  if (st->isDir && !depth.empty() && !equalsIgnoreCase(depth, "infinity")) {
    return fail(
        ex, 400,
        p2p::Error(ErrorKind::kInvalidArgument, "DELETE of a collection needs Depth infinity"));
  }
  if (unsigned s = httpPreconditions(ex, &*st, false); s != 0) {
    return fail(ex, s, p2p::Error(ErrorKind::kInvalidArgument, "precondition failed"));
  }
  // Deletion affects everything below the path and also takes a member out of the parent, hence
  // all three scopes.
  if (!checkLocks(ex, c, path, kSelf | kTree | kParent)) return;
  if (auto rm = fs_.RemoveAll(path); !rm) return failWith(ex, rm.error());
  // Done only after the files are gone, so a failed removal keeps its locks and properties. Left
  // behind, they would attach to whatever is later created under the same path.
  locks_.removeTree(path);
  props_.removeTree(path);
  ex.respond(Response(204));
}

void davHandler::mkcol(Exchange& ex, const Conditions& c) {
  const std::string path = canonicalPath(ex.path());
  if (ex.hasBody()) {
    return fail(ex, 415, p2p::Error(ErrorKind::kInvalidArgument, "MKCOL with a body"));
  }
  // The usual test is turned round: a successful lookup is the failure, and only "not found" lets
  // the method go on.
  auto st = fs_.Stat(path);
  if (st) return fail(ex, 405, p2p::Error(ErrorKind::kAlreadyExists, "already exists"));
  if (!st.error().is(ErrorKind::kNotFound)) return failWith(ex, st.error());
  if (!parentExists(ex, path)) return;
  if (!checkLocks(ex, c, path, kSelf | kParent)) return;
  if (auto mk = fs_.Mkdir(path); !mk) return failWith(ex, mk.error());
  ex.respond(Response(201));
}

// Copies the content alone; properties are the caller's business. An existing destination file is
// truncated on opening, so copyMove settles overwriting and locks beforehand.
p2p::Status davHandler::copyFile(const std::string& from, const std::string& to) {
  auto in = fs_.OpenFile(from, kOpenRead, 0);
  if (!in) return p2p::fail(in.error());
  auto out = fs_.OpenFile(to, kOpenWrite | kOpenCreate | kOpenTruncate, 0644);
  if (!out) return p2p::fail(out.error());
  auto buf = chunk();
  bool wrote = false;
  for (;;) {
    auto got = (*in)->Read(buf);
    if (!got) return p2p::fail(got.error());
    size_t off = 0;
    while (off < got->count) {
      auto w = (*out)->Write(buf.subspan(off, got->count - off));
      if (!w) return p2p::fail(w.error());
      if (*w == 0) return p2p::fail(ErrorKind::kInternal, "short write");
      off += *w;
      wrote = true;
    }
    // Tested after the writing, because the last read may deliver bytes and the end mark together.
    if (got->eof) break;
  }
  if (!wrote) {
    if (auto w = (*out)->Write({}); !w) return p2p::fail(w.error());
  }
  return {};
}

// Copies depth first, creating each collection before its members. `st` describes `from`: the
// caller supplies it for the root, and the directory entries serve for the levels below, so no
// further lookup is needed. The first error stops the walk, and what was copied up to then stays.
p2p::Status davHandler::copyTree(const std::string& from, const std::string& to,
                                 const entryInfo& st, bool recurse, int level) {
  if (!st.isDir) return copyFile(from, to);
  // The root is level 0, so collections at levels 0 to 256 are copied and one at level 257 is
  // refused. Files are dealt with above and do not count as a level.
  if (level > kMaxCopyDepth) {
    return p2p::fail(ErrorKind::kResourceLimit, "collection nested too deeply to copy");
  }
  if (auto mk = fs_.Mkdir(to); !mk) return mk;
  if (!recurse) return {};
  auto dir = fs_.OpenFile(from, kOpenRead, 0);
  if (!dir) return p2p::fail(dir.error());
  auto entries = (*dir)->Readdir(-1);
  if (!entries) return p2p::fail(entries.error());
  for (const auto& e : *entries) {
    if (auto st2 = copyTree(childPath(from, e.name), childPath(to, e.name), e, true, level + 1);
        !st2) {
      return st2;
    }
  }
  return {};
}

// Handles COPY and MOVE: headers are validated first, then overlap, parent, overwrite permission
// and locks, and only after that is anything changed. Locks and dead properties are adjusted once
// the file system has done its part.
void davHandler::copyMove(Exchange& ex, const Conditions& c, bool move) {
  const std::string from = canonicalPath(ex.path());
  if (!ex.hasHeader("Destination")) {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "missing Destination header"));
  }
  auto dest = targetPath(trimHttpSpace(ex.header("Destination")));
  if (!dest) {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "bad Destination header"));
  }
  const std::string to = canonicalPath(*dest);

  const std::string_view depth = trimHttpSpace(ex.header("Depth"));
  bool recurse = true;
  if (!depth.empty() && !equalsIgnoreCase(depth, "infinity")) {
    // Depth 0 copies a collection without its members. A move cannot leave members behind, so it
    // accepts only infinity or no header.
    if (move || depth != "0") {
      return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "bad Depth header"));
    }
    recurse = false;
  }
  const std::string_view ow = trimHttpSpace(ex.header("Overwrite"));
  if (!ow.empty() && ow != "T" && ow != "F" && ow != "t" && ow != "f") {
    return fail(ex, 400, p2p::Error(ErrorKind::kInvalidArgument, "bad Overwrite header"));
  }
  const bool overwrite = ow.empty() || ow == "T" || ow == "t";

  auto st = fs_.Stat(from);
  if (!st) return failWith(ex, st.error());
  // A resource cannot be copied or moved onto itself, into itself, or over a collection
  // that contains it (overwriting would destroy the source first).
  if (from == to || isWithin(from, to) ||
      (isWithin(to, from) && (move || (st->isDir && recurse)))) {
    return fail(ex, 403, p2p::Error(ErrorKind::kInvalidArgument, "source and destination overlap"));
  }
  if (!parentExists(ex, to)) return;
  auto dst = fs_.Stat(to);
  if (!dst && !dst.error().is(ErrorKind::kNotFound)) return failWith(ex, dst.error());
  const bool exists = dst.has_value();
  if (exists && !overwrite) {
    return fail(ex, 412, p2p::Error(ErrorKind::kAlreadyExists, "destination exists"));
  }
  // A move takes the source away, so its locks matter as well; a copy only reads it, and just the
  // destination is checked.
  if (move && !checkLocks(ex, c, from, kSelf | kTree | kParent)) return;
  if (!checkLocks(ex, c, to, exists ? kSelf | kTree | kParent : kSelf | kParent)) return;

  if (move) {
    if (exists) {
      // Park the old destination under a temporary name first, so a refused rename (across
      // shares, into a read-only share) leaves it where it was.
      uint8_t rnd[8];
      if (auto r = secureRandom(rnd); !r) return failWith(ex, r.error());
      char name[32];
      // The name takes 14 characters of prefix and 16 hex digits, 31 bytes with the terminator,
      // which fits the 32-byte buffer. Lengthening the prefix means enlarging the buffer.
      std::snprintf(name, sizeof name, ".dav-replaced-%02x%02x%02x%02x%02x%02x%02x%02x", rnd[0],
                    rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
      const std::string parked = childPath(parentPath(to), name);
      if (auto r = fs_.Rename(to, parked); !r) return failWith(ex, r.error());
      if (auto r = fs_.Rename(from, to); !r) {
        fs_.Rename(parked, to);
        return failWith(ex, r.error());
      }
      fs_.RemoveAll(parked);
      locks_.removeTree(to);
    } else if (auto r = fs_.Rename(from, to); !r) {
      return failWith(ex, r.error());
    }
    // Locks stay with the old URL and vanish with it; dead properties travel.
    locks_.removeTree(from);
    props_.moveTree(from, to);
  } else {
    // A collection on either side needs the old destination gone, as copyTree creates collections
    // with Mkdir and must not merge into old members. For file over file, copyFile's truncation is
    // enough.
    if (exists && (dst->isDir || st->isDir)) {
      if (auto r = fs_.RemoveAll(to); !r) return failWith(ex, r.error());
    }
    if (auto r = copyTree(from, to, *st, recurse, 0); !r) return failWith(ex, r.error());
    if (recurse || !st->isDir) {
      props_.copyTree(from, to);
    } else {
      // With Depth 0 the members were not copied, so copying the whole property tree would leave
      // entries for paths that do not exist. Old entries at the destination are cleared, then only
      // the collection's own properties are carried over.
      props_.removeTree(to);
      std::vector<PropertyChange> own;
      for (const auto& p : props_.get(from)) own.push_back({false, p});
      props_.apply(to, own);
    }
  }
  // `exists` was taken before the change, so 204 means something was replaced and 201 that the
  // destination is new.
  ex.respond(Response(exists ? 204 : 201));
}

}  // namespace core::webdav
