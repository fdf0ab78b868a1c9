// The pure pieces of clipboard sharing: the item's JSON, the frame reader, the size and
// timing rules, the rate window and the outbox names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/clip/clip_frame.hpp"
#include "core/clip/clip_json.hpp"
#include "core/clip/clip_outbox.hpp"
#include "core/clip/clip_rules.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/unit/core_clip/clip_test_util.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using cliptest::pattern;
using cliptest::textItem;

// Feeds fixed inputs to the clipboard helpers and compares exact results, with no node or network
// involved. Most tests walk a table of cases, and SCOPED_TRACE names the one that failed. The
// codec is checked in both directions, the frame reader against a stream held in memory. Times are
// passed in as plain time points, so the rate and pacing tests never sleep. The time zone test
// changes the process environment and puts it back at its end.
p2p::Bytes bytesOf(std::string_view s) { return p2p::Bytes(s.begin(), s.end()); }

TEST(ClipJson, WritesKeysInOrderAndLeavesOutEmptyValues) {
  ClipboardItem full = textItem("hi");
  full.from = "Desk";
  full.corrID = "0a1b2c3d4e5f";
  full.unix = 1714572202;
  // Set here but absent from the expected JSON: the sender's peer ID does not travel inside the
  // item.
  full.fromPeer = "12D3KooWnotsent";

  ClipboardItem files;
  files.kind = "files";
  // The entries show which values count as empty: a size of 0 is left out but -1 is written, while
  // name and isDir appear even when empty or false.
  files.files = {{"a.txt", false, bytesOf("hi"), "", 0},
                 {"Big", true, {}, "00ff", 7},
                 {"", false, {}, "", -1}};

  ClipboardItem image;
  image.kind = "image";
  image.data = {1, 2, 3, 4};

  struct Case {
    const char* name;
    ClipboardItem item;
    std::string want;
  } cases[] = {
      {"every item key", full,
       R"({"kind":"text","text":"hi","from":"Desk","cid":"0a1b2c3d4e5f","unix":1714572202})"},
      {"nothing set", ClipboardItem{}, R"({"kind":""})"},
      {"entries", files,
       R"({"kind":"files","files":[{"name":"a.txt","isDir":false,"data":"aGk="},)"
       R"({"name":"Big","isDir":true,"id":"00ff","size":7},{"name":"","isDir":false,"size":-1}]})"},
      {"bytes as padded base64", image, R"({"kind":"image","data":"AQIDBA=="})"},
      {"escapes and bad UTF-8", textItem("a\"b\\c\n\t\x01 é \xff\xe2\x82"),
       "{\"kind\":\"text\",\"text\":\"a\\\"b\\\\c\\n\\t\\u0001 é "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the bad UTF-8 case each invalid byte becomes one replacement character: \xff gives one
    // and the cut-off sequence \xe2\x82 gives two, so three in all.
    const std::string text = encodeClipItem(c.item);
    EXPECT_EQ(text, c.want);
    auto back = decodeClipItem(text);
    ASSERT_TRUE(back) << back.error().message();
    // Compares the texts, not the items: replaced bytes cannot come back, but a second pass must
    // change nothing further.
    EXPECT_EQ(encodeClipItem(*back), text);
    EXPECT_TRUE(back->fromPeer.empty());
  }
}

TEST(ClipJson, ReadsWhatOtherWritersProduce) {
  // The expected result when a key is repeated: the last value wins, so kind goes from image to
  // text and from goes from A to B. The nulls leave their fields empty.
  ClipboardItem tolerant = textItem("x");
  tolerant.from = "B";
  // Each lone surrogate becomes one replacement character; the "x" after the second stays.
  ClipboardItem escaped =
      textItem("/\"\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBDx");
  // The base64 for this one is split by line breaks and ends in an escaped "=". The JSON escapes
  // have to be undone first, then the line breaks skipped.
  ClipboardItem lines;
  lines.kind = "image";
  lines.data = bytesOf("hello world");
  ClipboardItem ints;
  ints.kind = "files";
  ints.unix = INT64_MIN;
  // The second, empty entry is what a null in the files list turns into; it is not dropped.
  ints.files = {{"f", true, {}, "", INT64_MAX}, {}};

  struct Case {
    const char* name;
    std::string json;
    ClipboardItem want;
  } cases[] = {
      {"whitespace, unknown keys of every type, nulls, repeated keys",
       " {\n\t\"x\" : {\"y\":[1,-2.5e+3,0,true,false,null,{\"z\":[]},\"s\"]}, \"kind\":\"image\","
       " \"text\":\"x\", \"data\":null, \"files\":[{\"name\":\"gone\"}], \"from\":\"A\","
       " \"from\":\"B\", \"kind\":\"text\", \"files\":null, \"files\":[] , \"unix\":null } ",
       tolerant},
      {"escapes, surrogate pair, lone surrogates",
       R"({"kind":"text","text":"\/\"\b\f\n\r\t\u00e9\ud83d\ude00\udc00\ud800x"})", escaped},
      {"base64 with line breaks and escaped characters",
       "{\"kind\":\"image\",\"data\":\"aGVsbG8g\\r\\nd29y\\nbGQ\\u003d\"}", lines},
      {"integer limits and a null entry",
       R"({"kind":"files","unix":-9223372036854775808,)"
       R"("files":[{"name":"f","isDir":true,"size":9223372036854775807},null]})",
       ints},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeClipItem(c.json);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(sameClipItem(*got, c.want)) << encodeClipItem(*got);
  }
}

TEST(ClipJson, RefusesWhatIsNotAnItem) {
  // The nesting hangs under a key the item does not have, so the depth limit must also hold while
  // unknown values are skipped.
  const std::string deep =
      R"({"kind":"text","x":)" + std::string(10001, '[') + std::string(10001, ']') + "}";
  std::string manyFiles = R"({"kind":"files","files":[)";
  // The <= makes one entry more than the limit.
  for (size_t i = 0; i <= kClipMaxEntries; i++) manyFiles += i ? ",{}" : "{}";
  manyFiles += "]}";
  // Numbers are strict: 1e3 is refused although its value is whole, 01 for its leading zero, and
  // 9223372036854775808 because it is one past the largest int64_t.
  const char* cases[] = {
      "",
      "null",
      "[]",
      R"("text")",
      R"({"kind":"text"} {})",
      R"({"kind":"text",})",
      R"({"kind":1})",
      R"({"kind":"text","unix":1.5})",
      R"({"kind":"text","unix":1e3})",
      R"({"kind":"text","unix":9223372036854775808})",
      R"({"kind":"text","unix":01})",
      R"({"kind":"image","data":"abc"})",
      R"({"kind":"image","data":"ab=c"})",
      R"({"kind":"image","data":"a==="})",
      R"({"kind":"image","data":"ab!c"})",
      R"({"kind":"files","files":{}})",
      R"({"kind":"files","files":[1]})",
      R"({"kind":"files","files":[{"isDir":"yes"}]})",
      R"({"kind":"text","text":"unterminated})",
      "{\"kind\":\"text\",\"text\":\"raw\nline\"}",
      R"({"kind":"text","text":"\x"})",
      R"({"kind":"text","text":"\u12"})",
      R"({"kind":"text","x":[1,]})",
      R"({"kind":"text","x":tru})",
      R"({"kind" "text"})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto got = decodeClipItem(c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), p2p::ErrorKind::kProtocol);
  }
  const std::string* big[] = {&deep, &manyFiles};
  for (const std::string* c : big) {
    auto got = decodeClipItem(*c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), p2p::ErrorKind::kProtocol);
  }
  // Cutting the first "{}," leaves exactly kClipMaxEntries entries, which must pass. This also
  // shows that the count alone refused the longer list.
  manyFiles.replace(manyFiles.find("[{},"), 4, "[");
  EXPECT_TRUE(decodeClipItem(manyFiles));
}

TEST(ClipJson, BigItemRoundTripsIntact) {
  ClipboardItem it;
  it.kind = "files";
  // 48 MiB of data becomes 64 MiB of base64.
  it.files = {{"big.bin", false, pattern(48 << 20), "", 0}, {"small", false, pattern(5), "", 0}};
  const std::string text = encodeClipItem(it);
  // The bound may be too high but never too low, because FitsInline judges an item by it without
  // encoding it.
  EXPECT_LE(int64_t(text.size()), encodedSizeBound(it));
  auto back = decodeClipItem(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(sameClipItem(*back, it));
}

TEST(ClipRules, InlineBoundAndLabels) {
  // The item itself counts 256 and each of these letters 1, so this text lands exactly on the
  // limit. The limit is inclusive, and one more letter tips it over.
  ClipboardItem edge = textItem(std::string(size_t(kClipInlineBound - 256), 'x'));
  EXPECT_EQ(encodedSizeBound(edge), kClipInlineBound);
  EXPECT_TRUE(FitsInline(edge));
  edge.text.push_back('x');
  EXPECT_FALSE(FitsInline(edge));

  ClipboardItem files;
  files.kind = "files";
  files.files = {{"abc", false, p2p::Bytes(4), "id", 0}};
  // 3 + 2 + 4·⌈4/3⌉ + 64, plus 256 for the item.
  EXPECT_EQ(encodedSizeBound(files), 3 + 2 + 8 + 64 + 256);

  ClipboardItem image;
  image.kind = "image";
  ClipboardItem none = files;
  none.files.clear();
  ClipboardItem three = files;
  // Growing the list adds two blank entries; with several entries the label uses only their
  // number.
  three.files.resize(3);
  struct Case {
    const char* name;
    ClipboardItem item;
    std::string want;
  } cases[] = {{"one entry", files, "abc"},     {"no entries", none, "files"},
               {"several", three, "3 items"},   {"image", image, "an image"},
               {"text", textItem("t"), "text"}, {"no kind", ClipboardItem{}, "text"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipLabel(c.item), c.want);
  }
}

TEST(ClipRules, ReceiptWaitGrowsWithTheFrame) {
  constexpr int64_t MiB = 1 << 20;
  // The wait is 15 s plus one second for each full 4 MiB, at most 90 s. So 20 MiB gives 15 + 5 =
  // 20 s, 64 MiB gives 15 + 16 = 31 s, and one byte short of 4 MiB adds nothing.
  struct Case {
    int64_t len;
    std::chrono::seconds want;
  } cases[] = {{0, 15s},        {4 * MiB - 1, 15s}, {4 * MiB, 16s},
               {20 * MiB, 20s}, {64 * MiB, 31s},    {int64_t(1) << 40, 90s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(clipReceiptWait(c.len), c.want);
  }
}

TEST(ClipRules, ThirtyItemsPerMinuteAndRefusalsAreNotCounted) {
  std::deque<std::chrono::steady_clock::time_point> times;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // Fills the window with items at t0, t0 + 1 s and so on up to t0 + 29 s.
  for (int i = 0; i < 30; i++) EXPECT_TRUE(admitClip(times, t0 + i * 1s)) << i;
  EXPECT_FALSE(admitClip(times, t0 + 59s));
  EXPECT_FALSE(admitClip(times, t0 + 60s));  // the first is exactly 60 s old: still inside
  // Still 30 after two refusals. If refused items were stored, a sender that kept trying would
  // never be admitted again.
  EXPECT_EQ(times.size(), 30u);
  // The first item is now older than 60 s and drops out, which frees one place. One millisecond
  // later the next oldest is only 59.002 s old, so the window is full again.
  EXPECT_TRUE(admitClip(times, t0 + 60s + 1ms));
  EXPECT_FALSE(admitClip(times, t0 + 60s + 2ms));
}

TEST(ClipRules, ProgressIsPacedButTheLastPieceAlwaysReports) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  ProgressPacer p(t0);
  EXPECT_FALSE(p.due(10, 100, t0 + 100ms));
  EXPECT_TRUE(p.due(20, 100, t0 + 250ms));
  // Only 150 ms after the last report: the pace counts from that report, not from the start.
  EXPECT_FALSE(p.due(30, 100, t0 + 400ms));
  EXPECT_TRUE(p.due(100, 100, t0 + 401ms));
}

TEST(ClipFrame, ReadsUnderTheCap) {
  const p2p::Bytes body = pattern(200000);
  // The length in the header is given apart from the body, so a case can announce 200001 bytes and
  // supply 200000.
  auto framed = [](uint32_t len, const p2p::Bytes& b) {
    const auto h = clipFrameHeader(len);
    p2p::Bytes out(h.begin(), h.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  // How much was consumed matters as much as the result: 4 means the reader stopped after the
  // header. A stream that ends before any byte is a plain end of stream, while one that ends after
  // two header bytes is an unexpected end.
  struct Case {
    const char* name;
    p2p::Bytes input;
    uint32_t cap;
    std::optional<p2p::ErrorKind> wantErr;
    size_t wantConsumed;
  } cases[] = {
      {"whole frame", framed(200000, body), 200000, std::nullopt, 200004},
      {"empty body", framed(0, {}), 10, std::nullopt, 4},
      {"over the cap: the body is never read", framed(200000, body), 199999,
       p2p::ErrorKind::kProtocol, 4},
      {"ends inside the body", framed(200001, body), 300000, p2p::ErrorKind::kUnexpectedEof,
       200004},
      {"ends inside the header", {0, 0}, 10, p2p::ErrorKind::kUnexpectedEof, 2},
      {"no frame at all", {}, 10, p2p::ErrorKind::kEndOfStream, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MemoryReader r(c.input, 100000);
    int reads = 0;
    // Starts at -1 so that "never called" can be told from a call with 0, which the empty body
    // makes.
    int64_t started = -1, last = 0;
    ClipFrameHooks hooks;
    hooks.beforeRead = [&] { reads++; };
    hooks.started = [&](int64_t total) { started = total; };
    hooks.piece = [&](int64_t got, int64_t) {
      // Each report must move forward, by one piece at most.
      EXPECT_GT(got, last);
      EXPECT_LE(got - last, int64_t(kClipPiece));
      last = got;
    };
    auto got = readClipFrame(r, c.cap, hooks);
    EXPECT_EQ(r.consumed(), c.wantConsumed);
    if (c.wantErr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(*c.wantErr)) << got.error().message();
      if (*c.wantErr == p2p::ErrorKind::kProtocol) {
        EXPECT_EQ(got.error().message(), "clipboard frame too large");
        // An oversized frame must be refused before the start is announced.
        EXPECT_EQ(started, -1);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(p2p::Bytes(got->begin(), got->end()), c.input.size() > 4 ? body : p2p::Bytes{});
    EXPECT_EQ(started, int64_t(got->size()));
    // One call for the header, then one per piece with the last rounded up; an empty body leaves
    // just the 1.
    EXPECT_EQ(reads, 1 + int((got->size() + kClipPiece - 1) / kClipPiece));
  }
}

TEST(ClipOutbox, EntryNamesStayInsideTheFolder) {
  // Only the last path element counts, so "../../x" becomes "x" while "a/.." ends in ".." and is
  // refused. The last case gives its length, because a plain literal would end at the NUL and test
  // the name "n".
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  } cases[] = {{"a.txt", "a.txt"},
               {"dir/b.txt", "b.txt"},
               {"../../x", "x"},
               {"folder/", "folder"},
               {"", ""},
               {".", ""},
               {"..", ""},
               {"a/..", ""},
               {"/", ""},
               {"//", ""},
               {std::string("n\0l", 3), ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = outboxEntryName(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(outboxFolderName("0a1b2c3d4e5f", "fresh"), "0a1b2c3d4e5f");
  // An ID that cannot serve as a plain folder name is replaced by the second argument, whether it
  // holds a path, is empty or is too long at 65 characters.
  EXPECT_EQ(outboxFolderName("../x", "fresh"), "fresh");
  EXPECT_EQ(outboxFolderName("", "fresh"), "fresh");
  EXPECT_EQ(outboxFolderName(std::string(65, 'a'), "fresh"), "fresh");
}

TEST(ClipOutbox, ImageNameUsesLocalTime) {
  const char* old = getenv("TZ");
  // Copied, because the pointer from getenv may not survive the setenv below.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again after the change.
  tzset();
  EXPECT_EQ(shadowImageName(std::chrono::system_clock::from_time_t(1714572202)),
            "Image 2024-05-01 14.03.22.png");
  // The same instant in a zone 5 h 30 min ahead, so 14.03.22 has to become 19.33.22.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(shadowImageName(std::chrono::system_clock::from_time_t(1714572202)),
            "Image 2024-05-01 19.33.22.png");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Needed after restoring too, or later tests in this process could keep the Kolkata zone.
  tzset();
}

TEST(ClipKey, DescribesKindSizeAndId) {
  auto files = [](int n, size_t each) {
    ClipboardItem item;
    item.kind = "files";
    for (int i = 0; i < n; ++i) item.files.push_back({"f", false, p2p::Bytes(each), "", 0});
    return item;
  };
  ClipboardItem image;
  image.kind = "image";
  image.data.resize(2000);
  ClipboardItem untyped;
  untyped.text = "hello";
  untyped.corrID = "0123456789ab";
  ClipboardItem exact1K;
  exact1K.kind = "text";
  // One byte below the first size step.
  exact1K.text = std::string(1023, 'a');
  ClipboardItem big;
  big.kind = "text";
  big.text = std::string(1000, 'a');
  // Text and data add up to exactly 1048576 bytes, which already counts as 1M: each step excludes
  // its upper end.
  big.data.resize(1048576 - 1000);

  struct Case {
    const char* name;
    ClipboardItem item;
    const char* want;
  } cases[] = {
      {"image without id", image, "kind=image size=<16K id=-"},
      {"empty kind is text", untyped, "kind=text size=<1K id=0123456789ab"},
      {"just under 1K", exact1K, "kind=text size=<1K id=-"},
      {"text and data add up to 1M", big, "kind=text size=>=1M id=-"},
      {"three files", files(3, 10), "kind=files count=3 size=<1K id=-"},
      // Names count too: 16 files of 1023 bytes plus one-character names reach 16K.
      {"file names count", files(16, 1023), "kind=files count=16 size=<1M id=-"},
      {"no files", files(0, 0), "kind=files count=0 size=<1K id=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipKey(c.item), c.want);
  }
}

}  // namespace
}  // namespace core
