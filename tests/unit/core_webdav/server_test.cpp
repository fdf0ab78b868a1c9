#include "core/webdav/server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/share/file_source.hpp"
#include "tests/support/fake_source.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/unit/core_webdav/dav_client.hpp"

namespace core::webdav {
namespace {

using davtest::DavConnection;
using davtest::Headers;
using davtest::Reply;
using davtest::request;

const std::string kPropfindAll =
    "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";

std::string lockBody(const char* scope) {
  return std::string("<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:") +
         scope +
         "/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>tester</D:href>"
         "</D:owner></D:lockinfo>";
}

std::string propPatch(const std::string& inner) {
  return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">" + inner +
         "</D:propertyupdate>";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DavServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rw_->addDir("dir");
    rw_->addFile("dir/a.txt", "hello");
    rw_->addFile("digits.txt", "0123456789");
    ro_->addFile("readme.txt", "read only", 1500);
    conn_ = std::make_unique<DavConnection>(
        std::vector<SharedFolder>{{"rw", "/rw", true, rw_}, {"ro", "/ro", false, ro_}});
  }

  std::shared_ptr<testsupport::FakeSource> rw_ = std::make_shared<testsupport::FakeSource>();
  std::shared_ptr<testsupport::FakeSource> ro_ = std::make_shared<testsupport::FakeSource>();
  std::unique_ptr<DavConnection> conn_;
};

TEST_F(DavServerTest, MethodsAnswerWithRfc4918StatusCodes) {
  struct Step {
    const char* name;
    std::string raw;
    unsigned want;
  };
  const Step steps[] = {
      {"mkcol", request("MKCOL", "/rw/new"), 201},
      {"mkcol existing", request("MKCOL", "/rw/new/"), 405},
      {"mkcol over a file", request("MKCOL", "/rw/dir/a.txt"), 405},
      {"mkcol without parent", request("MKCOL", "/rw/no/such"), 409},
      {"mkcol with body", request("MKCOL", "/rw/x", {{"Content-Type", "text/xml"}}, "<a/>"), 415},
      {"mkcol in read-only share", request("MKCOL", "/ro/new"), 403},
      {"mkcol as a share", request("MKCOL", "/nosuch"), 403},
      {"put", request("PUT", "/rw/new/f.txt", {}, "x"), 201},
      {"put again", request("PUT", "/rw/new/f.txt", {}, "y"), 204},
      {"put without parent", request("PUT", "/rw/none/f.txt", {}, "x"), 409},
      {"put on a collection", request("PUT", "/rw/dir", {}, "x"), 405},
      {"put in read-only share", request("PUT", "/ro/f.txt", {}, "x"), 403},
      {"put if none match", request("PUT", "/rw/new/f.txt", {{"If-None-Match", "*"}}, "z"), 412},
      {"get percent-encoded", request("GET", "/r%77/new/f.txt"), 200},
      {"get missing", request("GET", "/rw/none"), 404},
      {"get unknown share", request("GET", "/nosuch/x"), 404},
      {"get collection", request("GET", "/rw/dir/"), 200},
      {"bad escape", request("GET", "/rw/%zz"), 400},
      {"fragment", request("DELETE", "/rw/dir/#frag"), 400},
      {"connection still usable", request("GET", "/rw/dir/a.txt"), 200},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(conn_->send(s.raw).status, s.want);
  }
  EXPECT_EQ(rw_->content("new/f.txt"), "y");
}

TEST_F(DavServerTest, CopyMoveDeleteFollowOverwriteAndShareRules) {
  struct Step {
    const char* name;
    std::string raw;
    unsigned want;
  };
  auto copy = [](const char* from, const char* to, Headers h = {}) {
    h.emplace_back("Destination", to);
    return request("COPY", from, h);
  };
  auto move = [](const char* from, const char* to, Headers h = {}) {
    h.emplace_back("Destination", to);
    return request("MOVE", from, h);
  };
  const Step steps[] = {
      {"copy", copy("/rw/digits.txt", "/rw/c.txt"), 201},
      {"copy, no overwrite", copy("/rw/digits.txt", "/rw/c.txt", {{"Overwrite", "F"}}), 412},
      {"copy, overwrite", copy("/rw/dir/a.txt", "http://localhost/rw/c.txt", {{"Overwrite", "T"}}),
       204},
      {"copy without destination parent", copy("/rw/c.txt", "/rw/none/c.txt"), 409},
      {"copy onto itself", copy("/rw/dir", "/rw/dir/"), 403},
      {"copy into itself", copy("/rw/dir", "/rw/dir/sub"), 403},
      {"copy over its own parent", copy("/rw/dir/a.txt", "/rw/dir"), 403},
      {"copy into read-only share", copy("/rw/c.txt", "/ro/c.txt"), 403},
      {"copy out of read-only share", copy("/ro/readme.txt", "/rw/readme.txt"), 201},
      {"copy collection", copy("/rw/dir", "/rw/dir2"), 201},
      {"copy collection, depth 0", copy("/rw/dir", "/rw/dir3", {{"Depth", "0"}}), 201},
      {"copy, depth 1", copy("/rw/dir", "/rw/dir4", {{"Depth", "1"}}), 400},
      {"copy, bad overwrite", copy("/rw/c.txt", "/rw/d.txt", {{"Overwrite", "maybe"}}), 400},
      {"copy without destination", request("COPY", "/rw/c.txt"), 400},
      {"move across shares", move("/rw/c.txt", "/ro/c.txt"), 403},
      {"move over file in other share", move("/rw/c.txt", "/ro/readme.txt"), 403},
      {"move over file in same share", move("/rw/readme.txt", "/rw/c.txt"), 204},
      {"move", move("/rw/c.txt", "/rw/moved.txt"), 201},
      {"move missing", move("/rw/c.txt", "/rw/x.txt"), 404},
      {"move collection over collection", move("/rw/dir2", "/rw/dir3"), 204},
      {"delete", request("DELETE", "/rw/moved.txt"), 204},
      {"delete missing", request("DELETE", "/rw/moved.txt"), 404},
      {"delete share top", request("DELETE", "/rw"), 403},
      {"delete root", request("DELETE", "/"), 403},
      {"delete in read-only share", request("DELETE", "/ro/readme.txt"), 403},
      {"delete collection, depth 0", request("DELETE", "/rw/dir3", {{"Depth", "0"}}), 400},
      {"delete collection", request("DELETE", "/rw/dir3"), 204},
      {"post", request("POST", "/rw/dir"), 405},
      {"unknown method", request("BREW", "/rw/dir"), 501},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(conn_->send(s.raw).status, s.want);
  }
  EXPECT_EQ(ro_->content("readme.txt"), "read only");
  EXPECT_FALSE(ro_->exists("c.txt"));
  EXPECT_EQ(rw_->content("dir2/a.txt"), "<missing>");
  EXPECT_EQ(rw_->content("dir/a.txt"), "hello");
  EXPECT_FALSE(rw_->exists("dir3"));
  EXPECT_FALSE(rw_->exists("moved.txt"));
  // Nothing parked during the replacing moves is left behind.
  auto list = rw_->List("");
  ASSERT_TRUE(list);
  for (const auto& e : *list) EXPECT_EQ(e.name.find(".dav-"), std::string::npos) << e.name;
}

TEST_F(DavServerTest, CopyOfCollectionIsDeepUnlessDepthZero) {
  rw_->addDir("dir/sub");
  rw_->addFile("dir/sub/b.txt", "bee");
  ASSERT_EQ(conn_->send(request("COPY", "/rw/dir", {{"Destination", "/rw/deep"}})).status, 201u);
  ASSERT_EQ(
      conn_->send(request("COPY", "/rw/dir", {{"Destination", "/rw/flat"}, {"Depth", "0"}})).status,
      201u);
  EXPECT_EQ(rw_->content("deep/sub/b.txt"), "bee");
  EXPECT_EQ(rw_->content("deep/a.txt"), "hello");
  EXPECT_TRUE(rw_->exists("flat"));
  EXPECT_FALSE(rw_->exists("flat/a.txt"));
}

TEST_F(DavServerTest, PropfindOfRootListsSharesDated1970) {
  Reply r = conn_->send(request("PROPFIND", "/", {{"Depth", "1"}}, kPropfindAll));
  ASSERT_EQ(r.status, 207u) << r.body;
  EXPECT_EQ(count(r.body, "<D:response>"), 3u);
  EXPECT_EQ(count(r.body, "<D:collection/>"), 3u);
  EXPECT_EQ(count(r.body, "Thu, 01 Jan 1970 00:00:00 GMT"), 3u);
  EXPECT_NE(r.body.find("<D:href>/rw/</D:href>"), std::string::npos);
  EXPECT_NE(r.body.find("<D:href>/ro/</D:href>"), std::string::npos);
  EXPECT_LT(r.body.find("/rw/"), r.body.find("/ro/"));
}

TEST_F(DavServerTest, PropfindDepthAndTargets) {
  struct Case {
    const char* name;
    std::string raw;
    unsigned want;
    std::vector<std::string> has;
  };
  const Case cases[] = {
      {"no depth", request("PROPFIND", "/rw/"), 403, {"<D:propfind-finite-depth/>"}},
      {"depth infinity",
       request("PROPFIND", "/rw/", {{"Depth", "infinity"}}),
       403,
       {"propfind-finite-depth"}},
      {"bad depth", request("PROPFIND", "/rw/", {{"Depth", "2"}}), 400, {}},
      {"unknown share", request("PROPFIND", "/nosuch", {{"Depth", "0"}}), 404, {}},
      {"missing file", request("PROPFIND", "/rw/nope", {{"Depth", "0"}}), 404, {}},
      {"malformed body", request("PROPFIND", "/rw/", {{"Depth", "0"}}, "<D:propfind"), 400, {}},
      {"empty prefix binding",
       request(
           "PROPFIND", "/rw/", {{"Depth", "0"}},
           "<D:propfind xmlns:D=\"DAV:\"><D:prop><ns1:x xmlns:ns1=\"\"/></D:prop></D:propfind>"),
       400,
       {}},
      {"folder without slash, depth 1",
       request("PROPFIND", "/rw/dir", {{"Depth", "1"}}),
       207,
       {"<D:href>/rw/dir/</D:href>", "<D:href>/rw/dir/a.txt</D:href>",
        "<D:getcontentlength>5</D:getcontentlength>", "<D:getetag>", "<D:supportedlock>"}},
      {"file with depth 1",
       request("PROPFIND", "/rw/dir/a.txt", {{"Depth", "1"}}),
       207,
       {"<D:resourcetype/>", "text/plain"}},
      {"named properties",
       request("PROPFIND", "/rw/dir/a.txt", {{"Depth", "0"}},
               "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/><Q:quota "
               "xmlns:Q=\"urn:q\"/></D:prop></D:propfind>"),
       207,
       {"<D:getcontentlength>5</D:getcontentlength>", "HTTP/1.1 200 OK",
        "<R:quota xmlns:R=\"urn:q\"/>", "HTTP/1.1 404 Not Found"}},
      {"property names",
       request("PROPFIND", "/rw/dir/a.txt", {{"Depth", "0"}},
               "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>"),
       207,
       {"<D:getetag/>", "<D:resourcetype/>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = conn_->send(c.raw);
    EXPECT_EQ(r.status, c.want) << r.body;
    for (const auto& h : c.has) EXPECT_NE(r.body.find(h), std::string::npos) << h << "\n" << r.body;
  }
}

TEST_F(DavServerTest, GetServesSingleRanges) {
  struct Case {
    const char* name;
    const char* range;  // nullptr: no Range header
    unsigned want;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"whole", nullptr, 200, "0123456789", ""},
      {"first bytes", "bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"open end", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"suffix", "bytes=-2", 206, "89", "bytes 8-9/10"},
      {"end clipped", "bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"start past the end", "bytes=10-", 416, "", "bytes */10"},
      {"several ranges served whole", "bytes=0-1,4-5", 200, "0123456789", ""},
      {"other unit served whole", "items=0-1", 200, "0123456789", ""},
      {"reversed served whole", "bytes=5-2", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    if (c.range != nullptr) h.emplace_back("Range", c.range);
    Reply r = conn_->send(request("GET", "/rw/digits.txt", h));
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-range"), c.contentRange);
  }
  Reply get = conn_->send(request("GET", "/rw/digits.txt"));
  Reply head = conn_->send(request("HEAD", "/rw/digits.txt"), true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_EQ(head.header("etag"), get.header("etag"));
  EXPECT_FALSE(get.header("last-modified").empty());
  Reply cached =
      conn_->send(request("GET", "/rw/digits.txt", {{"If-None-Match", get.header("etag")}}));
  EXPECT_EQ(cached.status, 304u);
  Reply stale = conn_->send(
      request("GET", "/rw/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}));
  EXPECT_EQ(stale.status, 200u);
}

TEST_F(DavServerTest, PutStreamsInPiecesAndReplacesWholeContent) {
  std::string big(600 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(conn_->send(request("PUT", "/rw/big.bin", {}, big)).status, 201u);
  EXPECT_EQ(rw_->content("big.bin"), big);
  const auto writes = rw_->writeSizes();
  EXPECT_GE(writes.size(), 3u);
  for (size_t w : writes) EXPECT_LE(w, 256u * 1024);

  ASSERT_EQ(conn_->send(request("PUT", "/rw/big.bin", {}, "short")).status, 204u);
  EXPECT_EQ(rw_->content("big.bin"), "short");

  ASSERT_EQ(conn_->send(request("PUT", "/rw/empty.txt")).status, 201u);
  EXPECT_TRUE(rw_->exists("empty.txt"));

  conn_->write(
      "PUT /rw/chunked.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(conn_->read().status, 201u);
  EXPECT_EQ(rw_->content("chunked.txt"), "hello world");
}

TEST_F(DavServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  conn_->write(
      "PUT /rw/e.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(conn_->read().status, 100u);
  conn_->write("abc");
  EXPECT_EQ(conn_->read().status, 201u);
  EXPECT_EQ(rw_->content("e.txt"), "abc");

  // Refused before the body: no 100, and the connection ends since the body never came.
  conn_->write(
      "PUT /rw/none/e.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
      "3\r\n\r\n");
  Reply r = conn_->read();
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(conn_->serverClosed());
}

TEST_F(DavServerTest, RequestsPipelineAndGarbageEndsTheConnection) {
  conn_->write(request("GET", "/rw/dir/a.txt") + request("HEAD", "/rw/digits.txt") +
               request("GET", "/rw/digits.txt", {{"Range", "bytes=1-1"}}));
  EXPECT_EQ(conn_->read().body, "hello");
  EXPECT_EQ(conn_->read(true).header("content-length"), "10");
  EXPECT_EQ(conn_->read().body, "1");
  Reply bad = conn_->send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(conn_->serverClosed());
}

TEST_F(DavServerTest, DeadPropertiesFollowTheirResource) {
  const std::string set = propPatch(
      "<D:set><D:prop><Z:color>blue</Z:color><plain xmlns=\"\">no namespace</plain>"
      "<Z:nested><Y:inner xmlns:Y=\"urn:y\" Y:at=\"1\">deep</Y:inner></Z:nested></D:prop></D:set>");
  Reply r = conn_->send(request("PROPPATCH", "/rw/dir/a.txt", {}, set));
  ASSERT_EQ(r.status, 207u);
  EXPECT_NE(r.body.find("HTTP/1.1 200 OK"), std::string::npos) << r.body;

  const std::string ask =
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><Z:color xmlns:Z=\"urn:z\"/><plain/><N:nested "
      "xmlns:N=\"urn:z\"/></D:prop></D:propfind>";
  auto props = [&](const char* path) {
    return conn_->send(request("PROPFIND", path, {{"Depth", "0"}}, ask)).body;
  };
  const std::string got = props("/rw/dir/a.txt");
  EXPECT_TRUE(std::regex_search(got, std::regex("<ns0:color xmlns:ns0=\"urn:z\">blue</ns0:color>")))
      << got;
  EXPECT_NE(got.find("<plain>no namespace</plain>"), std::string::npos) << got;
  EXPECT_NE(got.find("xmlns:ns1=\"urn:y\""), std::string::npos) << got;
  EXPECT_EQ(got.find("404 Not Found"), std::string::npos) << got;

  ASSERT_EQ(conn_->send(request("COPY", "/rw/dir", {{"Destination", "/rw/copy"}})).status, 201u);
  EXPECT_NE(props("/rw/copy/a.txt").find(">blue<"), std::string::npos);
  ASSERT_EQ(conn_->send(request("MOVE", "/rw/copy/a.txt", {{"Destination", "/rw/m.txt"}})).status,
            201u);
  EXPECT_NE(props("/rw/m.txt").find(">blue<"), std::string::npos);
  ASSERT_EQ(conn_->send(request("DELETE", "/rw/m.txt")).status, 204u);
  ASSERT_EQ(conn_->send(request("PUT", "/rw/m.txt", {}, "again")).status, 201u);
  EXPECT_EQ(props("/rw/m.txt").find(">blue<"), std::string::npos);

  Reply removed =
      conn_->send(request("PROPPATCH", "/rw/dir/a.txt", {},
                          propPatch("<D:remove><D:prop><Z:color/></D:prop></D:remove>")));
  EXPECT_EQ(removed.status, 207u);
  EXPECT_EQ(props("/rw/dir/a.txt").find(">blue<"), std::string::npos);
}

TEST_F(DavServerTest, ProppatchIsAllOrNothing) {
  struct Case {
    const char* name;
    std::string body;
    unsigned want;
    std::vector<std::string> has;
  };
  const Case cases[] = {
      {"protected property fails the rest",
       propPatch("<D:set><D:prop><Z:color>red</Z:color><D:getetag>x</D:getetag></D:prop></D:set>"),
       207,
       {"403 Forbidden", "424 Failed Dependency"}},
      {"empty prefix binding",
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><ns1:a xmlns:ns1=\"\">x</ns1:a>"
       "</D:prop></D:set></D:propertyupdate>",
       400,
       {}},
      {"not well-formed", "<D:propertyupdate xmlns:D=\"DAV:\">", 400, {}},
      {"wrong root", "<D:propfind xmlns:D=\"DAV:\"/>", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = conn_->send(request("PROPPATCH", "/rw/dir/a.txt", {}, c.body));
    EXPECT_EQ(r.status, c.want);
    for (const auto& h : c.has) EXPECT_NE(r.body.find(h), std::string::npos) << r.body;
  }
  Reply all = conn_->send(request("PROPFIND", "/rw/dir/a.txt", {{"Depth", "0"}}, kPropfindAll));
  EXPECT_EQ(all.body.find(">red<"), std::string::npos) << all.body;
}

// Lock scenarios run in order on one connection; "{1}".."{9}" in a request stand for the
// token captured by the step with that slot.
TEST_F(DavServerTest, LocksGuardWritesUntilTheirTokenIsSubmitted) {
  struct Step {
    const char* name;
    std::string raw;
    unsigned want;
    int capture = 0;
  };
  auto put = [](const char* path, Headers h = {}) { return request("PUT", path, h, "data"); };
  auto lock = [](const char* path, const char* scope, Headers h = {}) {
    return request("LOCK", path, h, lockBody(scope));
  };
  const std::string keepTime =
      propPatch("<D:set><D:prop><D:lastmodified>1600000000</D:lastmodified></D:prop></D:set>");
  const Step steps[] = {
      {"exclusive lock", lock("/rw/dir/a.txt", "exclusive", {{"Timeout", "Second-600"}}), 200, 1},
      {"second exclusive lock", lock("/rw/dir/a.txt", "exclusive"), 423},
      {"shared lock on exclusive", lock("/rw/dir/a.txt", "shared"), 423},
      {"put without token", put("/rw/dir/a.txt"), 423},
      {"delete without token", request("DELETE", "/rw/dir/a.txt"), 423},
      {"delete parent without token", request("DELETE", "/rw/dir"), 423},
      {"proppatch without token",
       request("PROPPATCH", "/rw/dir/a.txt", {},
               propPatch("<D:set><D:prop><Z:k>v</Z:k></D:prop></D:set>")),
       423},
      {"lastmodified without token", request("PROPPATCH", "/rw/dir/a.txt", {}, keepTime), 423},
      {"copy onto locked", request("COPY", "/rw/digits.txt", {{"Destination", "/rw/dir/a.txt"}}),
       423},
      {"copy from locked", request("COPY", "/rw/dir/a.txt", {{"Destination", "/rw/free.txt"}}),
       201},
      {"put with token", put("/rw/dir/a.txt", {{"If", "(<{1}>)"}}), 204},
      {"lastmodified with token",
       request("PROPPATCH", "/rw/dir/a.txt", {{"If", "(<{1}>)"}}, keepTime), 207},
      {"tagged list", put("/rw/dir/a.txt", {{"If", "<http://localhost/rw/dir/a.txt> (<{1}>)"}}),
       204},
      {"token with wrong etag", put("/rw/dir/a.txt", {{"If", "(<{1}> [\"nope\"])"}}), 412},
      {"unknown token", put("/rw/dir/a.txt", {{"If", "(<opaquelocktoken:nope>)"}}), 412},
      {"true condition, no token", put("/rw/dir/a.txt", {{"If", "(Not <DAV:no-lock>)"}}), 423},
      {"bad If header", put("/rw/dir/a.txt", {{"If", "(<{1}>"}}), 400},
      {"refresh", request("LOCK", "/rw/dir/a.txt", {{"If", "(<{1}>)"}, {"Timeout", "Second-90"}}),
       200},
      {"refresh without If", request("LOCK", "/rw/dir/a.txt"), 400},
      {"unlock with other token",
       request("UNLOCK", "/rw/dir/a.txt", {{"Lock-Token", "<opaquelocktoken:nope>"}}), 409},
      {"unlock elsewhere", request("UNLOCK", "/rw/digits.txt", {{"Lock-Token", "<{1}>"}}), 409},
      {"unlock", request("UNLOCK", "/rw/dir/a.txt", {{"Lock-Token", "<{1}>"}}), 204},
      {"stale token", put("/rw/dir/a.txt", {{"If", "(<{1}>)"}}), 412},
      {"put after unlock", put("/rw/dir/a.txt"), 204},
      {"shared lock", lock("/rw/dir/a.txt", "shared"), 200, 2},
      {"second shared lock", lock("/rw/dir/a.txt", "shared"), 200, 3},
      {"exclusive over shared", lock("/rw/dir/a.txt", "exclusive"), 423},
      {"put with one shared token", put("/rw/dir/a.txt", {{"If", "(<{3}>)"}}), 204},
      {"infinite lock over locked member", lock("/rw/dir", "exclusive"), 423},
      {"unlock shared 2", request("UNLOCK", "/rw/dir/a.txt", {{"Lock-Token", "<{2}>"}}), 204},
      {"unlock shared 3", request("UNLOCK", "/rw/dir/a.txt", {{"Lock-Token", "<{3}>"}}), 204},
      {"collection lock", lock("/rw/dir", "exclusive", {{"Depth", "infinity"}}), 200, 4},
      {"new member without token", put("/rw/dir/new.txt"), 423},
      {"mkcol member without token", request("MKCOL", "/rw/dir/sub"), 423},
      {"new member with token", put("/rw/dir/new.txt", {{"If", "(<{4}>)"}}), 201},
      {"refresh through member", request("LOCK", "/rw/dir/new.txt", {{"If", "(<{4}>)"}}), 200},
      {"unlock from member", request("UNLOCK", "/rw/dir/new.txt", {{"Lock-Token", "<{4}>"}}), 204},
      {"depth 0 collection lock", lock("/rw/dir", "exclusive", {{"Depth", "0"}}), 200, 5},
      {"member content needs no token", put("/rw/dir/a.txt"), 204},
      {"new member needs token", put("/rw/dir/other.txt"), 423},
      {"unlock depth 0", request("UNLOCK", "/rw/dir", {{"Lock-Token", "<{5}>"}}), 204},
      {"lock unmapped URL", lock("/rw/fresh.txt", "exclusive"), 201, 6},
      {"lock without parent", lock("/rw/none/fresh.txt", "exclusive"), 409},
      {"lock in read-only share", lock("/ro/fresh.txt", "exclusive"), 403},
  };
  std::string tokens[10];
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::string raw = s.raw;
    for (int i = 1; i < 10; ++i) {
      const std::string slot = "{" + std::to_string(i) + "}";
      for (size_t at; (at = raw.find(slot)) != std::string::npos;) raw.replace(at, 3, tokens[i]);
    }
    Reply r = conn_->send(raw);
    EXPECT_EQ(r.status, s.want) << r.body;
    if (s.capture != 0) {
      std::string t = r.header("lock-token");
      ASSERT_GE(t.size(), 2u);
      tokens[s.capture] = t.substr(1, t.size() - 2);
      EXPECT_NE(r.body.find(tokens[s.capture]), std::string::npos);
      EXPECT_NE(r.body.find("<D:href>tester</D:href>"), std::string::npos) << r.body;
    }
    if (std::string(s.name) == "refresh") {
      EXPECT_NE(r.body.find("Second-90"), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(rw_->exists("fresh.txt"));
  EXPECT_EQ(rw_->content("fresh.txt"), "");
  Reply discovery = conn_->send(
      request("PROPFIND", "/rw/fresh.txt", {{"Depth", "0"}},
              "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop></D:propfind>"));
  EXPECT_NE(discovery.body.find(tokens[6]), std::string::npos) << discovery.body;
  EXPECT_NE(discovery.body.find("<D:lockroot><D:href>/rw/fresh.txt</D:href>"), std::string::npos);
}

TEST_F(DavServerTest, PutKeepsClientModificationTime) {
  struct Case {
    const char* name;
    const char* value;
    const char* header;  // the X-OC-Mtime answer
    int64_t want;        // 0: the time of the write
  };
  const Case cases[] = {
      {"whole seconds", "1700000000", "accepted", 1700000000},
      {"fraction cut", "1700000000.9", "accepted", 1700000000},
      {"last valid", "4102444800", "accepted", 4102444800},
      {"zero", "0", "", 0},
      {"negative", "-5", "", 0},
      {"past 2100", "4102444801", "", 0},
      {"words", "soon", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = conn_->send(request("PUT", "/rw/t.txt", {{"X-OC-Mtime", c.value}}, "x"));
    EXPECT_LT(r.status, 300u);
    EXPECT_EQ(r.header("x-oc-mtime"), c.header);
    const int64_t mod = rw_->modTime("t.txt");
    if (c.want != 0) {
      EXPECT_EQ(mod, c.want);
    } else {
      EXPECT_LT(mod, 1000000);  // the fake's write counter
    }
  }
  Reply refused = conn_->send(request("PUT", "/ro/t.txt", {{"X-OC-Mtime", "1700000000"}}, "x"));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.header("x-oc-mtime"), "accepted");
}

TEST_F(DavServerTest, ProppatchLastModifiedShortcut) {
  const std::string body =
      propPatch("<D:set><D:prop><D:lastmodified>1600000000</D:lastmodified></D:prop></D:set>");
  Reply r = conn_->send(request("PROPPATCH", "/rw/dir/a%20b/../a.txt", {}, body));
  EXPECT_EQ(r.status, 207u);
  EXPECT_EQ(r.header("content-type"), "application/xml; charset=utf-8");
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
            "<d:href>/rw/dir/a%20b/../a.txt</d:href><d:propstat><d:prop><d:lastmodified/></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>");
  EXPECT_EQ(rw_->modTime("dir/a.txt"), 1600000000);

  // On a read-only share the request goes on to the WebDAV machinery.
  Reply ro = conn_->send(request("PROPPATCH", "/ro/readme.txt", {}, body));
  EXPECT_EQ(ro.status, 207u);
  EXPECT_NE(ro.body.find("<D:multistatus"), std::string::npos);
  EXPECT_EQ(ro_->modTime("readme.txt"), 1500);
}

TEST_F(DavServerTest, FailuresReachTheHookWithTheirCause) {
  conn_->send(request("GET", "/rw/dir/a.txt"));
  conn_->send(request("PUT", "/ro/x.txt", {}, "x"));
  conn_->send(request("GET", "/rw/missing"));
  // The hook runs after a response is written; the next answer proves it has run.
  conn_->send(request("OPTIONS", "/"));
  const auto f = conn_->failures();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].method, "PUT");
  EXPECT_EQ(f[0].path, "/ro/x.txt");
  EXPECT_EQ(f[0].error.kind(), p2p::ErrorKind::kPermissionDenied);
  EXPECT_EQ(f[1].method, "GET");
  EXPECT_EQ(f[1].error.kind(), p2p::ErrorKind::kNotFound);
}

TEST_F(DavServerTest, OptionsAdvertisesClassTwo) {
  Reply r = conn_->send(request("OPTIONS", "/rw/"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("dav"), "1, 2");
  EXPECT_NE(r.header("allow").find("PROPFIND"), std::string::npos);
}

TEST(DavState, LocksReachOnlyConnectionsSharingTheState) {
  auto src = std::make_shared<testsupport::FakeSource>();
  src->addFile("f.txt", "x");
  const std::vector<SharedFolder> shares{{"s", "/s", true, src}};
  auto state = std::make_shared<DavState>();
  DavConnection owner(shares, state), sharing(shares, state), own(shares);
  ASSERT_EQ(owner.send(request("LOCK", "/s/f.txt", {}, lockBody("exclusive"))).status, 200u);
  EXPECT_EQ(sharing.send(request("PUT", "/s/f.txt", {}, "y")).status, 423u);
  EXPECT_EQ(sharing.send(request("LOCK", "/s/f.txt", {}, lockBody("shared"))).status, 423u);
  EXPECT_EQ(own.send(request("PUT", "/s/f.txt", {}, "z")).status, 204u);
}

// Requests that try to reach a folder beside a share on a real file system, through "..",
// escapes, backslashes, links and Destination headers: each is refused, and nothing outside is
// read, listed, created or changed, nor copied in.
TEST(DavOnDisk, NoRequestLeavesTheShare) {
  namespace fs = std::filesystem;
  testsupport::TempDir tmp;
  const std::string share = tmp.file("share");
  const std::string outside = tmp.file("outside");
  fs::create_directories(share);
  fs::create_directories(outside);
  const std::string secret = "top secret content";
  std::ofstream(outside + "/secret") << secret;
  std::ofstream(share + "/f.txt") << "f";
  fs::create_directory_symlink(outside, share + "/out");
  fs::create_symlink("../outside/secret", share + "/rel");
  const std::vector<SharedFolder> shares{{"s", share, true, newOSSource(share)}};
  auto dest = [](const char* method, const char* from, const char* to) {
    return request(method, from, {{"Destination", to}});
  };
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"dot-dot", request("GET", "/s/../outside/secret")},
      {"escaped dot-dot", request("GET", "/s/%2e%2e/%2E%2E/outside/secret")},
      {"escaped slashes", request("GET", "/s/..%2f..%2foutside%2fsecret")},
      {"backslashes", request("GET", "/s/..\\..\\outside\\secret")},
      {"link to a folder outside", request("GET", "/s/out/secret")},
      {"relative link to a file outside", request("GET", "/s/rel")},
      {"listing through a link", request("PROPFIND", "/s/out/", {{"Depth", "1"}})},
      {"put through a link", request("PUT", "/s/out/new.txt", {}, "x")},
      {"mkcol through a link", request("MKCOL", "/s/out/newdir")},
      {"delete through a link", request("DELETE", "/s/out/secret")},
      {"proppatch through a link",
       request("PROPPATCH", "/s/rel", {},
               propPatch("<D:set><D:prop><Z:a>1</Z:a></D:prop></D:set>"))},
      {"copy out by dot-dot", dest("COPY", "/s/f.txt", "/s/../../outside/copied")},
      {"copy into a link", dest("COPY", "/s/f.txt", "/s/out/copied")},
      {"move into a link", dest("MOVE", "/s/f.txt", "http://localhost/s/out/moved")},
      {"copy in through a link", dest("COPY", "/s/out/secret", "/s/stolen")},
      {"copy in through a file link", dest("COPY", "/s/rel", "/s/stolen")},
      {"move a link's target in", dest("MOVE", "/s/out/secret", "/s/stolen")},
  };
  // The share itself is served.
  EXPECT_EQ(DavConnection(shares).send(request("GET", "/s/f.txt")).body, "f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DavConnection conn(shares);
    const Reply r = conn.send(c.raw);
    EXPECT_GE(r.status, 400u);
    EXPECT_EQ(r.body.find(secret), std::string::npos);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret"});
  std::ifstream in(outside + "/secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), secret);
  EXPECT_FALSE(fs::exists(share + "/stolen"));
  EXPECT_TRUE(fs::exists(share + "/f.txt"));
}

}  // namespace
}  // namespace core::webdav
