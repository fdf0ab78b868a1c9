// Folder archives: what packing takes from a folder, and what unpacking refuses to write.
#include "core/xfer/zip.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/statefile.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/unit/core_xfer/xfer_test_util.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using namespace xfertest;

// Names and compression methods of an archive's entries.
std::map<std::string, int> entries(const std::string& archive) {
  std::map<std::string, int> out;
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return {{"<unreadable>", err}};
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
    zip_stat_t st;
    zip_stat_index(za, zip_uint64_t(i), 0, &st);
    out[st.name] = st.comp_method;
  }
  zip_discard(za);
  return out;
}

// Writes an archive with the given entries; a name ending in '/' is a folder entry.
void makeArchive(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& items,
                 zip_int32_t method = ZIP_CM_DEFLATE) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, content] : items) {
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(idx, 0) << name;
    zip_set_file_compression(za, zip_uint64_t(idx), method, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

TEST(Zip, RoundTripCarriesFilesUnderTheFolderNameAndLeavesOutLinks) {
  TempDir d;
  TmpDirEnv tmp;
  const std::string folder = d.file("album");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char((i * 7919) >> 3);
  writeText(folder + "/a.txt", "alpha");
  writeText(folder + "/sub/deeper/b.bin", big);
  fs::create_directories(folder + "/empty");
  writeText(d.file("outside.txt"), "secret");
  fs::create_symlink(d.file("outside.txt"), folder + "/link.txt");
  fs::create_directory_symlink(d.path(), folder + "/up");

  auto archive = zipToTemp(folder + "/");
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(fs::path(*archive).parent_path(), fs::path(tmp.path()));
  EXPECT_TRUE(fs::path(*archive).filename().string().starts_with("ovpylon-"));
  EXPECT_EQ(fs::path(*archive).extension(), ".zip");
  EXPECT_EQ(fs::status(*archive).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(*archive),
            (std::map<std::string, int>{{"album/a.txt", ZIP_CM_DEFLATE},
                                        {"album/sub/deeper/b.bin", ZIP_CM_DEFLATE}}));

  const std::string dest = d.file("dest");
  ASSERT_TRUE(unzipFileInto(*archive, dest));
  EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"album/a.txt", "alpha"},
                                                            {"album/sub/deeper/b.bin", big}}));
  fs::remove(*archive);

  // An empty folder still makes a readable archive, which unpacks to nothing.
  fs::create_directories(d.file("bare/inner"));
  auto empty = zipToTemp(d.file("bare"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(entries(*empty).empty());
  EXPECT_TRUE(unzipFileInto(*empty, d.file("dest2")));
  EXPECT_TRUE(fs::is_empty(d.file("dest2")));
  fs::remove(*empty);

  // A folder that cannot be walked leaves no archive behind.
  EXPECT_FALSE(zipToTemp(d.file("missing")));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Zip, UnpackSkipsEntriesThatLeaveTheDestination) {
  TempDir d;
  const std::string archive = d.file("in.zip");
  makeArchive(archive, {
                           {"../escaped.txt", "x"},
                           {"/abs.txt", "x"},
                           {"ok/../../escaped2.txt", "x"},
                           {"ok/./../also-skipped.txt", "x"},
                           {"..", "x"},
                           {"./", ""},
                           {"ok/", ""},
                           {"ok/empty-dir/", ""},
                           {"ok/in.txt", "inside"},
                           {"ok//twice.txt", "slashes"},
                       });
  const std::string dest = d.file("root/dest");
  ASSERT_TRUE(unzipFileInto(archive, dest + "/"));
  EXPECT_EQ(tree(d.path()).size(), 3u) << "only the archive and two files";
  EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"ok/in.txt", "inside"},
                                                            {"ok/twice.txt", "slashes"}}));
  EXPECT_TRUE(fs::is_directory(dest + "/ok/empty-dir"));
}

TEST(Zip, UnpackNeverWritesThroughALink) {
  struct Case {
    const char* name;
    const char* entry;
    const char* link;  // made in the destination, pointing at the outside folder or file
    bool linkToFolder;
  } cases[] = {
      {"link in place of a parent folder", "ok/in.txt", "ok", true},
      {"link in place of a folder entry", "ok/", "ok", true},
      {"link in place of the file", "f.txt", "f.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string outside = d.file("outside");
    writeText(outside + "/f.txt", "keep");
    const std::string dest = d.file("dest");
    fs::create_directories(dest);
    fs::create_symlink(c.linkToFolder ? outside : outside + "/f.txt", dest + "/" + c.link);
    const std::string archive = d.file("in.zip");
    makeArchive(archive, {{c.entry, "evil"}});
    EXPECT_FALSE(unzipFileInto(archive, dest));
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"f.txt", "keep"}}));
  }
}

// Rewrites the uncompressed size of the only entry in both of its headers.
void patchDeclaredSize(const std::string& path, uint32_t size) {
  std::string raw = readText(path);
  auto put = [&](size_t at) {
    for (int i = 0; i < 4; i++) raw[at + i] = char((size >> (8 * i)) & 0xff);
  };
  ASSERT_EQ(raw.compare(0, 4, "PK\x03\x04"), 0);
  put(22);
  const size_t central = raw.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  put(central + 24);
  ASSERT_TRUE(writeFileAtomic(path, raw, 0600));
}

TEST(Zip, UnpackStopsAtTheDeclaredSize) {
  TempDir d;
  const std::string archive = d.file("in.zip");
  makeArchive(archive, {{"big.bin", std::string(100000, 'A')}}, ZIP_CM_STORE);
  patchDeclaredSize(archive, 10);
  EXPECT_FALSE(unzipFileInto(archive, d.file("dest")));
  const std::string out = d.file("dest/big.bin");
  EXPECT_LE(fs::exists(out) ? fs::file_size(out) : 0, 10u);

  EXPECT_FALSE(unzipFileInto(d.file("missing.zip"), d.file("dest")));
  writeText(d.file("junk.zip"), "not an archive");
  EXPECT_FALSE(unzipFileInto(d.file("junk.zip"), d.file("dest")));
}

}  // namespace
}  // namespace core
